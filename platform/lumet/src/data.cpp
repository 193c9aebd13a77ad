#include "quarn/lumet/data.h"

#include <stdexcept>

namespace quarn::lumet {

PostListener::~PostListener() = default;

// ---- PVField ----

PVField::PVField(FieldConstPtr field) : field(std::move(field)) {
    if (!this->field) throw std::invalid_argument("PVField: empty introspection");
}

PVField::~PVField() = default;

std::string PVField::getFullName() const {
    std::string name = fieldName;
    for (const PVField* p = parent; p && p->parent; p = p->parent) name = p->fieldName + "." + name;
    return name;
}

void PVField::postPut() {
    PVField* top = this;
    while (top->parent) top = top->parent;
    if (top->field->getType() != structure) return;
    PostListener* listener = static_cast<PVStructure*>(top)->postListener;
    if (listener) listener->fieldPosted(*this);
}

void PVField::copy(const PVField& from) {
    if (&from == this) return;
    if (field != from.field && !field->equals(*from.field))
        throw std::invalid_argument("copy: introspection of \"" + from.getFullName() + "\" (" +
                                    from.field->getID() + ") differs from that of \"" +
                                    getFullName() + "\" (" + field->getID() + ")");
    copyUnchecked(from);
}

std::ostream& operator<<(std::ostream& out, const PVField& field) { return field.dumpValue(out); }

// ---- scalar and array values as text ----

namespace {
template <typename T>
void writeElement(std::ostream& out, const T& v) {
    if constexpr (std::is_same_v<T, boolean>)
        out << (v ? "true" : "false");
    else if constexpr (std::is_same_v<T, int8> || std::is_same_v<T, uint8>)
        out << static_cast<int>(v);  // a number, not a character
    else
        out << v;
}
}  // namespace

template <typename T>
std::ostream& PVScalarValue<T>::dumpValue(std::ostream& out) const {
    writeElement(out, value);
    return out;
}

template <typename T>
std::ostream& PVValueArray<T>::dumpValue(std::ostream& out) const {
    out << '[';
    bool first = true;
    for (const T& v : value) {
        if (!first) out << ',';
        writeElement(out, v);
        first = false;
    }
    return out << ']';
}

#define QUARN_LUMET_INSTANTIATE(T)                                           \
    template std::ostream& PVScalarValue<T>::dumpValue(std::ostream&) const; \
    template std::ostream& PVValueArray<T>::dumpValue(std::ostream&) const;
QUARN_LUMET_INSTANTIATE(boolean)
QUARN_LUMET_INSTANTIATE(int8)
QUARN_LUMET_INSTANTIATE(int16)
QUARN_LUMET_INSTANTIATE(int32)
QUARN_LUMET_INSTANTIATE(int64)
QUARN_LUMET_INSTANTIATE(uint8)
QUARN_LUMET_INSTANTIATE(uint16)
QUARN_LUMET_INSTANTIATE(uint32)
QUARN_LUMET_INSTANTIATE(uint64)
QUARN_LUMET_INSTANTIATE(float)
QUARN_LUMET_INSTANTIATE(double)
QUARN_LUMET_INSTANTIATE(std::string)
#undef QUARN_LUMET_INSTANTIATE

// ---- PVStructure ----

PVStructure::PVStructure(StructureConstPtr structure, PVFieldPtrArray fields)
    : PVField(std::move(structure)), pvFields(std::move(fields)) {
    const StructureConstPtr s = getStructure();
    if (pvFields.size() != s->getNumberFields())
        throw std::invalid_argument("PVStructure " + s->getID() + ": " +
                                    std::to_string(pvFields.size()) + " values for " +
                                    std::to_string(s->getNumberFields()) + " fields");
    for (std::size_t i = 0; i < pvFields.size(); ++i) {
        if (!pvFields[i])
            throw std::invalid_argument("PVStructure " + s->getID() + ": empty value");
        PVField& f = *pvFields[i];
        if (f.parent)
            throw std::invalid_argument("PVStructure: field already belongs to a structure");
        const FieldConstPtr& expected = s->getFields()[i];
        if (f.field != expected && !f.field->equals(*expected))
            throw std::invalid_argument("PVStructure " + s->getID() + ": value of \"" +
                                        s->getFieldName(i) + "\" does not match its introspection");
    }
    for (std::size_t i = 0; i < pvFields.size(); ++i) {
        pvFields[i]->parent = this;
        pvFields[i]->fieldName = s->getFieldName(i);
    }
    assignOffsets(0);
}

void PVStructure::assignOffsets(std::size_t offset) {
    fieldOffset = offset;
    std::size_t next = offset + 1;
    for (const PVFieldPtr& f : pvFields) {
        if (f->field->getType() == structure) {
            static_cast<PVStructure&>(*f).assignOffsets(next);
        } else {
            f->fieldOffset = next;
            f->numberFields = 1;
        }
        next += f->numberFields;
    }
    numberFields = next - offset;
}

PVFieldPtr PVStructure::getSubField(const std::string& name) const {
    const PVStructure* s = this;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = name.find('.', start);
        const std::string part =
            name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        const int index = s->getStructure()->getFieldIndex(part);
        if (index < 0) return {};
        const PVFieldPtr& f = s->pvFields[static_cast<std::size_t>(index)];
        if (dot == std::string::npos) return f;
        if (f->field->getType() != structure) return {};
        s = static_cast<const PVStructure*>(f.get());
        start = dot + 1;
    }
}

