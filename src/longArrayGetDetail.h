// Pieces of the get client's loop that are pure functions of their inputs: used by the loop,
// and callable on their own (the tests do). Internal to the library: not installed.
#pragma once

#include <cstddef>
#include <string>

#include "quarn/lumet/types.h"

namespace quarn::sorvend::detail {

// The rate report line for `nElements` received in `seconds`: "get" followed by the scaled rate,
// e.g. "get kiloElements/sec 20" for 20000 elements in one second.
std::string makeGetReportLine(std::size_t nElements, double seconds);

// The check of one delivered structure. Returns the number of elements of its `value` array when
// `value` is a 64-bit integer array marked changed in `bitSet`, and then clears `bitSet`; returns
// 0 and leaves `bitSet` as it is otherwise (also for an empty structure or bit set). When the
// counted array's first and last elements differ, writes "error first=F last=L" to standard
// output. The caller must be the only one using the structure and bit set during the call.
std::size_t countCheckedElements(const lumet::PVStructurePtr& pvStructure,
                                 const lumet::BitSetPtr& bitSet);

}  // namespace quarn::sorvend::detail
