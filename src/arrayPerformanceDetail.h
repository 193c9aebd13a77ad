// The rate report line of an ArrayPerformance record's writer, on its own so that it can be
// checked without a running writer. Internal to the library: not installed.
#pragma once

#include <cstddef>
#include <string>

#include "quarn/lumet/types.h"

namespace quarn::sorvend::detail {

// The writer's rate report, without its line end: `value` arrays written since the writer
// began, `nSinceLastReport` of them in the last `diff` seconds, each of `size` elements, e.g.
// "arrayPerformance value 500 time 1.25 Iterations/sec 400 kiloElements/sec 20".
std::string arrayPerformanceReport(lumet::int64 value, double diff, lumet::int32 nSinceLastReport,
                                   size_t size);

}  // namespace quarn::sorvend::detail