PVFieldPtr PVStructure::getSubField(std::size_t offset) const {
    const PVStructure* s = this;
    if (offset <= s->fieldOffset || offset >= s->getNextFieldOffset()) return {};
    while (true) {
        const PVStructure* inner = nullptr;
        for (const PVFieldPtr& f : s->pvFields) {
            if (f->fieldOffset == offset) return f;
            if (offset > f->fieldOffset && offset < f->getNextFieldOffset()) {
                inner = static_cast<const PVStructure*>(f.get());
                break;
            }
        }
        if (!inner) return {};
        s = inner;
    }
}

void PVStructure::copyValueUnposted(const PVField& from) {
    const auto& source = static_cast<const PVStructure&>(from);
    for (std::size_t i = 0; i < pvFields.size(); ++i)
        pvFields[i]->copyValueUnposted(*source.pvFields[i]);
}

void PVStructure::copyUnchecked(const PVField& from) {
    if (&from == this) return;
    copyValueUnposted(from);
    postPut();
}

bool PVStructure::equals(const PVField& other) const {
    if (&other == this) return true;
    auto* o = dynamic_cast<const PVStructure*>(&other);
    if (!o || o->pvFields.size() != pvFields.size()) return false;
    if (getField() != o->getField() && !getField()->equals(*o->getField())) return false;
    for (std::size_t i = 0; i < pvFields.size(); ++i)
        if (!pvFields[i]->equals(*o->pvFields[i])) return false;
    return true;
}

namespace {
void writeValueTree(std::ostream& out, const PVField& f, int depth) {
    for (int i = 0; i < depth; ++i) out << "    ";
    out << f.getField()->getID();
    if (!f.getFieldName().empty()) out << ' ' << f.getFieldName();
    if (f.getField()->getType() == structure) {
        out << '\n';
        for (const PVFieldPtr& sub : static_cast<const PVStructure&>(f).getPVFields())
            writeValueTree(out, *sub, depth + 1);
    } else {
        out << ' ';
        f.dumpValue(out);
        out << '\n';
    }
}
}  // namespace

std::ostream& PVStructure::dumpValue(std::ostream& out) const {
    writeValueTree(out, *this, 0);
    return out;
}

// ---- LumetCreate ----

PVStructurePtr LumetCreate::createPVStructure(const StructureConstPtr& s) const {
    if (!s) throw std::invalid_argument("createPVStructure: empty structure");
    PVFieldPtrArray fields;
    fields.reserve(s->getNumberFields());
    for (const FieldConstPtr& f : s->getFields()) fields.push_back(createPVField(f));
    return std::make_shared<PVStructure>(s, std::move(fields));
}

PVFieldPtr LumetCreate::createPVField(const FieldConstPtr& field) const {
    if (!field) throw std::invalid_argument("createPVField: empty field");
    switch (field->getType()) {
        case scalar: {
            auto s = std::static_pointer_cast<const Scalar>(field);
            const ScalarType t = s->getScalarType();
            switch (t) {
                case pvBoolean:
                    return std::make_shared<PVBoolean>(s);
                case pvByte:
                    return std::make_shared<PVByte>(s);
                case pvShort:
                    return std::make_shared<PVShort>(s);
                case pvInt:
                    return std::make_shared<PVInt>(s);
                case pvLong:
                    return std::make_shared<PVLong>(s);
                case pvUByte:
                    return std::make_shared<PVUByte>(s);
                case pvUShort:
                    return std::make_shared<PVUShort>(s);
                case pvUInt:
                    return std::make_shared<PVUInt>(s);
                case pvULong:
                    return std::make_shared<PVULong>(s);
                case pvFloat:
                    return std::make_shared<PVFloat>(s);
                case pvDouble:
                    return std::make_shared<PVDouble>(s);
                case pvString:
                    return std::make_shared<PVString>(s);
            }
            break;
        }
        case scalarArray: {
            auto a = std::static_pointer_cast<const ScalarArray>(field);
            switch (a->getElementType()) {
                case pvBoolean:
                    return std::make_shared<PVBooleanArray>(a);
                case pvByte:
                    return std::make_shared<PVByteArray>(a);
                case pvShort:
                    return std::make_shared<PVShortArray>(a);
                case pvInt:
                    return std::make_shared<PVIntArray>(a);
                case pvLong:
                    return std::make_shared<PVLongArray>(a);
                case pvUByte:
                    return std::make_shared<PVUByteArray>(a);
                case pvUShort:
                    return std::make_shared<PVUShortArray>(a);
                case pvUInt:
                    return std::make_shared<PVUIntArray>(a);
                case pvULong:
                    return std::make_shared<PVULongArray>(a);
                case pvFloat:
                    return std::make_shared<PVFloatArray>(a);
                case pvDouble:
                    return std::make_shared<PVDoubleArray>(a);
                case pvString:
                    return std::make_shared<PVStringArray>(a);
            }
            break;
        }
        case structure:
            return createPVStructure(std::static_pointer_cast<const Structure>(field));
    }
    throw std::invalid_argument("createPVField: unknown field type " + field->getID());
}

PVScalarPtr LumetCreate::createPVScalar(ScalarType scalarType) const {
    return std::static_pointer_cast<PVScalar>(
        createPVField(getFieldCreate()->createScalar(scalarType)));
}

PVScalarArrayPtr LumetCreate::createPVScalarArray(ScalarType elementType) const {
    return std::static_pointer_cast<PVScalarArray>(
        createPVField(getFieldCreate()->createScalarArray(elementType)));
}

LumetCreatePtr getLumetCreate() {
    static const LumetCreatePtr instance = std::make_shared<const LumetCreate>();
    return instance;
}

}  // namespace quarn::lumet
