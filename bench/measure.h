// What one benchmark scenario measured, and the tools to measure it: wall time, the process's
// CPU time, and its resident memory sampled while the scenario runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quarn::bench {

// One rate the scenario saw: a component's rate report, or for a limit its whole run.
struct RateSample {
    double t = 0;                  // seconds since the scenario began, when the sample came
    double elementsPerSecond = 0;  // unscaled
    bool warmup = false;           // left out of the result (the first report covers start-up)
    std::int64_t updates = -1;     // a monitor's report: the updates it counted; -1 otherwise
    int monitor = 0;               // of several monitor processes, which one (1, 2, ...); else 0
};

struct Result {
    Result() = default;
    Result(std::string scenario, std::size_t size) : scenario(std::move(scenario)), size(size) {}

    std::string scenario;             // e.g. "fill", "local monitor x1"
    std::size_t size = 0;             // elements per array
    double seconds = 0;               // wall time measured
    double elements = 0;              // elements moved in that time
    double arrays = 0;                // arrays moved in that time
    double cpuPerSecond = 0;          // CPU seconds of the whole process per wall second
    double peakRssMiB = 0;            // highest resident memory seen while it ran
    std::string limit;                // the scenario it is compared with ("" for a limit itself)
    double ratio = 0;                 // elements/s divided by the limit's elements/s (0 when none)
    bool errors = false;              // the scenario saw data errors
    std::string note;                 // why a scenario did not run, or what bounds it
    std::vector<RateSample> samples;  // what the result was made of, in the order it came

    // Further references beside `limit`, each with this result's ratio to it.
    struct Reference {
        std::string name;
        double ratio = 0;
    };
    std::vector<Reference> also;
    // Monitor rows: updates per second the checkers counted (one monitor's, or for monitor
    // processes all of theirs together); -1 for other rows.
    double updatesPerSecond = -1;
    // Whose CPU cpuPerSecond and memory peakRssMiB are: "bench" (this process, where the
    // scenario ran) or "server" (the served record's own process).
    std::string cpuOf = "bench";
    // Rows with client processes, or a client of this process beside a server of its own: the
    // clients' CPU seconds per second together; -1 when not measured.
    double clientCpuPerSecond = -1;
    // Rows with a record writer running beside what is measured: the writer's elements per
    // second meanwhile (the same run); -1 when there is none.
    double writerSameRun = -1;
    // That writer's rate over the writer's alone (the "writer" row of the size); -1 when
    // either is missing.
    double writerShare = -1;
    // Several monitors: how many there were, how many reported, and the lowest and highest
    // rate of one (fairness).
    struct Spread {
        std::size_t monitors = 0;
        std::size_t reported = 0;
        double minElementsPerSecond = 0;
        double maxElementsPerSecond = 0;
    };
    std::optional<Spread> perMonitor;

    double elementsPerSecond() const { return seconds > 0 ? elements / seconds : 0; }
    double arraysPerSecond() const { return seconds > 0 ? arrays / seconds : 0; }
};

// Resident memory of this process in MiB, from /proc/self/statm.
double residentMiB();
// CPU seconds (user + system) this process has used so far.
double processCpuSeconds();

// Samples resident memory every few milliseconds on a thread of its own while alive.
class MemorySampler {
public:
    MemorySampler();
    ~MemorySampler();
    MemorySampler(const MemorySampler&) = delete;
    MemorySampler& operator=(const MemorySampler&) = delete;
    double peakMiB() const { return peak.load(); }

private:
    std::atomic<bool> stop{false};
    std::atomic<double> peak{0};
    std::thread sampler;
};

// Brackets one measurement: wall clock, CPU clock and memory from construction to finish().
class Stopwatch {
public:
    Stopwatch();
    // Fills seconds, cpuPerSecond and peakRssMiB of `result`.
    void finish(Result& result);

private:
    std::chrono::steady_clock::time_point wallStart;
    double cpuStart;
    MemorySampler memory;
};

}  // namespace quarn::bench
