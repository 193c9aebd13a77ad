// Output of the benchmark: a table a person can read, and JSON.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "measure.h"

namespace quarn::bench {

// One row per result: scenario, size, elements/s, arrays/s, CPU s/s, peak MiB, ratio, limit.
void writeTable(std::ostream& out, const std::vector<Result>& results);
// {"host": {...}, "results": [...]}.
void writeJson(std::ostream& out, const std::vector<Result>& results, double secondsPerScenario);
// "12.3 M" style figures for the table.
std::string humanRate(double perSecond);

}  // namespace quarn::bench
