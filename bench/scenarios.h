// Scenarios that run the four components on the platform, "local" and "tcp", measured from
// the rate reports the components print (what a user of the components sees).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "measure.h"

namespace quarn::bench {

struct ScenarioOptions {
    double seconds = 3.0;  // how long each scenario runs; reports come once a second
};

// The record writer alone.
Result measureWriter(std::size_t size, const ScenarioOptions& options);
// A started record with `monitors` LongArrayMonitor clients on "local"; the result is the
// mean rate the monitors received.
Result measureLocalMonitors(std::size_t size, int monitors, const ScenarioOptions& options);
// LongArrayGet on `provider` ("local" or "tcp") against a started record.
Result measureGet(const std::string& provider, std::size_t size, const ScenarioOptions& options);
// LongArrayPut on `provider` into an unstarted record.
Result measurePut(const std::string& provider, std::size_t size, const ScenarioOptions& options);
// LongArrayMonitor through "tcp" (a ChannelServer in this process on a free loopback port).
Result measureTcpMonitor(std::size_t size, const ScenarioOptions& options);

}  // namespace quarn::bench
