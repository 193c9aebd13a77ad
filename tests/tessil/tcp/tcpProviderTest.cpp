// The "tcp" provider against a ChannelServer in this process: arrays of every size, what a
// failed creation says, which server serves, refused puts, and teardown that leaves nothing
// behind. The cases both providers must pass alike are in tests/integration.
#include "servedChannels.h"

namespace quarn::test {
namespace {

class Tcp : public ::testing::Test {
protected:
    ServedProcess served;
};

TEST_F(Tcp, ArraysOfEverySizeArriveIntact) {
    TestRecord rec = TestRecord::longArray("sizes");
    ChannelFixture f("tcp", rec.name());
    ASSERT_TRUE(f.recorder->waitCreated().isOK());
    auto monRecorder = std::make_shared<CallbackRecorder>();
    auto monitor =
        f.channel->createMonitor(monRecorder, request("record[queueSize=2]field(value)"));
    auto get = f.channel->createChannelGet(f.recorder, request("field(value)"));
    ASSERT_TRUE(monRecorder->waitConnect().isOK());
    ASSERT_TRUE(f.recorder->waitConnect().isOK());
    ASSERT_TRUE(monitor->start().isOK());
    drainUntil(monitor, [](const Seen&) { return true; });

    std::size_t gets = 0;
    for (std::size_t n :
         {std::size_t(0), std::size_t(1), std::size_t(1000), std::size_t(1000000)}) {
        const int64 first = int64(n) * 7 + 3;
        rec.writeCounting(n, first);
        auto seen = drainUntil(monitor, [&](const Seen& s) {
            return s.value.size() == n && (n == 0 || s.value[0] == first);
        });
        ASSERT_FALSE(seen.empty());
        const auto& got = seen.back().value;
        ASSERT_EQ(got.size(), n);
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(got[i], first + int64(i)) << "monitor, element " << i;
        get->get();
        auto g = f.recorder->waitGet(gets++);
        ASSERT_TRUE(g.status.isOK()) << g.status.getMessage();
        ASSERT_EQ(g.value.size(), n);
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(g.value[i], first + int64(i)) << "get, element " << i;
    }
    get->destroy();
    monitor->destroy();
}

TEST_F(Tcp, CreationFailuresNameTheChannelAndTheServers) {
    // A port nobody listens on: take a free one and close it again.
    unsigned short deadPort;
    {
        ChannelServerConfig c;
        c.port = 0;
        auto s = ChannelServer::create(c);
        ASSERT_TRUE(s);
        deadPort = s->getPort();
        s->destroy();
    }
    const std::string live = "127.0.0.1:" + std::to_string(served.port);
    const std::string dead = "127.0.0.1:" + std::to_string(deadPort);
    struct Case {
        std::vector<std::string> servers;
        std::string expected;
    } cases[] = {
        {{live}, "channel nowhere not found on " + live},
        {{dead}, "cannot connect to " + dead + ": Connection refused"},
        {{dead, live},
         "cannot connect to " + dead + ": Connection refused; channel nowhere not found on " +
             live},
    };
    for (const Case& c : cases) {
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
        EXPECT_TRUE(f.recorder->waitFor(
            [&] { return f.recorder->created.size() == 1 && f.recorder->connects.size() == 1; }));
        get->destroy();
    }
}

TEST_F(Tcp, TheFirstListedServerThatHasTheChannelServesIt) {
    TestRecord rec = TestRecord::longArray("second");
    ServedProcess other;  // same database, another port; listed second
    TcpClientConfig config;
    config.servers = {"127.0.0.1:" + std::to_string(served.port),
                      "127.0.0.1:" + std::to_string(other.port)};
    setTcpClientConfig(config);
    ChannelFixture f("tcp", rec.name());
    ASSERT_TRUE(f.recorder->waitCreated().isOK());
    EXPECT_TRUE(f.channel->isConnected());
    EXPECT_EQ(served.server->numberChannels(), 1u);  // the first server that has it serves it
    EXPECT_EQ(other.server->numberChannels(), 0u);
}

TEST_F(Tcp, PutsRefusedByTheServerFailTheConnectionWithAReason) {
    ChannelServerConfig c;
    c.port = 0;
    c.puts = ChannelServerConfig::Puts::Refuse;
    ServedProcess refusing(c);
    TestRecord rec = TestRecord::longArray("refused");
    ChannelFixture f("tcp", rec.name());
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
    TestRecord rec = TestRecord::longArray("churn");
    rec.writeCounting(10, 1);
    enum Kind { get, put, monitor };
    enum Order { opFirst, channelFirst, channelOnly };
    const TcpClientCounts before = getTcpClientCounts();
    for (Kind kind : {get, put, monitor}) {
        for (Order order : {opFirst, channelFirst, channelOnly}) {
            SCOPED_TRACE(::testing::Message() << "kind " << kind << ", order " << order);
            for (int cycle = 0; cycle < 20; ++cycle) {
                ChannelFixture f("tcp", rec.name());
                ASSERT_TRUE(f.recorder->waitCreated().isOK());
                std::shared_ptr<Destroyable> op;
                if (kind == get) {
                    auto g = f.channel->createChannelGet(f.recorder, request("field(value)"));
                    ASSERT_TRUE(f.recorder->waitConnect().isOK());
                    g->get();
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
                if (order == opFirst) op->destroy();
                f.channel->destroy();
                if (order == channelFirst) op->destroy();
            }
        }
    }
    auto settled = [&] {
        TcpClientCounts now = getTcpClientCounts();
        return now.channels <= before.channels && now.operations <= before.operations &&
               now.boundChannels <= before.boundChannels &&
               now.boundOperations <= before.boundOperations &&
               served.server->numberChannels() == 0 && served.server->numberOperations() == 0;
    };
    EXPECT_TRUE(waitUntil(settled, std::chrono::seconds(10)));
    TcpClientCounts now = getTcpClientCounts();
    EXPECT_EQ(now.operations, before.operations);
    EXPECT_EQ(now.boundOperations, before.boundOperations);
    EXPECT_EQ(now.channels, before.channels);
    EXPECT_EQ(now.boundChannels, before.boundChannels);
}

TEST(TcpConfig, AddressLists) {
    EXPECT_EQ(parseAddressList("a:1, b:2 c:3,,"), (std::vector<std::string>{"a:1", "b:2", "c:3"}));
    EXPECT_TRUE(parseAddressList("  ").empty());
    for (const char* bad : {"host", ":7311", "host:", "host:0", "host:70000", "host:12x"})
        EXPECT_THROW(parseAddressList(std::string("ok:1,") + bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace quarn::test
