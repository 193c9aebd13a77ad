// PV data: the values of a structure, field by field, with the offsets that bit sets use.
//
// A PVStructure made by LumetCreate is a tree of PVFields; each knows its name, its parent and
// its offset: depth-first pre-order, the top structure 0, its first field 1, a structure's own
// offset before its fields. getNumberFields() is the number of offsets a field spans (1 for a
// scalar or array; 1 plus everything inside for a structure), the size of a BitSet covering it.
//
// Mutators (PVScalarValue::put, PVValueArray::replace, copy) call postPut() on the field they
// change, which reaches the PostListener of the top structure, if one is set: that is how a
// record learns which fields were written. A PVStructure has no lock: whoever shares one across
// threads guards it (a record's structure with the record lock).
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>

#include "quarn/lumet/fieldTypes.h"
#include "quarn/lumet/sharedVector.h"
#include "quarn/lumet/types.h"

namespace quarn::lumet {

// Told of every postPut() inside the structure it is set on. Called on the posting thread.
class PostListener {
public:
    virtual ~PostListener();
    virtual void fieldPosted(const PVField& field) = 0;
};

class PVField {
public:
    virtual ~PVField();
    PVField(const PVField&) = delete;
    PVField& operator=(const PVField&) = delete;

    // Name within the parent; empty for a top structure.
    const std::string& getFieldName() const { return fieldName; }
    // Dotted name from the top structure ("timeStamp.nanoseconds"); empty for the top.
    std::string getFullName() const;
    std::size_t getFieldOffset() const { return fieldOffset; }
    // Offset just past this field and everything inside it.
    std::size_t getNextFieldOffset() const { return fieldOffset + numberFields; }
    std::size_t getNumberFields() const { return numberFields; }
    const FieldConstPtr& getField() const { return field; }
    // The structure that holds this field; nullptr for a top structure.
    PVStructure* getParent() const { return parent; }

    // Tells the top structure's PostListener (if any) that this field was written.
    void postPut();

    // Copies the value of `from`, which must have an equal introspection (else
    // std::invalid_argument); array fields share `from`'s buffer. Posts this field.
    void copy(const PVField& from);
    // Same without the introspection check, for callers that already know they match.
    virtual void copyUnchecked(const PVField& from) = 0;
    // Equal values (arrays element by element).
    virtual bool equals(const PVField& other) const = 0;
    // Writes the value: scalars as text, arrays as [a,b,...], structures as a tree.
    virtual std::ostream& dumpValue(std::ostream& out) const = 0;

protected:
    explicit PVField(FieldConstPtr field);

private:
    friend class PVStructure;
    // Copies the value of `from` (of equal introspection) without posting anything; a
    // structure's copy runs it on every field inside and posts once. A virtual call per
    // field, no type tests.
    virtual void copyValueUnposted(const PVField& from) = 0;

    const FieldConstPtr field;
    std::string fieldName;
    PVStructure* parent = nullptr;
    std::size_t fieldOffset = 0;
    std::size_t numberFields = 1;
};

std::ostream& operator<<(std::ostream& out, const PVField& field);

class PVScalar : public PVField {
public:
    ScalarConstPtr getScalar() const { return std::static_pointer_cast<const Scalar>(getField()); }

protected:
    using PVField::PVField;
};

template <typename T>
class PVScalarValue final : public PVScalar {
public:
    using value_type = T;
    static constexpr ScalarType scalarType = ScalarTypeOf<T>::value;

    explicit PVScalarValue(ScalarConstPtr scalar) : PVScalar(std::move(scalar)) {}
    T get() const { return value; }
    // Sets the value and posts.
    void put(const T& newValue) {
        value = newValue;
        postPut();
    }
    // Sets the value without posting (for code that posts a whole structure once).
    void putUnposted(const T& newValue) { value = newValue; }

    void copyUnchecked(const PVField& from) override {
        put(static_cast<const PVScalarValue&>(from).value);
    }
    bool equals(const PVField& other) const override {
        auto* o = dynamic_cast<const PVScalarValue*>(&other);
        return o && o->value == value;
    }
    std::ostream& dumpValue(std::ostream& out) const override;

private:
    void copyValueUnposted(const PVField& from) override {
        value = static_cast<const PVScalarValue&>(from).value;
    }
    T value{};
};

using PVBoolean = PVScalarValue<boolean>;
using PVByte = PVScalarValue<int8>;
using PVShort = PVScalarValue<int16>;
using PVInt = PVScalarValue<int32>;
using PVLong = PVScalarValue<int64>;
using PVUByte = PVScalarValue<uint8>;
using PVUShort = PVScalarValue<uint16>;
using PVUInt = PVScalarValue<uint32>;
using PVULong = PVScalarValue<uint64>;
using PVFloat = PVScalarValue<float>;
using PVDouble = PVScalarValue<double>;
using PVString = PVScalarValue<std::string>;
using PVIntPtr = std::shared_ptr<PVInt>;
using PVLongPtr = std::shared_ptr<PVLong>;
using PVDoublePtr = std::shared_ptr<PVDouble>;
using PVStringPtr = std::shared_ptr<PVString>;

class PVScalarArray : public PVField {
public:
    ScalarArrayConstPtr getScalarArray() const {
        return std::static_pointer_cast<const ScalarArray>(getField());
    }
    virtual std::size_t getLength() const = 0;

protected:
    using PVField::PVField;
};

// An array field. Its content is a frozen shared_vector: view() shows it without copying and
// replace() swaps in a whole new buffer, which the field then shares with the caller.
template <typename T>
class PVValueArray final : public PVScalarArray {
public:
    using value_type = T;
    using const_svector = shared_vector<const T>;
    using svector = shared_vector<T>;
    static constexpr ScalarType elementType = ScalarTypeOf<T>::value;

