// What the "local" provider tests share: records of their own, recorders, request parsing, and
// a bit set as text.
#pragma once

#include <sstream>
#include <string>

#include "quarn/lumet/bitSet.h"
#include "recorders.h"
#include "testRecord.h"

namespace quarn::test {

inline std::string bitText(const lumet::BitSet& bits) {
    std::ostringstream out;
    out << bits;
    return out.str();
}

}  // namespace quarn::test
