// The "tcp" provider against a ChannelServer in this process. The behaviour tests run on both
// providers from one table, so remote and in-process channels keep the same semantics.
#include <thread>

#include "channelTestSupport.h"

namespace quarn::test {
namespace {

// Opens a channel but doesn't wait for it, so a test calls waitCreated before it relies on the
// connection. The same recorder can then serve as requester of the channel's operations.
struct ChannelFixture {
    RecorderPtr recorder = std::make_shared<Recorder>();
    ChannelPtr channel;
    ChannelFixture(const std::string& provider, const std::string& name) {
        channel = getChannelProviderRegistry()->getProvider(provider)->createChannel(name, recorder);
        EXPECT_TRUE(channel);
    }
    // Runs also when an ASSERT leaves the test early, so the channel doesn't outlive it. A test
    // may have destroyed the channel already; this is then a second destroy.
    ~ChannelFixture() {
        if (channel) channel->destroy();
    }
};

// The parameter is the provider name. The server is started for "local" as well, so that both runs
// of a test have the same surroundings.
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
    TestRecord rec(uniqueName("getMarks"));
    // Written before the channel exists, so the first get must deliver 5, 6, 7 as the record's
    // current state.
    rec.write(3, 5);
    ChannelFixture f(GetParam(), rec.record->getRecordName());
    ASSERT_TRUE(f.recorder->waitCreated().isOK());
    auto get = f.channel->createChannelGet(f.recorder, request("field(value,timeStamp,alarm)"));
    ASSERT_TRUE(f.recorder->waitConnect().isOK());

    get->get();
    auto first = f.recorder->waitGet(0);
    ASSERT_TRUE(first.status.isOK()) << first.status.getMessage();
    EXPECT_EQ(first.value, (std::vector<int64>{5, 6, 7}));
    // The first get has no earlier one to compare with, so all three fields count as changed.
    EXPECT_TRUE(marks(first.bits, offValue) && marks(first.bits, offTimeStamp) && marks(first.bits, offAlarm));

    get->get();
    // Nothing was written since the first get, so no bit may be set, not even that of the time
    // stamp.
    EXPECT_TRUE(f.recorder->waitGet(1).bits.isEmpty()) << f.recorder->waitGet(1).bits;

