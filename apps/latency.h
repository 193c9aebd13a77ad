// The latency probe of sorvend-perf, and the histogram its percentiles come from.
//
// measureLatency() runs for a given time and measures three latencies on the platform's public
// channel API (quarn/tessil/channel.h), none of them through the four components:
//
//   updateToDelivery  a monitor element's arrival minus the record time stamp it carries. The
//                     probe's own writer thread writes its own record at a fixed rate (passes
//                     per second, never faster, skipping slots it is late for), so the figure
//                     is the latency of one update, not the time updates wait behind each
//                     other. The time stamp is the writer's clock, the arrival this process's
//                     (both CLOCK_REALTIME): when the record is on another host the two clocks
//                     must be synchronised, or the figure is their offset plus the latency.
//   putRoundTrip      put() issued to its putDone, one put at a time, at the same rate.
//   putToVisible      put() issued to the moment a monitor of this process on the record the
//                     put wrote sees an element carrying that put's array. The next put is
//                     issued only once the previous one was seen, or after a second (100 ms
//                     on a record at `addresses`, where the writer's next pass may have
//                     replaced the put's array before it was sent).
//
// Where the records are:
//   provider "local"                 two records of the probe's own in this process: one its
//                                    writer rewrites, one its puts write (so puts and writer
//                                    passes never merge into one monitor element); the
//                                    monitors and the put reach them through "local".
//   provider "tcp", no addresses     the same two records, served by a channel server of the
//                                    probe's own on 127.0.0.1 (a free port, see
//                                    LatencyResult::served); the clients reach them through
//                                    "tcp" over loopback. One host, one clock.
//   provider "tcp", with addresses   the record `channel` on that server (for instance one a
//                                    `sorvend-perf record --serve --delay D` serves). Its
//                                    writer is not the probe's: pace it with --delay, or
//                                    updateToDelivery includes its queue. The puts go to that
//                                    record too, tagged with negative numbers so the probe
//                                    knows its own arrays among the writer's; an element that
//                                    the writer's next pass replaced before it was sent is
//                                    not seen, so putToVisible may count fewer than puts.
//
// While it runs the probe points the "tcp" provider at its server (or at `addresses`) and puts
// the provider's previous configuration back when it returns, so run one probe at a time in a
// process and create no other "tcp" channels meanwhile. It prints nothing; latencyLines() and
// latencyJson() say what it measured.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quarn::perf {

// A histogram of non-negative integers (nanoseconds here) whose percentiles are within a
// relative error of 1/256 (0.39 %) of the exact ones, whatever the data.
//
// Log-linear buckets: values below 128 each have a bucket of their own (exact); every range
// [2^e, 2^(e+1)) above is cut into 128 buckets of equal width 2^(e-7). A percentile is the
// middle of the bucket that holds the exact nearest-rank value v, clamped to the smallest and
// largest value recorded; the middle lies within half a bucket width of v, that is within
// 2^(e-8) <= v/256. The smallest and largest values and the count are exact. 7424 counters
// (58 KiB), whatever the number of values. Not thread-safe.
class LatencyHistogram {
public:
    static constexpr unsigned subBucketBits = 7;  // 128 buckets per power of two
    // The bound on the relative error of quantile(), for the tests and the documentation.
    static constexpr double relativeError = 1.0 / 256;

    LatencyHistogram();
    void record(std::uint64_t value);
    // Adds every value `other` recorded.
    void merge(const LatencyHistogram& other);

    std::uint64_t count() const { return total; }
    // Smallest and largest value recorded; 0 when empty.
    std::uint64_t min() const { return total ? smallest : 0; }
    std::uint64_t max() const { return largest; }
    // The nearest-rank q-quantile: the value at position ceil(q * count) (at least the first)
    // of the recorded values in ascending order, within relativeError. q is clamped to
    // [0, 1]; q = 0 gives min(), q = 1 max(). 0 when empty.
    double quantile(double q) const;

private:
    std::vector<std::uint64_t> counts;
    std::uint64_t total = 0;
    std::uint64_t smallest = 0;
    std::uint64_t largest = 0;
};

