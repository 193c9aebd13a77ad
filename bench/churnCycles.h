// Re-creation cycles of channels and operations, and the process figures sampled around them:
// the part of the churn soak that sorvend-churn (against a server in another process) and
// sorvend-bench (on "local" and "tcp" in its own process) share.
//
// Everything goes through the public channel API, the way a client program would use it. Each
// cycle gets fresh requester objects, so that anything the library keeps after a destroy shows
// up as objects still alive (counted beside the process figures), not only as memory.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarn::churn {

// Any way a cycle cannot complete; what() says what was awaited or refused.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ProcessFigures {
    long rssKb = -1;
    long fds = -1;
    long threads = -1;
};

// VmRSS and Threads from /proc/<who>/status, and the entries of /proc/<who>/fd. For "self"
// the descriptor that lists the directory is not counted. Throws Failure when the process is
// gone or unreadable.
ProcessFigures readFigures(const std::string& who);

// Requester objects made by the cycles that are alive now. Every cycle makes new ones and the
// library drops its references when a channel or operation is destroyed, so this stays flat
// unless something keeps destroyed objects.
long requestersAlive();

struct CycleOptions {
    std::string provider = "tcp";
    std::string channel = "arrayPerformance";
    std::string kind = "get";  // get, put or monitor
    // Re-create only the operation, on one channel kept for the run (else the channel too).
    bool keepChannel = false;
    // Destroy a re-created channel before its operation (else the operation first).
    bool channelFirst = false;
    std::size_t putSize = 10;  // elements of each put
    double timeout = 10;       // seconds each wait for a callback may take
};

// One run's plan: how many cycles, how often to sample, for how long at most.
struct RunPlan {
    long cycles = 100000;
    long sampleEvery = 1000;  // also sampled at the start, at warmupCycle() and at the end
    double maxSeconds = 600;
    std::string serverWho;  // a server's pid to sample beside this process; "" for none
};

// The cycle whose sample counts as "after warm-up": 10% of the run, at least the first.
long warmupCycle(long cycles);

struct Sample {
    long cycle = 0;
    double elapsed = 0;  // seconds since the run began
    ProcessFigures client, server;
    long requesters = 0;
    long channelsKept = 0;
    long operationsKept = 0;
};

struct RunOutcome {
    std::vector<Sample> samples;
    long done = 0;        // cycles completed
    double seconds = 0;   // time the cycles took (the last sample is taken after it)
    std::string failure;  // "" when every cycle was done

    // The sample at warmupCycle() and the last one; null when the run did not get past it.
    const Sample* warm(long cycles) const;
    const Sample* last() const { return samples.empty() ? nullptr : &samples.back(); }
};

// Runs plan.cycles cycles of `options` (the tcp provider's servers come from its client
// configuration) and samples as planned; `onSample` sees each sample as it is taken. Never
// throws for a failed cycle: the outcome says how far it got and why it stopped.
RunOutcome runCycles(const CycleOptions& options, const RunPlan& plan,
                     const std::function<void(const Sample&)>& onSample);

}  // namespace quarn::churn
