// Basic types of the structured-data library: integer names, the kinds of field, the scalar
// element types, and the shared-pointer names used throughout.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quarn::lumet {

using int8 = std::int8_t;
using int16 = std::int16_t;
using int32 = std::int32_t;
using int64 = std::int64_t;
using uint8 = std::uint8_t;
using uint16 = std::uint16_t;
using uint32 = std::uint32_t;
using uint64 = std::uint64_t;
using boolean = bool;

using StringArray = std::vector<std::string>;

// The kind of a field.
enum Type { scalar = 0, scalarArray = 1, structure = 2 };

// Element type of a scalar or scalar array. The values are part of the wire format.
enum ScalarType {
    pvBoolean = 0,
    pvByte = 1,
    pvShort = 2,
    pvInt = 3,
    pvLong = 4,
    pvUByte = 5,
    pvUShort = 6,
    pvUInt = 7,
    pvULong = 8,
    pvFloat = 9,
    pvDouble = 10,
    pvString = 11
};

// "scalar", "scalarArray", "structure".
const char* typeName(Type type);
// "boolean", "byte", "short", "int", "long", "ubyte", "ushort", "uint", "ulong", "float",
// "double", "string".
const char* scalarTypeName(ScalarType scalarType);
// Bytes of one element (0 for pvString, whose elements are std::string).
std::size_t scalarTypeSize(ScalarType scalarType);

// The C++ type of each ScalarType, and back.
template <ScalarType S>
struct ScalarTypeTraits;
template <>
struct ScalarTypeTraits<pvBoolean> {
    using type = boolean;
};
template <>
struct ScalarTypeTraits<pvByte> {
    using type = int8;
};
template <>
struct ScalarTypeTraits<pvShort> {
    using type = int16;
};
template <>
struct ScalarTypeTraits<pvInt> {
    using type = int32;
};
template <>
struct ScalarTypeTraits<pvLong> {
    using type = int64;
};
template <>
struct ScalarTypeTraits<pvUByte> {
    using type = uint8;
};
template <>
struct ScalarTypeTraits<pvUShort> {
    using type = uint16;
};
template <>
struct ScalarTypeTraits<pvUInt> {
    using type = uint32;
};
template <>
struct ScalarTypeTraits<pvULong> {
    using type = uint64;
};
template <>
struct ScalarTypeTraits<pvFloat> {
    using type = float;
};
template <>
struct ScalarTypeTraits<pvDouble> {
    using type = double;
};
template <>
struct ScalarTypeTraits<pvString> {
    using type = std::string;
};

template <typename T>
struct ScalarTypeOf;
template <>
struct ScalarTypeOf<boolean> {
    static constexpr ScalarType value = pvBoolean;
};
template <>
struct ScalarTypeOf<int8> {
    static constexpr ScalarType value = pvByte;
};
template <>
struct ScalarTypeOf<int16> {
    static constexpr ScalarType value = pvShort;
};
template <>
struct ScalarTypeOf<int32> {
    static constexpr ScalarType value = pvInt;
};
template <>
struct ScalarTypeOf<int64> {
    static constexpr ScalarType value = pvLong;
};
template <>
struct ScalarTypeOf<uint8> {
    static constexpr ScalarType value = pvUByte;
};
template <>
struct ScalarTypeOf<uint16> {
    static constexpr ScalarType value = pvUShort;
};
template <>
struct ScalarTypeOf<uint32> {
    static constexpr ScalarType value = pvUInt;
};
template <>
struct ScalarTypeOf<uint64> {
    static constexpr ScalarType value = pvULong;
};
template <>
struct ScalarTypeOf<float> {
    static constexpr ScalarType value = pvFloat;
};
template <>
struct ScalarTypeOf<double> {
    static constexpr ScalarType value = pvDouble;
};
template <>
struct ScalarTypeOf<std::string> {
    static constexpr ScalarType value = pvString;
};

class Field;
class Scalar;
class ScalarArray;
class Structure;
using FieldConstPtr = std::shared_ptr<const Field>;
using ScalarConstPtr = std::shared_ptr<const Scalar>;
using ScalarArrayConstPtr = std::shared_ptr<const ScalarArray>;
using StructureConstPtr = std::shared_ptr<const Structure>;
using FieldConstPtrArray = std::vector<FieldConstPtr>;

class PVField;
class PVScalar;
class PVScalarArray;
class PVStructure;
using PVFieldPtr = std::shared_ptr<PVField>;
using PVScalarPtr = std::shared_ptr<PVScalar>;
using PVScalarArrayPtr = std::shared_ptr<PVScalarArray>;
using PVStructurePtr = std::shared_ptr<PVStructure>;
using PVFieldPtrArray = std::vector<PVFieldPtr>;

class BitSet;
using BitSetPtr = std::shared_ptr<BitSet>;

}  // namespace quarn::lumet
