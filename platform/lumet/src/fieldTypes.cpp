#include "quarn/lumet/fieldTypes.h"

#include <array>
#include <stdexcept>
#include <unordered_set>

namespace quarn::lumet {

Field::~Field() = default;

std::string Scalar::getID() const { return scalarTypeName(scalarType); }

bool Scalar::equals(const Field& other) const {
    auto* o = dynamic_cast<const Scalar*>(&other);
    return o && o->scalarType == scalarType;
}

std::string ScalarArray::getID() const { return std::string(scalarTypeName(elementType)) + "[]"; }

bool ScalarArray::equals(const Field& other) const {
    auto* o = dynamic_cast<const ScalarArray*>(&other);
    return o && o->elementType == elementType;
}

Structure::Structure(const std::string& id, const StringArray& fieldNames,
                     const FieldConstPtrArray& fields)
    : Field(structure),
      id(id.empty() ? "structure" : id),
      fieldNames(fieldNames),
      fields(fields),
      totalFields(1) {
    if (fieldNames.size() != fields.size())
        throw std::invalid_argument("structure " + this->id + ": " +
                                    std::to_string(fieldNames.size()) + " names for " +
                                    std::to_string(fields.size()) + " fields");
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string& name = fieldNames[i];
        if (name.empty())
            throw std::invalid_argument("structure " + this->id + ": empty field name");
        if (name.find('.') != std::string::npos)
            throw std::invalid_argument("structure " + this->id + ": field name \"" + name +
                                        "\" contains '.'");
        if (!seen.insert(name).second)
            throw std::invalid_argument("structure " + this->id + ": field name \"" + name +
                                        "\" appears twice");
        if (!fields[i])
            throw std::invalid_argument("structure " + this->id + ": field \"" + name +
                                        "\" is empty");
        if (fields[i]->getType() == structure)
            totalFields += static_cast<const Structure&>(*fields[i]).getTotalFields();
        else
            totalFields += 1;
    }
}

FieldConstPtr Structure::getField(const std::string& name) const {
    const std::size_t dot = name.find('.');
    if (dot == std::string::npos) {
        const int index = getFieldIndex(name);
        return index < 0 ? FieldConstPtr() : fields[static_cast<std::size_t>(index)];
    }
    const int index = getFieldIndex(name.substr(0, dot));
    if (index < 0) return {};
    const FieldConstPtr& inner = fields[static_cast<std::size_t>(index)];
    if (inner->getType() != structure) return {};
    return static_cast<const Structure&>(*inner).getField(name.substr(dot + 1));
}

FieldConstPtr Structure::getField(std::size_t index) const {
    return index < fields.size() ? fields[index] : FieldConstPtr();
}

int Structure::getFieldIndex(const std::string& name) const {
    for (std::size_t i = 0; i < fieldNames.size(); ++i)
        if (fieldNames[i] == name) return static_cast<int>(i);
    return -1;
}

bool Structure::equals(const Field& other) const {
    if (this == &other) return true;
    auto* o = dynamic_cast<const Structure*>(&other);
    if (!o || o->id != id || o->fieldNames != fieldNames || o->fields.size() != fields.size())
        return false;
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i] != o->fields[i] && !fields[i]->equals(*o->fields[i])) return false;
    return true;
}

namespace {
void writeField(std::ostream& out, const Field& field, const std::string& name, int depth) {
    for (int i = 0; i < depth; ++i) out << "    ";
    out << field.getID();
    if (!name.empty()) out << ' ' << name;
    out << '\n';
    if (field.getType() == structure) {
        const auto& s = static_cast<const Structure&>(field);
        for (std::size_t i = 0; i < s.getNumberFields(); ++i)
            writeField(out, *s.getFields()[i], s.getFieldNames()[i], depth + 1);
    }
}
}  // namespace

std::ostream& operator<<(std::ostream& out, const Field& field) {
    writeField(out, field, "", 0);
    return out;
}

// ---- FieldBuilder ----

struct FieldBuilder::Level {
    std::string id;    // structure identifier; empty means the default
    std::string name;  // name in the enclosing level (unused for the outermost)
    StringArray names;
    FieldConstPtrArray fields;
};

