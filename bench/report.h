// Output of the benchmark: a table a person can read, and JSON.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "measure.h"
#include "scenarios.h"

namespace quarn::bench {

// One row per result: scenario, size, elements/s, arrays/s, updates/s (monitor rows), CPU s/s,
// peak MiB, ratio, and the limit with the further references; with `legend`, lines below say
// what the columns mean.
void writeTable(std::ostream& out, const std::vector<Result>& results, bool legend = true);
// One row per churn run: cycles, time, and the growth of resident memory, descriptors and
// threads from the sample after warm-up to the end; with `legend`, lines below say what the
// columns mean.
void writeChurnTable(std::ostream& out, const std::vector<ChurnResult>& results,
                     bool legend = true);
// Whether a churn run grew beyond noise: more descriptors or threads at the end than after
// warm-up, or resident memory up by more than 5%.
bool churnGrew(const ChurnResult& result);
// One row per latency run: update to delivery (p50, p99, max) and the put round trip.
void writeLatencyTable(std::ostream& out, const std::vector<LatencyRow>& rows, bool legend = true);
// {"host": {...}, "results": [...], "latency": [...], "churn": [...]}; "latency" and "churn"
// only when there are such runs.
void writeJson(std::ostream& out, const std::vector<Result>& results,
               const std::vector<LatencyRow>& latencies, const std::vector<ChurnResult>& churns,
               double secondsPerScenario);
// "12.3 M" style figures for the table.
std::string humanRate(double perSecond);

}  // namespace quarn::bench
