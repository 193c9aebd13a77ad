// Scenarios with a served record in a process of its own: sorvend-perf record --serve on a
// free loopback port, and monitor clients that are sorvend-perf monitor processes, each with
// its own connection (the tcp provider shares one connection among the channels of a
// process, so only separate processes show how a server copes with many clients).
//
// Everything they start is ended before they return, and bounded in time besides: every child
// is given a --seconds it cannot outlast, and is killed when it does not end when asked.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "measure.h"

namespace quarn::bench {

struct ServedOptions {
    std::string perfProgram;  // the sorvend-perf to run
    // Further arguments for the server's `record --serve` (e.g. "--io-threads=4"); none: the
    // server's defaults.
    std::vector<std::string> serverArguments;
    double seconds = 3.0;  // how long to measure, once every client is under way
};

// The sorvend-perf beside this program in the build tree, or the one the build names.
std::string defaultPerfProgram();

// `monitors` monitor processes on one served record of `size` elements whose writer runs
// flat out. The result's rate is the monitors' together; perMonitor has the fairness (each
// monitor's rate: the lowest and the highest); cpuPerSecond is the server process's, and
// clientCpuPerSecond the monitor processes' together; writerSameRun is the served writer's
// rate meanwhile. Measured from the moment every monitor has reported once (so all of them
// are receiving) until each has reported `seconds` more times (at least once) or a deadline
// passes.
Result measureFanOut(std::size_t size, int monitors, const ServedOptions& options);

// What a served record costs when nothing happens: the whole server process's CPU seconds per
// second while its writer makes one pass a second (record --delay 1, arrays of `size`
// elements) and one connected monitor is stopped, measured over `seconds` (at least 2). Two
// rows: "idle, client stop()", the monitor a client of this process, started and then stopped
// with its stop(); and "idle, client SIGSTOP", the monitor a client process that received
// updates and was then sent SIGSTOP.
std::vector<Result> measureIdleServer(std::size_t size, const ServedOptions& options);

}  // namespace quarn::bench
