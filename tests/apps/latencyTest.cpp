// The latency probe's histogram against sorting, and the probe itself on the "local" provider
// and on "tcp" through a server of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "coutCapture.h"
#include "latency.h"
#include "quarn/sorvend/record.h"
#include "quarn/tessil/tcp.h"

namespace quarn::perf {
namespace {

// The nearest-rank quantile of sorted values, as LatencyHistogram::quantile defines it.
double exactQuantile(const std::vector<std::uint64_t>& sorted, double q) {
    // The values must not be empty: front and back have no meaning then. The two ends are answered
    // directly, without computing a rank.
    if (q <= 0) return static_cast<double>(sorted.front());
    if (q >= 1) return static_cast<double>(sorted.back());
    // The rank counts from 1 and is rounded up. With the two values 3 and 1000000000000, q 0.5
    // gives rank 1 and so 3, while q 0.9 gives 1.8, rank 2 and so the larger value. The clamp
    // keeps the index inside the vector whatever the rounding of the product.
    const double wanted = std::ceil(q * static_cast<double>(sorted.size()));
    const std::size_t rank =
        std::clamp<std::size_t>(static_cast<std::size_t>(wanted), 1, sorted.size());
    return static_cast<double>(sorted[rank - 1]);
}

// One input for the histogram. The values are made by a function, so a large set exists only while
// its turn lasts; the name goes into the failure trace.
struct DataSet {
    const char* name;
    std::function<std::vector<std::uint64_t>()> make;
};

// Draws n values from an engine of its own with a fixed seed, so a failure can be repeated with
// the same build. The cast drops the fraction, and it is defined only while draw stays from 0 up
// to below 2^64.
std::vector<std::uint64_t> randomValues(std::size_t n, std::uint64_t seed,
                                        const std::function<double(std::mt19937_64&)>& draw) {
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> values(n);
    for (auto& v : values) v = static_cast<std::uint64_t>(draw(random));
    return values;
}

// Feeds the same values to the histogram and to a sorted vector and compares the quantiles of
// both. Count, minimum and maximum must match exactly; the quantiles may differ by the histogram's
// stated relative error.
TEST(LatencyHistogram, PercentilesWithinTheBoundOfSorting) {
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    // The shapes range from smooth spreads to single values and the ends of the 64-bit range. The
    // Pareto draw stops short of 0.999999, so its divisor stays above zero and the result stays
    // around 1e12 at most, well within what the cast can take.
    const DataSet sets[] = {
        {"uniform 0..1e6",
         [] {
             return randomValues(100000, 1, [](auto& r) {
                 return std::uniform_real_distribution<double>(0, 1e6)(r);
             });
         }},
        {"log-uniform 1..1e12",
         [] {
             return randomValues(100000, 2, [](auto& r) {
                 return std::pow(10.0, std::uniform_real_distribution<double>(0, 12)(r));
             });
         }},
        {"exponential mean 50 us",
         [] {
             return randomValues(50000, 3, [](auto& r) {
                 return std::exponential_distribution<double>(1 / 5e4)(r);
             });
         }},
        {"heavy tail (Pareto)",
         [] {
             return randomValues(50000, 4, [](auto& r) {
                 return 1e3 /
                        std::pow(1 - std::uniform_real_distribution<double>(0, 0.999999)(r), 1.5);
             });
         }},
        {"one value", [] { return std::vector<std::uint64_t>{777}; }},
        {"two values far apart",
         [] {
             return std::vector<std::uint64_t>{3, 1000000000000};
         }},
        {"all equal", [] { return std::vector<std::uint64_t>(1000, 123456789); }},
        {"zeros and one spike",
         [] {
             std::vector<std::uint64_t> v(999, 0);
             v.push_back(5000000);
             return v;
         }},
        {"bucket edges: powers of two and their neighbours",
         [] {
             std::vector<std::uint64_t> v;
             for (int e = 0; e < 64; ++e)
                 for (std::uint64_t d : {0u, 1u, 2u}) {
                     const std::uint64_t p = std::uint64_t(1) << e;
                     // Subtracting at most p keeps the unsigned value from wrapping: for p = 1 and
                     // d = 2 this records 0, not a number near 2^64. The sum needs no such care,
                     // since the largest p is 2^63.
                     v.push_back(p - std::min<std::uint64_t>(d, p));
                     v.push_back(p + d);
                 }
             return v;
         }},
        {"the largest values",
         [] {
             return std::vector<std::uint64_t>{top, top - 1, top / 2, top / 2 + 1, 1};
         }},
        {"one wide bucket each side of a percentile",
         [] {
             // 90 % just below 2^20, 10 % just above: p90 falls on the edge.
             std::vector<std::uint64_t> v(9000, (1u << 20) - 1);
             // Of the 10000 values, rank 9000 is the last of the lower group, so p90 must give
             // 2^20 - 1. A rank one too high would already land in the upper group.
             v.insert(v.end(), 1000, (1u << 20) + 8191);
             return v;
         }},
        {"ascending 0..99999",
         [] {
             std::vector<std::uint64_t> v(100000);
             for (std::size_t i = 0; i < v.size(); ++i) v[i] = i;
             return v;
         }},
    };
    const double qs[] = {0, 0.001, 0.25, 0.5, 0.9, 0.99, 0.999, 0.9999, 1};
    for (const DataSet& set : sets) {
        SCOPED_TRACE(set.name);
        std::vector<std::uint64_t> values = set.make();
        LatencyHistogram histogram;
        for (std::uint64_t v : values) histogram.record(v);
        // Sorted only after recording, so the histogram sees the values in the order they were
        // made; exactQuantile needs them sorted.
        std::sort(values.begin(), values.end());
        EXPECT_EQ(histogram.count(), values.size());
        EXPECT_EQ(histogram.min(), values.front());
        EXPECT_EQ(histogram.max(), values.back());
        for (double q : qs) {
            const double exact = exactQuantile(values, q);
            const double got = histogram.quantile(q);
            // The tolerance scales with the exact value, so an exact 0 demands 0. In the set of
            // 999 zeros and a spike, q 0.999 has rank 999 and must give exactly 0, while q 0.9999
            // has rank 1000 and must come close to 5000000.
            EXPECT_LE(std::fabs(got - exact), exact * LatencyHistogram::relativeError)
                << "q " << q << " exact " << exact << " got " << got;
        }
    }
}

// An empty histogram has to answer with zeros instead of failing, since a run may end without a
// single sample.
TEST(LatencyHistogram, EmptyMergedAndStats) {
    LatencyHistogram empty;
    EXPECT_EQ(empty.count(), 0u);
    EXPECT_EQ(empty.quantile(0.5), 0);
    const LatencyStats none = latencyStats(empty);
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.maxUs, 0);