    explicit PVValueArray(ScalarArrayConstPtr array) : PVScalarArray(std::move(array)) {}

    // The current content, read-only, no copy. Copy the returned vector to keep the buffer.
    const const_svector& view() const { return value; }
    // Makes `next` the whole content (shared, not copied) and posts.
    void replace(const const_svector& next) {
        value = next;
        postPut();
    }
    void replace(const_svector&& next) {
        value = std::move(next);
        postPut();
    }
    // Same without posting.
    void replaceUnposted(const const_svector& next) { value = next; }
    std::size_t getLength() const override { return value.size(); }

    void copyUnchecked(const PVField& from) override {
        replace(static_cast<const PVValueArray&>(from).value);
    }
    bool equals(const PVField& other) const override {
        auto* o = dynamic_cast<const PVValueArray*>(&other);
        return o && o->value.size() == value.size() &&
               std::equal(value.begin(), value.end(), o->value.begin());
    }
    std::ostream& dumpValue(std::ostream& out) const override;

private:
    void copyValueUnposted(const PVField& from) override {
        value = static_cast<const PVValueArray&>(from).value;
    }
    const_svector value;
};

using PVBooleanArray = PVValueArray<boolean>;
using PVByteArray = PVValueArray<int8>;
using PVShortArray = PVValueArray<int16>;
using PVIntArray = PVValueArray<int32>;
using PVLongArray = PVValueArray<int64>;
using PVUByteArray = PVValueArray<uint8>;
using PVUShortArray = PVValueArray<uint16>;
using PVUIntArray = PVValueArray<uint32>;
using PVULongArray = PVValueArray<uint64>;
using PVFloatArray = PVValueArray<float>;
using PVDoubleArray = PVValueArray<double>;
using PVStringArray = PVValueArray<std::string>;
using PVLongArrayPtr = std::shared_ptr<PVLongArray>;
using PVDoubleArrayPtr = std::shared_ptr<PVDoubleArray>;

class PVStructure final : public PVField {
public:
    // Use LumetCreate::createPVStructure.
    PVStructure(StructureConstPtr structure, PVFieldPtrArray fields);

    StructureConstPtr getStructure() const {
        return std::static_pointer_cast<const Structure>(getField());
    }
    const PVFieldPtrArray& getPVFields() const { return pvFields; }

    // The named field, or an empty pointer; dotted names go down ("timeStamp.nanoseconds").
    PVFieldPtr getSubField(const std::string& name) const;
    // The named field as PVT (PVLongArray, PVStructure, PVInt, ...), or an empty pointer when
    // it is missing or of another type.
    template <typename PVT>
    std::shared_ptr<PVT> getSubField(const std::string& name) const {
        return std::dynamic_pointer_cast<PVT>(getSubField(name));
    }
    // The field at an offset (as getFieldOffset gives it) inside this structure, this
    // structure itself excluded; empty when out of range.
    PVFieldPtr getSubField(std::size_t fieldOffset) const;

    // Sets the listener told of every postPut inside this structure. Only for a top structure;
    // the caller keeps the listener alive until it is reset (nullptr). Not thread-safe against
    // concurrent posts: set it before the structure is shared.
    void setPostListener(PostListener* listener) { postListener = listener; }
    PostListener* getPostListener() const { return postListener; }

    // Copies every field inside without posting them one by one, then posts this structure
    // once (a listener sees one post at this structure's offset). Arrays share `from`'s buffers.
    void copyUnchecked(const PVField& from) override;
    // Same introspection and equal values in every field.
    bool equals(const PVField& other) const override;
    // The structure as an indented tree, one field a line: "<id> <name> <value>".
    std::ostream& dumpValue(std::ostream& out) const override;

private:
    friend class PVField;
    void copyValueUnposted(const PVField& from) override;
    void assignOffsets(std::size_t offset);
    const PVFieldPtrArray pvFields;
    PostListener* postListener = nullptr;
};

// Factory of PV data. Thread-safe.
class LumetCreate {
public:
    // A new top structure holding default values (0, false, "", empty arrays).
    PVStructurePtr createPVStructure(const StructureConstPtr& structure) const;
    // A new field of any kind; a structure made here is a top structure.
    PVFieldPtr createPVField(const FieldConstPtr& field) const;
    PVScalarPtr createPVScalar(ScalarType scalarType) const;
    PVScalarArrayPtr createPVScalarArray(ScalarType elementType) const;
};
using LumetCreatePtr = std::shared_ptr<const LumetCreate>;
LumetCreatePtr getLumetCreate();

}  // namespace quarn::lumet
