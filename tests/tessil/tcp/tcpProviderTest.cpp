// The "tcp" provider against a ChannelServer in this process: arrays of every size, what a
// failed creation says, which server serves, refused puts, teardown that leaves nothing
// behind, and the monitor's flow control: every update accounted for when the client's queue
// merges, a window the server keeps to, and more than a queue's worth in flight across a link
// with a real round trip. The cases both providers must pass alike are in tests/integration.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "rawPeer.h"
#include "servedChannels.h"
#include "wire.h"

namespace quarn::test {
namespace {

namespace wire = quarn::tessil::wire;
using Millis = std::chrono::milliseconds;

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

// ---- monitor flow control

// Every write is seen as an element of its own or merged into a later one, and an element
// carries the overrun bit of "value" exactly when writes were merged into it. The checker is
// slow: it takes nothing while a burst of writes goes by, and may hold an element (all the
// elements, with a queue of one) meanwhile, so the client's queue merges, into its newest
// element or into the pending slot. A get on the same connection, answered after the updates
// of the writes before it, says when the client has taken all of them in.
TEST_F(Tcp, EveryUpdateIsSeenOrShowsAsOverrunWhenTheClientQueueMerges) {
    struct Case {
        int queueSize;
        bool holdOne;  // an element stays polled while the burst arrives
        int burst;
    } cases[] = {{2, false, 40}, {2, true, 40}, {1, true, 40}, {1, false, 1}, {4, true, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "queueSize " << c.queueSize << ", holding "
                                          << c.holdOne << ", burst " << c.burst);
        TestRecord rec = TestRecord::longArray("merges");
        const std::size_t value = rec.offsetOf("value");
        int64 written = 1000;
        rec.writeCounting(3, written);
        ChannelFixture f("tcp", rec.name());
        ASSERT_TRUE(f.recorder->waitCreated().isOK());
        auto monitorRecorder = std::make_shared<CallbackRecorder>();
        auto monitor = f.channel->createMonitor(
            monitorRecorder,
            request("record[queueSize=" + std::to_string(c.queueSize) + "]field(value)"));
        auto get = f.channel->createChannelGet(f.recorder, request("field(value)"));
        ASSERT_TRUE(monitorRecorder->waitConnect().isOK());
        ASSERT_TRUE(f.recorder->waitConnect().isOK());
        ASSERT_TRUE(monitor->start().isOK());
        ASSERT_FALSE(drainUntil(monitor, [&](const Seen& s) {
                         return !s.value.empty() && s.value[0] == written;
                     }).empty());
        std::size_t gets = 0;
        auto allTakenIn = [&] {
            get->get();
            ASSERT_TRUE(f.recorder->waitGet(gets++).status.isOK());
        };
        int64 previous = written;
        std::size_t seen = 0, merged = 0;
        auto check = [&](const Seen& s) {
            ASSERT_EQ(s.value.size(), 3u);
            ASSERT_EQ(s.value[2], s.value[0] + 2) << "a torn array";
            ASSERT_GT(s.value[0], previous) << "an update seen twice or out of order";
            EXPECT_EQ(s.overrun.get(value), s.value[0] != previous + 1)
                << "element " << s.value[0] << " after " << previous;
            merged += std::size_t(s.value[0] - previous - 1);
            previous = s.value[0];
            ++seen;
        };
        for (int round = 0; round < 5; ++round) {
            MonitorElementPtr held;
            if (c.holdOne) {
                rec.writeCounting(3, ++written);
                allTakenIn();
                ASSERT_TRUE(waitUntil([&] { return bool(held = monitor->poll()); }, Millis(5000)));
                Seen s;
                auto v = held->pvStructurePtr->getSubField<PVLongArray>("value");
                s.value.assign(v->view().begin(), v->view().end());
                s.overrun = *held->overrunBitSet;
                check(s);
            }
            for (int i = 0; i < c.burst; ++i) rec.writeCounting(3, ++written);
            allTakenIn();
            if (held) monitor->release(held);
            for (const Seen& s : drainUntil(monitor, [&](const Seen& s) {
                     return !s.value.empty() && s.value[0] == written;
                 }))
                check(s);
        }
        EXPECT_EQ(previous, written) << "the last write never arrived";
        EXPECT_EQ(int64(seen + merged), written - 1000);
        if (c.burst > c.queueSize) {
            EXPECT_GT(merged, 0u) << "the case never merged";
        }
        get->destroy();
        monitor->destroy();
    }
}

// A client of the server's port that speaks the wire directly, with blocking reads that give
// up at a deadline: it keeps count of every frame it gets, by command, and of the monitor
// updates and their bytes by operation.
class WireClient {
public:
    explicit WireClient(unsigned short port) : assembler(std::size_t(1) << 30) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        EXPECT_TRUE(connected);
    }
    ~WireClient() {
        if (fd >= 0) ::close(fd);
    }
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    void send(const wire::OutFrame& frame) {
        frame.forEachPiece([&](const void* p, std::size_t n) {
            const auto* b = static_cast<const char*>(p);
            while (n > 0) {
                const ssize_t k = ::send(fd, b, n, MSG_NOSIGNAL);
                ASSERT_GT(k, 0);
                b += k;
                n -= std::size_t(k);
            }
        });
    }
    // The next frame of `command`, counting every frame before it; none at the deadline.
    std::optional<wire::Frame> await(std::uint16_t command, Millis timeout = Millis(10000)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            while (assembler.hasFrame()) {
                wire::Frame f = assembler.takeFrame();
                ++frames[f.command];
                if (f.command == wire::cmdMonitorUpdate) {
                    const std::uint32_t op = f.reader().peekU32();
                    ++updates[op];
                    updateBytes[op] += wire::headerSize + f.size;
                }
                if (f.command == command) return f;
            }
            const auto left =
                std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) continue;
            auto space = assembler.prepare();
            const ssize_t n = ::recv(fd, space.first, space.second, 0);
            if (n <= 0 || !assembler.commit(std::size_t(n))) return std::nullopt;
        }
    }
    Status status(std::uint16_t command) {
        auto f = await(command);
        if (!f) return Status::error("no answer");
        wire::Reader r = f->reader();
        r.u32();
        return r.status();
    }
    // Returns once the server has answered a get on `getOp`: what it sent before is here.
    void sync(std::uint32_t getOp) {
        send(wire::encode(wire::Get{getOp, ++seq}));
        ASSERT_TRUE(await(wire::cmdGetDone));
    }

    std::map<std::uint16_t, std::size_t> frames;
    std::map<std::uint32_t, std::size_t> updates, updateBytes;