    // Merging two halves gives the histogram of the whole.
    LatencyHistogram low, high, whole;
    // The comma makes both calls the body of the loop: a value goes into one of the halves and
    // also into the whole. Low gets the factors 1000 to 1999, high gets 2000 to 2999.
    for (std::uint64_t v = 1000; v < 3000; ++v)
        (v < 2000 ? low : high).record(v * 997), whole.record(v * 997);
    // Merging an empty histogram must change nothing; in particular its lack of a minimum must not
    // disturb the one already held.
    low.merge(empty);
    low.merge(high);
    EXPECT_EQ(low.count(), whole.count());
    EXPECT_EQ(low.min(), whole.min());
    EXPECT_EQ(low.max(), whole.max());
    // Equality instead of a tolerance: the merged histogram must hold the same counts as the
    // whole, so the same estimate comes out.
    for (double q : {0.1, 0.5, 0.99}) EXPECT_EQ(low.quantile(q), whole.quantile(q));

    const LatencyStats stats = latencyStats(whole);  // nanoseconds in, microseconds out
    EXPECT_EQ(stats.count, 2000u);
    // The largest value is 2999 * 997 = 2990003 ns, so 2990.003 us. The maximum is exact, unlike
    // the quantiles between the ends.
    EXPECT_DOUBLE_EQ(stats.maxUs, 2999 * 997 / 1e3);
    EXPECT_LE(stats.p50Us, stats.p90Us);
    EXPECT_LE(stats.p90Us, stats.p99Us);
    EXPECT_LE(stats.p99Us, stats.p999Us);
    EXPECT_LE(stats.p999Us, stats.maxUs);
}

// Percentiles of one set of samples cannot fall as the rank rises, nor pass the maximum. Demanding
// a median above 0 also catches figures taken from no samples, whose quantile is 0.
void expectOrdered(const LatencyStats& s) {
    EXPECT_GT(s.p50Us, 0);
    EXPECT_LE(s.p50Us, s.p90Us);
    EXPECT_LE(s.p90Us, s.p99Us);
    EXPECT_LE(s.p99Us, s.p999Us);
    EXPECT_LE(s.p999Us, s.maxUs);
}

// The probe runs, measures all three latencies, and leaves neither records nor a changed
// "tcp" configuration behind.
TEST(LatencyProbe, MeasuresOnLocalAndOnItsOwnServer) {
    // Taken before the first run and compared after both, so something left behind by either
    // provider shows.
    const auto namesBefore = sorvend::getRecordDatabase()->getRecordNames();
    const auto serversBefore = tessil::getTcpClientConfig().servers;
    for (const char* provider : {"local", "tcp"}) {
        SCOPED_TRACE(provider);
        LatencyOptions options;
        options.provider = provider;
        options.size = 10;
        options.rate = 200;
        options.seconds = 1;
        const LatencyResult r = measureLatency(options);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(r.sameClock);
        // With "tcp" and no addresses the probe starts a server of its own and reports it in
        // served; on "local" there is none to report.
        EXPECT_EQ(r.served.empty(), std::string(provider) == "local") << r.served;
        EXPECT_GT(r.passes, 0u);
        EXPECT_GT(r.puts, 0u);
        EXPECT_EQ(r.putsFailed, 0u);
        EXPECT_EQ(r.negative, 0u);  // one clock
        EXPECT_GT(r.updateToDelivery.count, 0u);
        // Not every pass needs to yield a delivery sample, nor every put a visibility sample, so
        // those counts are only bounded from above. The round trip has exactly one sample for each
        // put.
        EXPECT_LE(r.updateToDelivery.count, r.passes);
        EXPECT_EQ(r.putRoundTrip.count, r.puts);
        EXPECT_GT(r.putToVisible.count, 0u);
        EXPECT_LE(r.putToVisible.count, r.puts);
        for (const LatencyStats* s : {&r.updateToDelivery, &r.putRoundTrip, &r.putToVisible})
            expectOrdered(*s);

        const auto lines = latencyLines(r);
        // Asserted, because the lines are indexed below. "tcp" adds a fourth line after the three
        // latencies.
        ASSERT_EQ(lines.size(), std::string(provider) == "local" ? 3u : 4u);
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test. The trailing 0u is the position where the match must lie.
        EXPECT_EQ(lines[0].rfind("# sorvend-perf latency updateToDelivery count " +
                                     std::to_string(r.updateToDelivery.count) + " of " +
                                     std::to_string(r.passes) + " p50Us ",
                                 0),
                  0u)
            << lines[0];
        EXPECT_EQ(lines[1].rfind("# sorvend-perf latency putRoundTrip count ", 0), 0u);
        EXPECT_EQ(lines[2].rfind("# sorvend-perf latency putToVisible count ", 0), 0u);
        const nlohmann::json j = latencyJson(r);
        for (const char* key : {"updateToDelivery", "putRoundTrip", "putToVisible"})
            for (const char* figure : {"count", "p50Us", "p90Us", "p99Us", "p999Us", "maxUs"})
                EXPECT_TRUE(j[key][figure].is_number()) << key << " " << figure;
        EXPECT_EQ(j["putRoundTrip"]["count"], r.putRoundTrip.count);
    }
    EXPECT_EQ(sorvend::getRecordDatabase()->getRecordNames(), namesBefore);
    EXPECT_EQ(tessil::getTcpClientConfig().servers, serversBefore);
}

TEST(LatencyProbe, StopsEarlyWhenAsked) {
    std::atomic<bool> stop{false};
    LatencyOptions options;
    options.size = 10;
    options.rate = 100;
    options.seconds = 600;  // only the stop request ends it
    options.stop = &stop;
    // measureLatency blocks until the run is over, so the request has to come from another thread.
    // The flag is atomic because the probe reads it while this thread writes it.
    std::thread stopper([&] {
        // Asks as soon as the probe has made its records (it is under way), or after 20 s.
        test::waitUntil([] {
            for (const auto& name : sorvend::getRecordDatabase()->getRecordNames())
                if (name.rfind("sorvendPerfLatency", 0) == 0) return true;
            return false;
        });
        // Set whether the wait succeeded or timed out, so that the probe does not run its full 600
        // seconds if the records never appear.
        stop = true;
    });
    const LatencyResult r = measureLatency(options);
    // Joined before the first assertion: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole program.
    stopper.join();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_LT(r.seconds, 600);
}

// A refusal comes back as a result with ok false and an error text, and the report shrinks to a
// single line that says so.
TEST(LatencyProbe, RefusesWhatItCannotMeasure) {
    struct Case {
        const char* what;
        std::function<void(LatencyOptions&)> change;
        const char* named;
    };
    // Each case changes the options for one reason, and the error must name it. The last one sets
    // no channel, so the error is expected to name the default one, arrayPerformance.
    const Case cases[] = {
        {"unknown provider", [](LatencyOptions& o) { o.provider = "udp"; }, "udp"},
        {"addresses on local", [](LatencyOptions& o) { o.addresses = {"127.0.0.1:1"}; }, "tcp"},
        {"empty arrays", [](LatencyOptions& o) { o.size = 0; }, "size"},
        {"no rate", [](LatencyOptions& o) { o.rate = 0; }, "rate"},
        {"a remote record that is not there",
         [](LatencyOptions& o) {
             o.provider = "tcp";
             o.addresses = {"127.0.0.1:1"};  // nothing listens on port 1
         },
         "arrayPerformance"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh options for each case, so that no change carries over to the next. The short
        // duration limits the time lost if a case is accepted after all.
        LatencyOptions options;
        options.seconds = 1;
        c.change(options);
        const LatencyResult r = measureLatency(options);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find(c.named), std::string::npos) << r.error;
        // Asserted, because the next line reads the first element.
        ASSERT_EQ(latencyLines(r).size(), 1u);
        EXPECT_EQ(latencyLines(r)[0].rfind("# sorvend-perf latency failed ", 0), 0u);
    }
}

}  // namespace
}  // namespace quarn::perf
