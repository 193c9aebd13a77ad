// The cases both providers must pass alike, run from one table on "local" and on "tcp" (a
// ChannelServer in this process), so remote and in-process channels keep the same semantics.
#include <thread>

#include "servedChannels.h"

namespace quarn::test {
namespace {

// Offsets in scalarArray(pvLong, "timeStamp,alarm").
constexpr std::size_t offValue = 1, offTimeStamp = 2, offAlarm = 6;

class BothProviders : public ::testing::TestWithParam<std::string> {
protected:
    ServedProcess served;
};

// A field counts as marked when its bit or the bit of a structure holding it is set.
bool marks(const BitSet& bits, std::size_t offset) {
    return bits.get(offset) || bits.get(0) || (offset > 2 && offset < 6 && bits.get(2)) ||
           (offset > 6 && bits.get(6));
}

TEST_P(BothProviders, GetMarksWhatChangedSinceTheLastGet) {
    TestRecord rec = TestRecord::longArray("getMarks");
    rec.writeCounting(3, 5);
    ChannelFixture f(GetParam(), rec.name());
    ASSERT_TRUE(f.recorder->waitCreated().isOK());
    auto get = f.channel->createChannelGet(f.recorder, request("field(value,timeStamp,alarm)"));
    ASSERT_TRUE(f.recorder->waitConnect().isOK());

    get->get();
    auto first = f.recorder->waitGet(0);
    ASSERT_TRUE(first.status.isOK()) << first.status.getMessage();
    EXPECT_EQ(first.value, (std::vector<int64>{5, 6, 7}));
    EXPECT_TRUE(marks(first.bits, offValue) && marks(first.bits, offTimeStamp) &&
                marks(first.bits, offAlarm));

    get->get();
    EXPECT_TRUE(f.recorder->waitGet(1).bits.isEmpty()) << f.recorder->waitGet(1).bits;

    rec.writeAlarm(2);
    get->get();
    auto third = f.recorder->waitGet(2);
    EXPECT_TRUE(marks(third.bits, 7));
    EXPECT_FALSE(marks(third.bits, offValue));
    EXPECT_EQ(third.value, (std::vector<int64>{5, 6, 7}));  // unchanged fields keep their values
    get->destroy();
}

TEST_P(BothProviders, APutIsSeenByAMonitorAsOneUpdate) {
    TestRecord rec = TestRecord::longArray("putMonitor");
    ChannelFixture f(GetParam(), rec.name());
    ASSERT_TRUE(f.recorder->waitCreated().isOK());
    auto monRecorder = std::make_shared<CallbackRecorder>();
    auto monitor =
        f.channel->createMonitor(monRecorder, request("record[queueSize=4]field(value,alarm)"));
    ASSERT_TRUE(monRecorder->waitConnect().isOK());
    ASSERT_TRUE(monitor->start().isOK());
    drainUntil(monitor, [](const Seen&) { return true; });  // the initial element

    auto put = f.channel->createChannelPut(f.recorder, request("field(value,alarm)"));
    ASSERT_TRUE(f.recorder->waitConnect().isOK());
    PVStructurePtr data = getLumetCreate()->createPVStructure(f.recorder->putStructure);
    shared_vector<int64> v{1, 2, 3};
    data->getSubField<PVLongArray>("value")->replace(freeze(v));
    data->getSubField<PVInt>("alarm.severity")->put(1);
    BitSet bits;
    bits.set(data->getSubField("value")->getFieldOffset());
    bits.set(data->getSubField("alarm")->getFieldOffset());
    put->put(data, std::make_shared<BitSet>(bits));
    ASSERT_TRUE(f.recorder->waitFor([&] { return !f.recorder->puts.empty(); }));
    EXPECT_TRUE(f.recorder->puts[0].isOK()) << f.recorder->puts[0].getMessage();

    // A marker update after the put: everything before it is what the put caused.
    rec.writeAlarm(9);
    auto all = drainUntil(monitor, [](const Seen& s) { return !marks(s.changed, offValue); });
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0].value, (std::vector<int64>{1, 2, 3}));
    EXPECT_TRUE(marks(all[0].changed, offValue));
    EXPECT_TRUE(all[0].overrun.isEmpty());
    EXPECT_EQ(all.size(), 2u) << "the put arrived as more than one update";
    put->destroy();
    monitor->destroy();
}

TEST_P(BothProviders, ASlowClientSeesMergedUpdatesWithOverrunBits) {
    TestRecord rec = TestRecord::longArray("overrun");
    ChannelFixture f(GetParam(), rec.name());
    ASSERT_TRUE(f.recorder->waitCreated().isOK());
    auto monitor = f.channel->createMonitor(f.recorder, request("record[queueSize=2]field(value)"));
    ASSERT_TRUE(f.recorder->waitConnect().isOK());
    ASSERT_TRUE(monitor->start().isOK());
    // The initial element proves the monitor is started (on the server too, for "tcp").
    ASSERT_TRUE(f.recorder->waitFor([&] { return f.recorder->events > 0; }));
    // Nobody polls while 20 updates are written.
    const int writes = 20;
    for (int k = 1; k <= writes; ++k) rec.writeCounting(2, int64{k} * 100);
    std::this_thread::yield();
    auto seen = drainUntil(monitor, [&](const Seen& s) {
        return !s.value.empty() && s.value[0] == int64{writes} * 100;
    });
    ASSERT_FALSE(seen.empty());
    EXPECT_LT(seen.size(), std::size_t(writes)) << "no update was merged";
    bool overrun = false;
    int64 previous = -2;  // the initial element holds an empty array
    for (const Seen& s : seen) {
        overrun = overrun || s.overrun.get(offValue) || s.overrun.get(0);
        int64 first = s.value.empty() ? -1 : s.value[0];
        EXPECT_GT(first, previous) << "updates out of order";
        previous = first;
    }
    EXPECT_TRUE(overrun) << "merges left no overrun bit";
    monitor->destroy();
}

INSTANTIATE_TEST_SUITE_P(Channels, BothProviders, ::testing::Values("local", "tcp"),
                         [](const auto& provider) { return provider.param; });

}  // namespace
}  // namespace quarn::test
