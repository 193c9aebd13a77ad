// The monitor client's report line, on its own so that it can be checked without a running
// checker. Internal to the library: not installed.
#pragma once

#include <cstddef>
#include <string>

#include "quarn/lumet/bitSet.h"
#include "quarn/lumet/types.h"

namespace quarn::sorvend::detail {

// The checker's report line, without its line end: " monitors/sec N first F last L changed C
// overrun O" followed by the element rate nElements / seconds with its unit, e.g.
// " monitors/sec 4 first 7 last 7 changed {1, 2} overrun {} kiloElements/sec 40".
std::string monitorReportLine(int nSinceLastReport, lumet::int64 first, lumet::int64 last,
                              const lumet::BitSet& changed, const lumet::BitSet& overrun,
                              std::size_t nElements, double seconds);

}  // namespace quarn::sorvend::detail