private:
    int fd = -1;
    bool connected = false;
    wire::FrameAssembler assembler;
    std::uint32_t seq = 0;
};

wire::OutFrame createOpFrame(wire::Command command, std::uint32_t channelId, std::uint32_t opId,
                             const std::string& text) {
    return command == wire::cmdCreateGet
               ? wire::encode(wire::CreateGet{channelId, opId, request(text)})
               : wire::encode(wire::CreateMonitor{channelId, opId, request(text)});
}

// Against a client that grants little: the server starts no update once the window's count
// or bytes are in flight (so a lone update larger than the whole window still goes), tells
// the client the window it keeps, and sends exactly as many more as a grant hands back.
TEST_F(Tcp, TheServerKeepsToTheWindowTheClientGrants) {
    TestRecord rec = TestRecord::longArray("window");
    rec.writeCounting(100, 1);
    WireClient c(served.port);
    c.send(wire::encode(wire::CreateChannel{1, rec.name()}));
    ASSERT_TRUE(c.status(wire::cmdChannelResult).isOK());
    c.send(createOpFrame(wire::cmdCreateGet, 1, 2, "field(value)"));
    ASSERT_TRUE(c.status(wire::cmdOpConnect).isOK());
    // The size of one update of this record, from a monitor with room for one.
    c.send(createOpFrame(wire::cmdCreateMonitor, 1, 3, "record[queueSize=2]field(value)"));
    ASSERT_TRUE(c.status(wire::cmdOpConnect).isOK());
    c.send(wire::encode(wire::MonitorStart{3, 1, ~std::uint64_t(0)}));
    ASSERT_TRUE(c.await(wire::cmdMonitorUpdate));
    const std::uint64_t size = c.updateBytes[3];
    ASSERT_GT(size, 800u);

    const std::uint64_t unbounded = ~std::uint64_t(0);
    struct Case {
        std::uint32_t count;
        std::uint64_t bytes;
        std::uint32_t keptCount;  // what monitorWindow says
        std::size_t inFlight;     // updates that come before a grant
    } cases[] = {
        {3, unbounded, 3, 3},
        {1000, 2 * size + size / 2, 1000, 3},  // the third starts below the bytes, and ends past
        {1000, 3 * size, 1000, 3},             // merged updates carry overrun bits: a little larger
        {1000, 1, 1000, 1},                    // one update larger than the window goes alone
        {0, unbounded, 0, 0},
        {5000, 4 * size, 1024, 4},  // the count cut to maxMonitorCredit; bytes bind first
    };
    std::uint32_t op = 10;
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << "window " << k.count << " updates, " << k.bytes
                                          << " bytes, update " << size << " bytes");
        ++op;
        c.send(createOpFrame(wire::cmdCreateMonitor, 1, op, "record[queueSize=2]field(value)"));
        ASSERT_TRUE(c.status(wire::cmdOpConnect).isOK());
        c.send(wire::encode(wire::MonitorStart{op, k.count, k.bytes}));
        auto window = c.await(wire::cmdMonitorWindow);
        ASSERT_TRUE(window);
        wire::Reader r = window->reader();
        const auto kept = wire::decode<wire::MonitorWindow>(r);
        EXPECT_EQ(kept.opId, op);
        EXPECT_EQ(kept.count, k.keptCount);
        EXPECT_EQ(kept.bytes, k.bytes);
        // More writes than the window holds, each handled by the server before the next
        // (the get answered after it): once the window is full they merge in its queue.
        auto writes = [&](int64 first) {
            for (int i = 0; i < 8; ++i) {
                rec.writeCounting(100, first + i);
                c.sync(2);
            }
        };
        writes(100);
        EXPECT_EQ(c.updates[op], k.inFlight) << c.updateBytes[op] << " bytes";
        // A grant of one hands back one update (and its bytes): one more goes.
        c.send(wire::encode(wire::MonitorGrant{op, 1}));
        writes(200);
        EXPECT_EQ(c.updates[op], k.inFlight + (k.inFlight > 0 ? 1 : 0));
        c.send(wire::encode(wire::DestroyOp{op}));
    }
}