// One latency, in microseconds. All zero when count is 0.
struct LatencyStats {
    std::uint64_t count = 0;
    double p50Us = 0;
    double p90Us = 0;
    double p99Us = 0;
    double p999Us = 0;
    double maxUs = 0;
};
// The stats of a histogram of nanoseconds.
LatencyStats latencyStats(const LatencyHistogram& nanoseconds);

struct LatencyOptions {
    // "local" or "tcp".
    std::string provider = "local";
    // "tcp" only: servers to reach ("host:port"); empty: the probe serves its own records on
    // 127.0.0.1, a free port.
    std::vector<std::string> addresses;
    // With addresses: the record measured and written. Ignored otherwise.
    std::string channel = "arrayPerformance";
    // Elements (int64) per array the writer and the puts write; at least 1.
    std::size_t size = 1000;
    // Writer passes per second, and puts per second; greater than 0.
    double rate = 1000;
    // Seconds of measurement, after the set-up; greater than 0.
    double seconds = 5;
    // Elements of each monitor's queue.
    int queueSize = 4;
    // When set, the measurement ends early once *stop is true (checked at least every 50 ms).
    const std::atomic<bool>* stop = nullptr;
    // When set, called on the probe's thread once the measurement is over and before anything
    // is torn down (sorvend-perf takes its last resource sample there).
    std::function<void()> measured;
};

struct LatencyResult {
    // False when the probe could not set up (the records, the server, a channel, the monitors
    // or the put); `error` then says why and the figures are empty.
    bool ok = false;
    std::string error;
    std::string provider;
    // "127.0.0.1:PORT" when the probe served its own records over "tcp"; empty otherwise.
    std::string served;
    // The channels the monitors and the put used.
    std::string updateChannel;
    std::string putChannel;
    // True when the record time stamps come from this process's clock (the probe's own
    // writer); false with addresses, where updateToDelivery needs synchronised clocks.
    bool sameClock = true;
    // Seconds the measurement ran (less than asked when stopped early).
    double seconds = 0;
    // Writer passes made (0 with addresses: the writer is not the probe's).
    std::uint64_t passes = 0;
    // Puts issued, and puts whose putDone said the put failed (not timed) or never came
    // within 5 seconds.
    std::uint64_t puts = 0;
    std::uint64_t putsFailed = 0;
    // Update elements whose time stamp lay after their arrival (clocks apart), left out of
    // updateToDelivery.
    std::uint64_t negative = 0;
    // Update elements that merged more than one pass (overrun bits set): the queue was full.
    std::uint64_t merged = 0;
    LatencyStats updateToDelivery;
    LatencyStats putRoundTrip;
    LatencyStats putToVisible;
};

// Runs the probe on the calling thread for options.seconds (plus the set-up and tear-down) and
// returns what it measured. Never throws for a failed set-up: see LatencyResult::ok.
LatencyResult measureLatency(const LatencyOptions& options);

// The result as lines, each beginning with "# sorvend-perf latency ", e.g.
//   # sorvend-perf latency updateToDelivery count 4990 of 5000 p50Us 41.2 p90Us 55.1
//     p99Us 120 p999Us 312 maxUs 950 negative 0 merged 0
//   # sorvend-perf latency putRoundTrip count 5000 of 5000 p50Us ...
//   # sorvend-perf latency putToVisible count 5000 of 5000 p50Us ...
// (one line each) and, for "tcp", a note line on the clocks. "of" is the passes written (for
// updateToDelivery; "-" when the writer is not the probe's) or the puts issued.
std::vector<std::string> latencyLines(const LatencyResult& result);
// {"updateToDelivery": {"count", "of", "p50Us", "p90Us", "p99Us", "p999Us", "maxUs",
//  "negative", "merged"}, "putRoundTrip": {... "failed"}, "putToVisible": {...}, "provider",
//  "served", "sameClock", "clocks", "seconds"}. "of" is null when unknown.
nlohmann::json latencyJson(const LatencyResult& result);

}  // namespace quarn::perf
