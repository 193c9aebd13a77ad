// Introspection: the description of a structure's fields (names, kinds, element types).
//
// Introspection objects are immutable once built and shared through const shared pointers
// (FieldConstPtr, StructureConstPtr, ...), so any thread may read them at any time.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "quarn/lumet/types.h"

namespace quarn::lumet {

// A field's description. Compare getType() with scalar, scalarArray or structure and cast
// (std::static_pointer_cast / std::dynamic_pointer_cast) to Scalar, ScalarArray or Structure.
class Field {
public:
    virtual ~Field();
    Type getType() const { return type; }
    // Type identifier: the element type name for a scalar ("long"), with "[]" for an array
    // ("long[]"), the identifier given at creation for a structure ("structure" by default).
    virtual std::string getID() const = 0;
    // Same description and identifiers (deep comparison).
    virtual bool equals(const Field& other) const = 0;

protected:
    explicit Field(Type type) : type(type) {}

private:
    const Type type;
};

class Scalar final : public Field {
public:
    explicit Scalar(ScalarType scalarType) : Field(scalar), scalarType(scalarType) {}
    ScalarType getScalarType() const { return scalarType; }
    std::string getID() const override;
    bool equals(const Field& other) const override;

private:
    const ScalarType scalarType;
};

class ScalarArray final : public Field {
public:
    explicit ScalarArray(ScalarType elementType) : Field(scalarArray), elementType(elementType) {}
    ScalarType getElementType() const { return elementType; }
    std::string getID() const override;
    bool equals(const Field& other) const override;

private:
    const ScalarType elementType;
};

class Structure final : public Field {
public:
    // Use FieldCreate or FieldBuilder; throws std::invalid_argument when names and fields
    // differ in number, a name is empty, contains '.', or appears twice, or a field is empty.
    Structure(const std::string& id, const StringArray& fieldNames,
              const FieldConstPtrArray& fields);

    // The named field, or an empty pointer. A dotted name ("timeStamp.nanoseconds") goes down
    // through nested structures.
    FieldConstPtr getField(const std::string& name) const;
    // The named field cast to FT (Scalar, ScalarArray, Structure), or an empty pointer when it
    // is missing or of another kind.
    template <typename FT>
    std::shared_ptr<const FT> getField(const std::string& name) const {
        return std::dynamic_pointer_cast<const FT>(getField(name));
    }
    // The direct field at `index` (0-based); empty when out of range.
    FieldConstPtr getField(std::size_t index) const;
    // Index of a direct field by name, or -1.
    int getFieldIndex(const std::string& name) const;
    // Number of direct fields.
    std::size_t getNumberFields() const { return fields.size(); }
    const FieldConstPtrArray& getFields() const { return fields; }
    const StringArray& getFieldNames() const { return fieldNames; }
    const std::string& getFieldName(std::size_t index) const { return fieldNames.at(index); }
    // Offsets this structure spans in a PVStructure: itself plus all fields inside it.
    std::size_t getTotalFields() const { return totalFields; }

    std::string getID() const override { return id; }
    bool equals(const Field& other) const override;

private:
    const std::string id;
    const StringArray fieldNames;
    const FieldConstPtrArray fields;
    std::size_t totalFields;
};

// Writes the description as an indented tree, one field a line.
std::ostream& operator<<(std::ostream& out, const Field& field);

// Builds a structure field by field:
//   StructureConstPtr s = FieldBuilder().setId("point_t").add("x", pvDouble)
//       .addNestedStructure("meta").add("tag", pvInt).endNested().createStructure();
// Throws std::invalid_argument for the faults Structure's constructor names, and
// std::logic_error for unbalanced addNestedStructure / endNested.
class FieldBuilder {
public:
    FieldBuilder();
    ~FieldBuilder();
    FieldBuilder(FieldBuilder&&) noexcept;
    FieldBuilder& operator=(FieldBuilder&&) noexcept;
    FieldBuilder& setId(const std::string& id);
    FieldBuilder& add(const std::string& name, ScalarType scalarType);
    FieldBuilder& addArray(const std::string& name, ScalarType elementType);
    FieldBuilder& add(const std::string& name, const FieldConstPtr& field);
    FieldBuilder& addNestedStructure(const std::string& name);
    FieldBuilder& endNested();
    StructureConstPtr createStructure();

private:
    struct Level;
    std::vector<Level> levels;
};

// Factory of introspection objects; scalars and scalar arrays are shared singletons.
// Thread-safe.
class FieldCreate {
public:
    ScalarConstPtr createScalar(ScalarType scalarType) const;
    ScalarArrayConstPtr createScalarArray(ScalarType elementType) const;
    StructureConstPtr createStructure(const std::string& id, const StringArray& fieldNames,
                                      const FieldConstPtrArray& fields) const;
    StructureConstPtr createStructure(const StringArray& fieldNames,
                                      const FieldConstPtrArray& fields) const;
};
using FieldCreatePtr = std::shared_ptr<const FieldCreate>;
FieldCreatePtr getFieldCreate();

}  // namespace quarn::lumet
