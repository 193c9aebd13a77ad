// The put client's rate report line, on its own so that it can be checked without a running
// loop. Internal to the library: not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarn::sorvend::detail {

// The put client's rate report line (without line end): "put numChannelPut N time D" and the
// element rate nElements / diff in the unit the rate calls for.
std::string longArrayPutReport(std::int64_t numChannelPut, double diff, std::size_t nElements);

}  // namespace quarn::sorvend::detail
