// Scenarios that run the four components on the platform, "local" and "tcp", measured from
// the rate reports the components print (what a user of the components sees).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "churnCycles.h"
#include "latency.h"
#include "measure.h"

namespace quarn::bench {

struct ScenarioOptions {
    double seconds = 3.0;  // how long each scenario runs; reports come once a second
};

// The record writer alone.
Result measureWriter(std::size_t size, const ScenarioOptions& options);
// A started record with `monitors` LongArrayMonitor clients on "local"; the result is the
// mean rate the monitors received (elements and updates), with the rate of the writer beside
// them (writerSameRun).
Result measureLocalMonitors(std::size_t size, int monitors, const ScenarioOptions& options);
// LongArrayGet on `provider` ("local" or "tcp") against a started record.
Result measureGet(const std::string& provider, std::size_t size, const ScenarioOptions& options);
// LongArrayPut on `provider` into an unstarted record.
Result measurePut(const std::string& provider, std::size_t size, const ScenarioOptions& options);
// LongArrayMonitor through "tcp" (a ChannelServer in this process on a free loopback port),
// with the rate of the writer beside it.
Result measureTcpMonitor(std::size_t size, const ScenarioOptions& options);

// The main job as sorvend-perf all runs it, in this process: a started record with a monitor
// (queue size 2) and a get on it, and a put into a second, unstarted record, all together on
// `provider` ("local", or "tcp" through a ChannelServer in this process on a free loopback
// port). One row per component, named "all PROVIDER writer", "... monitor", "... get",
// "... put"; the time, CPU and memory of the run are every row's.
struct AllResults {
    Result writer, monitor, get, put;
};
AllResults measureAll(const std::string& provider, std::size_t size,
                      const ScenarioOptions& options);

// What re-creating a channel with its operation many times left behind in this process.
struct ChurnResult {
    std::string scenario;  // "churn get local", "churn put tcp", ...
    std::string provider;
    std::string kind;      // get or put
    std::size_t size = 0;  // elements of the record, and of each put
    long cycles = 0;       // cycles asked for
    churn::RunOutcome run;

    const churn::Sample* warm() const { return run.warm(cycles); }
    const churn::Sample* last() const { return run.last(); }
    double cyclesPerSecond() const {
        return run.seconds > 0 ? static_cast<double>(run.done) / run.seconds : 0;
    }
};

// `cycles` times: a channel to a record of `size` elements on `provider` ("local", or "tcp"
// through a ChannelServer in this process on a free loopback port), one get or put of `kind`,
// both destroyed (the operation first). This process's resident memory, descriptors and
// threads are sampled every 1% of the cycles; `progress` (may be empty) hears the cycles done
// at each sample.
ChurnResult measureChurn(const std::string& provider, const std::string& kind, std::size_t size,
                         long cycles, const std::function<void(long)>& progress);

// How long an update takes from the record to a monitor: sorvend-perf's latency probe on
// `provider` ("local", or "tcp" through a server of the probe's own on loopback) with arrays
// of `size` elements, 1000 writer passes and puts a second, for `seconds`.
struct LatencyRow {
    std::string scenario;  // "latency local", "latency tcp"
    std::size_t size = 0;
    perf::LatencyResult result;
};
LatencyRow measureUpdateLatency(const std::string& provider, std::size_t size, double seconds);

}  // namespace quarn::bench
