/*
 * Prints a rate scaled to a readable unit: writeRate takes prefix and divisor from pickRateUnit,
 * so 2.5e7 is written as mega and 25.
 */
#include "rateReport.h"

namespace quarn::sorvend::detail {

RateUnit pickRateUnit(double rate) {
    if (rate > 1e10) return {"giga", 1e9};
    if (rate > 1e7) return {"mega", 1e6};
    if (rate > 1e4) return {"kilo", 1e3};
    return {"", 1.0};
}

void writeRate(std::ostream& out, double rate, const char* unit) {
    const RateUnit chosen = pickRateUnit(rate);
    out << ' ' << chosen.prefix << unit << "/sec " << rate / chosen.divisor;
}

}  // namespace quarn::sorvend::detail
