// What a sorvend-perf run holds of the machine while it runs: its resident memory, open file
// descriptors and threads, read from /proc/self once a second by a thread of its own, so that
// a run that re-creates channels and operations many times shows whether any of them grow.
//
// The sampler's own thread is one of the threads counted, in every sample alike; reading the
// descriptor directory opens one descriptor, which is not counted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quarn/lumet/sync.h"

namespace quarn::perf {

struct ResourceSample {
    double t = 0;               // seconds since the run began
    std::int64_t rssKiB = -1;   // VmRSS; -1 when it could not be read
    std::int64_t fds = -1;      // entries of /proc/self/fd
    std::int64_t threads = -1;  // Threads of /proc/self/status
};

// This process now, stamped `t`.
ResourceSample readResources(double t);

// Samples once per `interval` from construction until stop(), and once more at stop(). At
// most `maxSamples` periodic samples are kept (a million seconds is eleven days); the one stop
// takes is always kept. Thread-safe.
class ResourceSampler {
public:
    using Clock = std::chrono::steady_clock;
    explicit ResourceSampler(Clock::time_point start,
                             Clock::duration interval = std::chrono::seconds(1),
                             std::size_t maxSamples = 1000000);
    ~ResourceSampler();
    ResourceSampler(const ResourceSampler&) = delete;
    ResourceSampler& operator=(const ResourceSampler&) = delete;

    // Ends the sampling with a last sample; later calls do nothing.
    void stop();
    std::vector<ResourceSample> samples() const;

private:
    void run();
    double now() const;

    const Clock::time_point start;
    const Clock::duration interval;
    const std::size_t maxSamples;
    mutable lumet::Mutex mutex;
    std::condition_variable changed;
    bool stopping QUARN_GUARDED_BY(mutex) = false;
    std::vector<ResourceSample> taken QUARN_GUARDED_BY(mutex);
    std::thread thread;
};

// Where a run stood after its warm-up and at its end. The warm-up is 5 s, or a fifth of the
// run when that is shorter (the run's length is the last sample's t); afterWarmUp is the first
// sample at or after it, end the last sample. Both empty without samples.
struct ResourceSummary {
    std::size_t samples = 0;
    double warmUpSeconds = 0;
    std::optional<ResourceSample> afterWarmUp;
    std::optional<ResourceSample> end;
};
ResourceSummary summarizeResources(const std::vector<ResourceSample>& samples);

// "# sorvend-perf summary resources samples 11 afterWarmUp t 2.00 rssKiB 44200 fds 12
//  threads 8 end t 10.02 rssKiB 44210 fds 12 threads 8" (a figure not read is "-").
std::string resourcesLine(const ResourceSummary& summary);
// {"samples": [{"t", "rssKiB", "fds", "threads"}], "warmUpSeconds", "afterWarmUp": {...},
//  "end": {...}} (null where there is no sample, and for a figure not read).
nlohmann::json resourcesJson(const std::vector<ResourceSample>& samples,
                             const ResourceSummary& summary);

}  // namespace quarn::perf
