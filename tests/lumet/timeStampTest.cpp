#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <sstream>
#include <stdexcept>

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
