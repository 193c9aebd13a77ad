#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quarn/lumet/standardField.h"
#include "quarn/lumet/timeStamp.h"

namespace quarn::lumet {
namespace {

TEST(TimeStamp, NanosecondsAreNormalised) {
    struct Case {
        int64 seconds;
        int32 nanos;
        int64 wantSeconds;
        int32 wantNanos;
    };
    const Case table[] = {
        {1, 1500000000, 2, 500000000},
        {1, -1, 0, 999999999},
        {0, -1500000000, -2, 500000000},
        {5, 999999999, 5, 999999999},
    };
    for (const Case& c : table) {
        TimeStamp ts(c.seconds, c.nanos);
        EXPECT_EQ(ts.getSecondsPastEpoch(), c.wantSeconds) << c.seconds << " " << c.nanos;
        EXPECT_EQ(ts.getNanoseconds(), c.wantNanos) << c.seconds << " " << c.nanos;
    }
    TimeStamp ts(10, 600000000);
    ts += 0.75;
    EXPECT_EQ(ts, TimeStamp(11, 350000000));
    ts += -1.5;
    EXPECT_EQ(ts, TimeStamp(9, 850000000));
    // Amounts that cannot be added leave it as it was.
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e19, -1e300}) {
        TimeStamp unchanged(9, 850000000);
        unchanged += bad;
        EXPECT_EQ(unchanged, TimeStamp(9, 850000000)) << bad;
    }
    TimeStamp late(std::numeric_limits<int64>::max() - 1, 0);
    late += 5.0;
    EXPECT_EQ(late, TimeStamp(std::numeric_limits<int64>::max() - 1, 0));
}

TEST(TimeStamp, DiffIsAMinusBInSeconds) {
    const TimeStamp a(1700000001, 250000000);
    const TimeStamp b(1700000000, 0);
    EXPECT_DOUBLE_EQ(TimeStamp::diff(a, b), 1.25);
    EXPECT_DOUBLE_EQ(TimeStamp::diff(b, a), -1.25);
    EXPECT_TRUE(b < a);
    EXPECT_FALSE(a < b);

    TimeStamp now;
    EXPECT_EQ(now.getSecondsPastEpoch(), 0);
    now.getCurrent();
    EXPECT_LE(std::abs(static_cast<double>(now.getSecondsPastEpoch() - std::time(nullptr))), 2.0);

    std::ostringstream out;
    out << TimeStamp(86400 + 3661, 5);
    EXPECT_EQ(out.str(), "1970-01-02T01:01:01.000000005Z");
}

// The cheap current time agrees with the system clock and never steps back. Each read is
// bracketed by two system clock reads; being preempted only widens the bracket, so the bound
// is the clock's own error. The reads go on over 50 ms of system time, so they cross the first
// calibration and dozens of refits (one a millisecond), from several threads at once so that
// readers meet refits made by others.
TEST(TimeStamp, CurrentTimeStaysWithTheSystemClockAndNeverStepsBack) {
    constexpr int64 allowedNanos = 10000;  // a hundredth of the refit interval
    constexpr int64 runNanos = 50000000;
    struct Seen {
        int64 worstEarly = 0;
        int64 worstLate = 0;
        long backwards = 0;
        long reads = 0;
    };
    std::vector<Seen> seen(4);
    std::vector<std::thread> threads;
    threads.reserve(seen.size());
    for (Seen& mine : seen) {
        threads.emplace_back([&mine] {
            const int64 end = detail::systemTime() + runNanos;
            int64 previous = 0;
            for (int64 before = detail::systemTime(); before < end && mine.reads < 10000000;
                 before = detail::systemTime()) {
                const int64 now = detail::currentTime();
                const int64 after = detail::systemTime();
                mine.worstEarly = std::max(mine.worstEarly, before - now);
                mine.worstLate = std::max(mine.worstLate, now - after);
                mine.backwards += now < previous;
                previous = now;
                ++mine.reads;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const Seen& s : seen) {
        EXPECT_GT(s.reads, 0);
        EXPECT_LE(s.worstEarly, allowedNanos);
        EXPECT_LE(s.worstLate, allowedNanos);
        EXPECT_EQ(s.backwards, 0);
    }
    // And through a TimeStamp: the same time, split into seconds and nanoseconds.
    const int64 before = detail::systemTime();
    TimeStamp now;
    now.getCurrent();
    const int64 after = detail::systemTime();
    const int64 read = now.getSecondsPastEpoch() * 1000000000 + now.getNanoseconds();
    EXPECT_GE(read, before - allowedNanos);
    EXPECT_LE(read, after + allowedNanos);
    EXPECT_GE(now.getNanoseconds(), 0);
    EXPECT_LT(now.getNanoseconds(), 1000000000);
}

TEST(PVTimeStamp, AttachesOnlyToATimeStampStructureAndRoundTrips) {
    PVStructurePtr top = getStandardPVField()->scalarArray(pvLong, "timeStamp,alarm");
    PVTimeStamp pvTimeStamp;
    TimeStamp read;
    EXPECT_THROW(pvTimeStamp.get(read), std::logic_error);
    EXPECT_FALSE(pvTimeStamp.set(read));
    EXPECT_FALSE(pvTimeStamp.attach(top->getSubField("alarm")));
    EXPECT_FALSE(pvTimeStamp.attach(top->getSubField("value")));
    EXPECT_FALSE(pvTimeStamp.attach(nullptr));
    EXPECT_FALSE(pvTimeStamp.isAttached());

    ASSERT_TRUE(pvTimeStamp.attach(top->getSubField("timeStamp")));
    const TimeStamp written(1700000000, 123456789, 42);
    EXPECT_TRUE(pvTimeStamp.set(written));
    EXPECT_EQ(top->getSubField<PVInt>("timeStamp.nanoseconds")->get(), 123456789);
    pvTimeStamp.get(read);
    EXPECT_EQ(read, written);
    EXPECT_EQ(read.getUserTag(), 42);

    pvTimeStamp.detach();
    EXPECT_THROW(pvTimeStamp.get(read), std::logic_error);
}

}  // namespace
}  // namespace quarn::lumet
