/*
 * Maps the type enums to printable names and to the byte width of one scalar element, through
 * switches that keep no state.
 */
#include "quarn/lumet/types.h"

namespace quarn::lumet {

// The result is a string literal: it stays valid for the whole run and must not be freed.
const char* typeName(Type type) {
    switch (type) {
        case scalar:
            return "scalar";
        case scalarArray:
            return "scalarArray";
        case structure:
            return "structure";
    }
    // Reached for a value outside the cases, such as a cast integer; without a default label,
    // compilers can warn about an unhandled enumerator.
    return "unknown";
}

const char* scalarTypeName(ScalarType scalarType) {
    switch (scalarType) {
        case pvBoolean:
            return "boolean";
        case pvByte:
            return "byte";
        case pvShort:
            return "short";
        case pvInt:
            return "int";
        case pvLong:
            return "long";
        case pvUByte:
            return "ubyte";
        case pvUShort:
            return "ushort";
        case pvUInt:
            return "uint";
        case pvULong:
            return "ulong";
        case pvFloat:
            return "float";
        case pvDouble:
            return "double";
        case pvString:
            return "string";
    }
    return "unknown";
}

// Gives bytes per element, so three pvInt values take 3 * 4 = 12 bytes.
std::size_t scalarTypeSize(ScalarType scalarType) {
    switch (scalarType) {
        case pvBoolean:
            return sizeof(boolean);
        case pvByte:
            return 1;
        case pvShort:
            return 2;
        case pvInt:
            return 4;
        case pvLong:
            return 8;
        case pvUByte:
            return 1;
        case pvUShort:
            return 2;
        case pvUInt:
            return 4;
        case pvULong:
            return 8;
        case pvFloat:
            return sizeof(float);
        case pvDouble:
            return sizeof(double);
        case pvString:
            // A string has no fixed width; the 0 equals the result for an unknown type, so check
            // it before dividing by it.
            return 0;
    }
    return 0;
}

}  // namespace quarn::lumet
