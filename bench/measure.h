// What one benchmark scenario measured, and the tools to measure it: wall time, the process's
// CPU time, and its resident memory sampled while the scenario runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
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