// A relay on 127.0.0.1 between the "tcp" client and the server that holds every chunk it
// reads for `hold` before it passes it on, so a round trip takes at least twice that. It reads
// the frame headers going by: updates going to the client, and the updates the client's
// grants hand back, so it knows how many were in flight across it, and the most at once.
class DelayedRelay {
public:
    DelayedRelay(unsigned short target, Millis hold) : target(target), hold(hold) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopbackAddress(0);
        socklen_t length = sizeof a;
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener, 4), 0);
        EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
        port = ntohs(a.sin_port);
        acceptor = std::thread([this] { acceptOne(); });
    }
    ~DelayedRelay() {
        stopping = true;
        ::shutdown(listener, SHUT_RDWR);
        for (int fd : {client, server})
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        acceptor.join();
        for (std::thread& t : pumps) t.join();
        for (int fd : {listener, client, server})
            if (fd >= 0) ::close(fd);
    }
    DelayedRelay(const DelayedRelay&) = delete;
    DelayedRelay& operator=(const DelayedRelay&) = delete;

    unsigned short port = 0;
    std::atomic<std::size_t> updates{0}, granted{0}, mostInFlight{0};

private:
    void acceptOne() {
        pollfd p{listener, POLLIN, 0};
        while (!stopping && ::poll(&p, 1, 50) == 0) {
        }
        if (stopping) return;
        client = ::accept(listener, nullptr, nullptr);
        server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopbackAddress(target);
        if (client < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        pumps.emplace_back([this] { pass(client, server, false); });
        pumps.emplace_back([this] { pass(server, client, true); });
    }
    // Walks the frames of one direction: counts updates going down and what grants hand back
    // going up. Only a grant's payload is kept; everything else is skipped by its length.
    struct Walker {
        std::vector<std::uint8_t> header, payload;
        std::uint16_t command = 0;
        std::uint64_t skip = 0;
    };
    void observe(Walker& w, const std::uint8_t* p, std::size_t n, bool down) {
        while (n > 0) {
            if (w.skip > 0) {
                const std::size_t k = std::size_t(std::min<std::uint64_t>(w.skip, n));
                if (w.command == wire::cmdMonitorGrant) w.payload.insert(w.payload.end(), p, p + k);
                p += k;
                n -= k;
                if ((w.skip -= k) == 0) frameDone(w, down);
                continue;
            }
            const std::size_t k = std::min(n, wire::headerSize - w.header.size());
            w.header.insert(w.header.end(), p, p + k);
            p += k;
            n -= k;
            if (w.header.size() < wire::headerSize) continue;
            std::memcpy(&w.command, &w.header[6], 2);
            std::memcpy(&w.skip, &w.header[8], 8);
            w.header.clear();
            w.payload.clear();
            if (w.skip == 0) frameDone(w, down);
        }
    }
    void frameDone(Walker& w, bool down) {
        if (down && w.command == wire::cmdMonitorUpdate) {
            const std::size_t inFlight = ++updates - granted.load();
            std::size_t most = mostInFlight.load();
            while (inFlight > most && !mostInFlight.compare_exchange_weak(most, inFlight)) {
            }
        } else if (!down && w.command == wire::cmdMonitorGrant && w.payload.size() == 8) {
            std::uint32_t count;
            std::memcpy(&count, &w.payload[4], 4);
            granted += count;
        }
    }
    // One direction: each chunk read is held until `hold` after it arrived.
    void pass(int from, int to, bool down) {
        Walker walker;
        std::vector<std::uint8_t> buffer(std::size_t(1) << 16);
        while (!stopping) {
            const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            const auto due = std::chrono::steady_clock::now() + hold;
            observe(walker, buffer.data(), std::size_t(n), down);
            std::this_thread::sleep_until(due);
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t k =
                    ::send(to, buffer.data() + sent, std::size_t(n - sent), MSG_NOSIGNAL);
                if (k <= 0) return;
                sent += k;
            }
        }
        ::shutdown(to, SHUT_WR);
    }

    const unsigned short target;
    const Millis hold;
    int listener = -1, client = -1, server = -1;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::vector<std::thread> pumps;
};

