// The unit rule every rate report of the library shares: a rate is written with the largest
// unit it exceeds ten of, by strict comparisons (above 1e10 giga, above 1e7 mega, above 1e4
// kilo, otherwise plain), so a scaled figure is always above 10. Internal to the library.
#pragma once

#include <ostream>

namespace quarn::sorvend::detail {

struct RateUnit {
    const char* prefix;  // "giga", "mega", "kilo" or ""
    double divisor;      // 1e9, 1e6, 1e3 or 1
};

RateUnit pickRateUnit(double rate);

// Writes " <prefix><unit>/sec " and the scaled rate in the stream's current format, e.g.
// writeRate(out, 2e4, "Elements") writes " kiloElements/sec 20".
void writeRate(std::ostream& out, double rate, const char* unit);

}  // namespace quarn::sorvend::detail