    rec.writeAlarm(2);
    get->get();
    auto third = f.recorder->waitGet(2);
    // Offset 7 is the first member of alarm at 6, the severity just written. It may be reported by
    // its own bit or by one of a structure around it.
    EXPECT_TRUE(marks(third.bits, 7));
    EXPECT_FALSE(marks(third.bits, offValue));
    EXPECT_EQ(third.value, (std::vector<int64>{5, 6, 7}));  // unchanged fields keep their values
    get->destroy();
}

TEST_P(BothProviders, APutIsSeenByAMonitorAsOneUpdate) {
    TestRecord rec(uniqueName("putMonitor"));
    ChannelFixture f(GetParam(), rec.record->getRecordName());
    ASSERT_TRUE(f.recorder->waitCreated().isOK());
    // A recorder of its own, so that its connect is not mistaken for the put's in the wait further
    // down.
    auto monRecorder = std::make_shared<Recorder>();
    auto monitor = f.channel->createMonitor(monRecorder, request("record[queueSize=4]field(value,alarm)"));
    ASSERT_TRUE(monRecorder->waitConnect().isOK());
    ASSERT_TRUE(monitor->start().isOK());
    // Taken and released before the put, so that what is drained later starts with the put's
    // update.
    drainUntil(monitor, [](const Seen&) { return true; });  // the initial element

    auto put = f.channel->createChannelPut(f.recorder, request("field(value,alarm)"));
    ASSERT_TRUE(f.recorder->waitConnect().isOK());
    // Built from the structure the put connect delivered, and the bits below take their offsets
    // from it as well. Here alarm follows value directly, at offset 2, so the constant offAlarm =
    // 6 would be wrong.
    PVStructurePtr data = getLumetCreate()->createPVStructure(f.recorder->putStructure);
    shared_vector<int64> v{1, 2, 3};
    data->getSubField<PVLongArray>("value")->replace(freeze(v));
    data->getSubField<PVInt>("alarm.severity")->put(1);
    BitSet bits;
    bits.set(data->getSubField("value")->getFieldOffset());
    // The bit of the alarm structure covers the severity inside it.
    bits.set(data->getSubField("alarm")->getFieldOffset());
    put->put(data, std::make_shared<BitSet>(bits));
    ASSERT_TRUE(f.recorder->waitFor([&] { return !f.recorder->puts.empty(); }));
    EXPECT_TRUE(f.recorder->puts[0].isOK()) << f.recorder->puts[0].getMessage();

    // A marker update after the put: everything before it is what the put caused.
    rec.writeAlarm(9);
    // The marker changes the alarm alone, so it is the first element without a value mark and ends
    // the wait. The put's update and the marker make the two elements expected below.
    auto all = drainUntil(monitor, [](const Seen& s) { return !marks(s.changed, offValue); });
    // Fatal, because all[0] is read next.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0].value, (std::vector<int64>{1, 2, 3}));
    EXPECT_TRUE(marks(all[0].changed, offValue));
    EXPECT_TRUE(all[0].overrun.isEmpty());
    EXPECT_EQ(all.size(), 2u) << "the put arrived as more than one update";
    put->destroy();
    monitor->destroy();
}

TEST_P(BothProviders, ASlowClientSeesMergedUpdatesWithOverrunBits) {
    TestRecord rec(uniqueName("overrun"));
    ChannelFixture f(GetParam(), rec.record->getRecordName());
    ASSERT_TRUE(f.recorder->waitCreated().isOK());
    auto monitor = f.channel->createMonitor(f.recorder, request("record[queueSize=2]field(value)"));
    ASSERT_TRUE(f.recorder->waitConnect().isOK());
    ASSERT_TRUE(monitor->start().isOK());
    // The initial element proves the monitor is started (on the server too, for "tcp").
    ASSERT_TRUE(f.recorder->waitFor([&] { return f.recorder->events > 0; }));
    // Nobody polls while 20 updates are written.
    const int writes = 20;
    // Pass k writes k*100 and k*100+1, so the first elements run 100, 200, ... 2000. They name the
    // update and must rise in the order of writing.
    for (int k = 1; k <= writes; ++k) rec.write(2, int64{k} * 100);
    std::this_thread::yield();
    // Updates in between may be merged away, but the last state must still arrive, so the wait is
    // for 2000.
    auto seen = drainUntil(monitor, [&](const Seen& s) { return !s.value.empty() && s.value[0] == int64{writes} * 100; });
    ASSERT_FALSE(seen.empty());
    // One element for each write would make at least 20, so fewer show that some were merged.
    EXPECT_LT(seen.size(), std::size_t(writes)) << "no update was merged";
    bool overrun = false;
    // An empty array counts as -1 below, so the start must be lower still: -1 passes against -2,
    // then 100 against -1, and so on upwards.
    int64 previous = -2;  // the initial element holds an empty array
    for (const Seen& s : seen) {
        // Bit 0 is accepted as well, since it marks the whole structure and so the value within
        // it.
        overrun = overrun || s.overrun.get(offValue) || s.overrun.get(0);
        int64 first = s.value.empty() ? -1 : s.value[0];
        EXPECT_GT(first, previous) << "updates out of order";
        previous = first;
    }
    EXPECT_TRUE(overrun) << "merges left no overrun bit";
    monitor->destroy();
}

// The parameter itself becomes the end of the test name, as in Channels/BothProviders.<test>/tcp.
// GoogleTest takes only letters, digits and underscores there, so a provider name with other
// characters would need mapping.
INSTANTIATE_TEST_SUITE_P(Channels, BothProviders, ::testing::Values("local", "tcp"),
                         [](const auto& provider) { return provider.param; });

class Tcp : public ::testing::Test {
protected:
    ServedProcess served;
};

TEST_F(Tcp, ArraysOfEverySizeArriveIntact) {
    TestRecord rec(uniqueName("sizes"));
    ChannelFixture f("tcp", rec.record->getRecordName());
    ASSERT_TRUE(f.recorder->waitCreated().isOK());
    // The monitor and the get connect separately, and each recorder answers waitConnect with its
    // own first connect.
    auto monRecorder = std::make_shared<Recorder>();
    auto monitor = f.channel->createMonitor(monRecorder, request("record[queueSize=2]field(value)"));
    auto get = f.channel->createChannelGet(f.recorder, request("field(value)"));
    ASSERT_TRUE(monRecorder->waitConnect().isOK());
    ASSERT_TRUE(f.recorder->waitConnect().isOK());
    ASSERT_TRUE(monitor->start().isOK());
    // The initial element is empty, just like the first size tried, so it must be gone before the
    // loop or it would pass for that write.
    drainUntil(monitor, [](const Seen&) { return true; });

    std::size_t gets = 0;
    for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(1000), std::size_t(1000000)}) {
        // Gives 3, 10, 7003 and 7000003 for the four sizes, so that each array also differs in
        // content from the one before.
        const int64 first = int64(n) * 7 + 3;
        rec.write(n, first);
        // An empty array has no first element to compare, so for n = 0 the size alone decides.
        auto seen = drainUntil(monitor, [&](const Seen& s) { return s.value.size() == n && (n == 0 || s.value[0] == first); });
        ASSERT_FALSE(seen.empty());
        const auto& got = seen.back().value;
        ASSERT_EQ(got.size(), n);
        // ASSERT stops at the first wrong element; EXPECT could print a million failures.
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], first + int64(i)) << "monitor, element " << i;
        get->get();
        // One get is made for each size, so the running count is also the index of its answer.
        auto g = f.recorder->waitGet(gets++);
        ASSERT_TRUE(g.status.isOK()) << g.status.getMessage();
        ASSERT_EQ(g.value.size(), n);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(g.value[i], first + int64(i)) << "get, element " << i;
    }
    get->destroy();
    monitor->destroy();
}