FieldBuilder::FieldBuilder() { levels.emplace_back(); }
FieldBuilder::~FieldBuilder() = default;
FieldBuilder::FieldBuilder(FieldBuilder&&) noexcept = default;
FieldBuilder& FieldBuilder::operator=(FieldBuilder&&) noexcept = default;

FieldBuilder& FieldBuilder::setId(const std::string& id) {
    if (levels.empty()) levels.emplace_back();
    levels.back().id = id;
    return *this;
}

FieldBuilder& FieldBuilder::add(const std::string& name, ScalarType scalarType) {
    return add(name, getFieldCreate()->createScalar(scalarType));
}

FieldBuilder& FieldBuilder::addArray(const std::string& name, ScalarType elementType) {
    return add(name, getFieldCreate()->createScalarArray(elementType));
}

FieldBuilder& FieldBuilder::add(const std::string& name, const FieldConstPtr& field) {
    if (levels.empty()) levels.emplace_back();
    if (!field) throw std::invalid_argument("FieldBuilder: field \"" + name + "\" is empty");
    levels.back().names.push_back(name);
    levels.back().fields.push_back(field);
    return *this;
}

FieldBuilder& FieldBuilder::addNestedStructure(const std::string& name) {
    if (levels.empty()) levels.emplace_back();
    Level level;
    level.name = name;
    levels.push_back(std::move(level));
    return *this;
}

FieldBuilder& FieldBuilder::endNested() {
    if (levels.size() < 2)
        throw std::logic_error("FieldBuilder: endNested without addNestedStructure");
    Level inner = std::move(levels.back());
    levels.pop_back();
    auto nested = std::make_shared<const Structure>(inner.id, inner.names, inner.fields);
    levels.back().names.push_back(inner.name);
    levels.back().fields.push_back(std::move(nested));
    return *this;
}

StructureConstPtr FieldBuilder::createStructure() {
    if (levels.size() > 1)
        throw std::logic_error("FieldBuilder: createStructure inside a nested structure");
    if (levels.empty()) levels.emplace_back();
    Level top = std::move(levels.back());
    levels.clear();
    levels.emplace_back();  // the builder starts over
    return std::make_shared<const Structure>(top.id, top.names, top.fields);
}

// ---- FieldCreate ----

namespace {
constexpr std::size_t scalarTypeCount = pvString + 1;

const std::array<ScalarConstPtr, scalarTypeCount>& scalars() {
    static const auto all = [] {
        std::array<ScalarConstPtr, scalarTypeCount> a;
        for (std::size_t i = 0; i < scalarTypeCount; ++i)
            a[i] = std::make_shared<const Scalar>(static_cast<ScalarType>(i));
        return a;
    }();
    return all;
}

const std::array<ScalarArrayConstPtr, scalarTypeCount>& scalarArrays() {
    static const auto all = [] {
        std::array<ScalarArrayConstPtr, scalarTypeCount> a;
        for (std::size_t i = 0; i < scalarTypeCount; ++i)
            a[i] = std::make_shared<const ScalarArray>(static_cast<ScalarType>(i));
        return a;
    }();
    return all;
}

std::size_t checkedIndex(ScalarType t) {
    const auto i = static_cast<std::size_t>(t);
    if (i >= scalarTypeCount)
        throw std::invalid_argument("unknown scalar type " + std::to_string(i));
    return i;
}
}  // namespace

ScalarConstPtr FieldCreate::createScalar(ScalarType scalarType) const {
    return scalars()[checkedIndex(scalarType)];
}

ScalarArrayConstPtr FieldCreate::createScalarArray(ScalarType elementType) const {
    return scalarArrays()[checkedIndex(elementType)];
}

StructureConstPtr FieldCreate::createStructure(const std::string& id, const StringArray& fieldNames,
                                               const FieldConstPtrArray& fields) const {
    return std::make_shared<const Structure>(id, fieldNames, fields);
}

StructureConstPtr FieldCreate::createStructure(const StringArray& fieldNames,
                                               const FieldConstPtrArray& fields) const {
    return createStructure("structure", fieldNames, fields);
}

FieldCreatePtr getFieldCreate() {
    static const FieldCreatePtr instance = std::make_shared<const FieldCreate>();
    return instance;
}

}  // namespace quarn::lumet