// Across a link with a round trip of at least 2 ms, a monitor with a queue of two has far more
// than two updates on their way at once: the window, not the queue, bounds what is in flight.
TEST_F(Tcp, MoreThanAQueueOfUpdatesTravelsPerRoundTripOverADelayedLink) {
    TestRecord rec = TestRecord::longArray("delayed");
    rec.writeCounting(10, 0);
    DelayedRelay relay(served.port, Millis(1));
    ServedProcess::point(relay.port);
    ChannelFixture f("tcp", rec.name());
    ASSERT_TRUE(f.recorder->waitCreated().isOK());
    auto monitorRecorder = std::make_shared<CallbackRecorder>();
    const std::size_t queueSize = 2;
    auto monitor =
        f.channel->createMonitor(monitorRecorder, request("record[queueSize=2]field(value)"));
    ASSERT_TRUE(monitorRecorder->waitConnect().isOK());
    ASSERT_TRUE(monitor->start().isOK());
    // A writer as fast as the test thread can write, bounded in passes and in time; the
    // monitor's user polls all the while.
    int64 written = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (relay.mostInFlight.load() <= 8 * queueSize && written < 200000 &&
           std::chrono::steady_clock::now() < deadline) {
        rec.writeCounting(10, ++written);
        if (written % 64 == 0) drain(monitor);
    }
    EXPECT_GT(relay.mostInFlight.load(), 8 * queueSize)
        << relay.updates.load() << " updates, " << relay.granted.load() << " granted back";
    // And the updates are whole and come through to the end.
    const int64 last = written + 1;
    rec.writeCounting(10, last);
    auto seen =
        drainUntil(monitor, [&](const Seen& s) { return !s.value.empty() && s.value[0] == last; });
    ASSERT_FALSE(seen.empty());
    for (const Seen& s : seen) {
        if (!s.value.empty()) {
            EXPECT_EQ(s.value[9], s.value[0] + 9);
        }
    }
    monitor->destroy();
}

}  // namespace
}  // namespace quarn::test