TEST_F(Tcp, CreationFailuresNameTheChannelAndTheServers) {
    // A port nobody listens on: take a free one and close it again.
    unsigned short deadPort;
    {
        // Port 0 makes the system choose a free port. Once the server is destroyed nobody listens
        // there, and a connect is refused at once rather than timing out.
        ChannelServerConfig c;
        c.port = 0;
        auto s = ChannelServer::create(c);
        ASSERT_TRUE(s);
        deadPort = s->getPort();
        s->destroy();
    }
    const std::string live = "127.0.0.1:" + std::to_string(served.port);
    const std::string dead = "127.0.0.1:" + std::to_string(deadPort);
    // The expected texts are compared whole. When several servers fail, their reasons stand in the
    // order of the server list, joined by "; ".
    struct Case {
        std::vector<std::string> servers;
        std::string expected;
    } cases[] = {
        {{live}, "channel nowhere not found on " + live},
        {{dead}, "cannot connect to " + dead + ": Connection refused"},
        {{dead, live}, "cannot connect to " + dead + ": Connection refused; channel nowhere not found on " + live},
    };
    for (const Case& c : cases) {
        // Set before the fixture opens its channel, as each case needs its own server list. It
        // replaces the one that `served` set up.
        TcpClientConfig config;
        config.servers = c.servers;
        config.connectTimeout = 1.0;
        config.requestTimeout = 3.0;
        setTcpClientConfig(config);
        ChannelFixture f("tcp", "nowhere");
        Status s = f.recorder->waitCreated();
        EXPECT_FALSE(s.isOK());
        EXPECT_EQ(s.getMessage(), c.expected);
        // An operation on the failed channel still gets its one connect callback.
        auto get = f.channel->createChannelGet(f.recorder, request("field(value)"));
        EXPECT_FALSE(f.recorder->waitConnect().isOK());
        // The sizes must be exactly 1, so a second callback that has come by then fails the check.
        EXPECT_TRUE(f.recorder->waitFor([&] { return f.recorder->created.size() == 1 && f.recorder->connects.size() == 1; }));
        get->destroy();
    }
}

TEST_F(Tcp, TheFirstListedServerThatHasTheChannelServesIt) {
    TestRecord rec(uniqueName("second"));
    // Its constructor points "tcp" at itself alone, so the configuration with both servers has to
    // be set after this line.
    ServedProcess other;  // same database, another port; listed second
    TcpClientConfig config;
    config.servers = {"127.0.0.1:" + std::to_string(served.port), "127.0.0.1:" + std::to_string(other.port)};
    setTcpClientConfig(config);
    ChannelFixture f("tcp", rec.record->getRecordName());
    ASSERT_TRUE(f.recorder->waitCreated().isOK());
    EXPECT_TRUE(f.channel->isConnected());
    // Both servers could serve the record, so the channel counts are what shows which one was
    // chosen.
    EXPECT_EQ(served.server->numberChannels(), 1u);  // the first server that has it serves it
    EXPECT_EQ(other.server->numberChannels(), 0u);
}

TEST_F(Tcp, PutsRefusedByTheServerFailTheConnectionWithAReason) {
    ChannelServerConfig c;
    c.port = 0;
    c.puts = ChannelServerConfig::Puts::Refuse;
    // Built after `served` and therefore the server that "tcp" now points at. Declared the other
    // way round, the channel would go to a server that allows puts.
    ServedProcess refusing(c);
    TestRecord rec(uniqueName("refused"));
    ChannelFixture f("tcp", rec.record->getRecordName());
    // The channel itself connects; the refusal shows up only when a put is created on it.
    ASSERT_TRUE(f.recorder->waitCreated().isOK());
    auto put = f.channel->createChannelPut(f.recorder, request("field(value)"));
    Status s = f.recorder->waitConnect();
    EXPECT_FALSE(s.isOK());
    EXPECT_NE(s.getMessage().find("puts are refused"), std::string::npos) << s.getMessage();
    EXPECT_FALSE(refusing.server->putsAllowed());
    EXPECT_TRUE(served.server->putsAllowed());  // loopback default
    put->destroy();
}

// Channels and operations torn down and rebuilt, in each order a client may tear them down
// (the get and put clients destroy a channel while its operation lives on): afterwards the
// provider holds no object and no routing-table entry more than before, here or on the server.
TEST_F(Tcp, RecreatingChannelsAndOperationsLeavesNothingBehind) {
    TestRecord rec(uniqueName("churn"));
    rec.write(10, 1);
    enum Kind { get, put, monitor };
    enum Order { opFirst, channelFirst, channelOnly };
    // The counts belong to the whole process, so the test compares with the start instead of
    // expecting zero.
    const TcpClientCounts before = getTcpClientCounts();
    for (Kind kind : {get, put, monitor}) {
        for (Order order : {opFirst, channelFirst, channelOnly}) {
            SCOPED_TRACE(::testing::Message() << "kind " << kind << ", order " << order);
            // Three kinds, three orders and 20 cycles make 180 channels with one operation each,
            // so even one object left per cycle adds up clearly.
            for (int cycle = 0; cycle < 20; ++cycle) {
                ChannelFixture f("tcp", rec.record->getRecordName());
                ASSERT_TRUE(f.recorder->waitCreated().isOK());
                // All three kinds can be held as Destroyable, so one piece of tear-down code
                // serves them. Declared after the fixture, `op` lets go of the operation before
                // the fixture's destructor runs.
                std::shared_ptr<Destroyable> op;
                if (kind == get) {
                    auto g = f.channel->createChannelGet(f.recorder, request("field(value)"));
                    ASSERT_TRUE(f.recorder->waitConnect().isOK());
                    g->get();
                    // Each operation is brought to the point of having delivered data, so the
                    // tear-down meets one that is in use and not one still connecting.
                    ASSERT_TRUE(f.recorder->waitGet(0).status.isOK());
                    op = g;
                } else if (kind == put) {
                    auto p = f.channel->createChannelPut(f.recorder, request("field(value)"));
                    ASSERT_TRUE(f.recorder->waitConnect().isOK());
                    p->get();
                    ASSERT_TRUE(f.recorder->waitGet(0).status.isOK());
                    op = p;
                } else {
                    auto m = f.channel->createMonitor(f.recorder, request("field(value)"));
                    ASSERT_TRUE(f.recorder->waitConnect().isOK());
                    ASSERT_TRUE(m->start().isOK());
                    drainUntil(m, [](const Seen&) { return true; });
                    op = m;
                }
                // opFirst destroys the operation, then the channel; channelFirst the reverse. With
                // channelOnly the operation is never destroyed here: the channel's destroy must
                // end it, and `op` just drops its reference.
                if (order == opFirst) op->destroy();
                f.channel->destroy();
                if (order == channelFirst) op->destroy();
            }
        }
    }
    // Polled, since the server hears of a tear-down over the connection and so somewhat later. The
    // client counts may also fall below the start if leftovers of earlier tests go meanwhile; the
    // server is this test's own and must reach zero.
    auto settled = [&] {
        TcpClientCounts now = getTcpClientCounts();
        return now.channels <= before.channels && now.operations <= before.operations &&
               now.boundChannels <= before.boundChannels && now.boundOperations <= before.boundOperations &&
               served.server->numberChannels() == 0 && served.server->numberOperations() == 0;
    };
    EXPECT_TRUE(waitUntil(settled, std::chrono::seconds(10)));
    // Compared again one by one, so that a failure names the count that is off.
    TcpClientCounts now = getTcpClientCounts();
    EXPECT_EQ(now.operations, before.operations);
    EXPECT_EQ(now.boundOperations, before.boundOperations);
    EXPECT_EQ(now.channels, before.channels);
    EXPECT_EQ(now.boundChannels, before.boundChannels);
}

TEST(TcpConfig, AddressLists) {
    // Commas and blanks both separate entries, and empty entries are dropped: the two commas at
    // the end add nothing, which leaves three addresses.
    EXPECT_EQ(parseAddressList("a:1, b:2 c:3,,"), (std::vector<std::string>{"a:1", "b:2", "c:3"}));
    EXPECT_TRUE(parseAddressList("  ").empty());
    // In turn: no port, no host, an empty port, port 0, a port above 65535, and letters after the
    // number. Each follows the valid "ok:1", so one bad entry must fail the whole list and not
    // just be skipped.
    for (const char* bad : {"host", ":7311", "host:", "host:0", "host:70000", "host:12x"})
        EXPECT_THROW(parseAddressList(std::string("ok:1,") + bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace quarn::test
