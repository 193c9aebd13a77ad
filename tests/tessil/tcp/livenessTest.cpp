// Liveness of "tcp" connections, with short heartbeat settings: a peer gone silent is dropped by
// the server with all it held; a way cut between client and server is noticed and said at both
// ends, the client's channels go DISCONNECTED and come back CONNECTED once the way mends; a
// connection busy with data carries no heartbeats and is never closed for want of them.
//
// The way between client and server is a relay in the test (a stand-in for the network) that
// can be cut, as a partition would (nothing passes, new connections are refused), and that
// counts the frames it passes by direction and command.
#include <array>
#include <atomic>
#include <list>
#include <map>
#include <thread>

#include "connection.h"
#include "rawPeer.h"
#include "servedChannels.h"
#include "wire.h"

namespace quarn::test {
namespace {

namespace wire = quarn::tessil::wire;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Liveness settings for both ends: short, so that the tests take a second or two.
struct Liveness {
    double interval, timeout;
};

ChannelServerConfig serverWith(Liveness l) {
    ChannelServerConfig c;
    c.port = 0;
    c.heartbeatInterval = l.interval;
    c.heartbeatTimeout = l.timeout;
    return c;
}

void pointClientAt(unsigned short port, Liveness l) {
    TcpClientConfig c;
    c.servers = {"127.0.0.1:" + std::to_string(port)};
    c.connectTimeout = 1.0;
    c.requestTimeout = 2.0;
    c.heartbeatInterval = l.interval;
    c.heartbeatTimeout = l.timeout;
    c.reconnectTimeout = 0.3;
    c.reconnectMaxDelay = 0.1;
    setTcpClientConfig(c);
}

int listenOn(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in a = loopbackAddress(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

unsigned short portOf(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// Counts the frames of one byte stream by command.
class FrameCounter {
public:
    void feed(const std::uint8_t* data, std::size_t n) {
        while (n > 0) {
            auto space = assembler.prepare();
            const std::size_t k = std::min(n, space.second);
            std::memcpy(space.first, data, k);
            data += k;
            n -= k;
            EXPECT_TRUE(assembler.commit(k)) << assembler.error();
            while (assembler.hasFrame()) ++counts[assembler.takeFrame().command];
        }
    }
    std::size_t count(std::uint16_t command) const {
        auto it = counts.find(command);
        return it == counts.end() ? 0 : it->second;
    }

private:
    wire::FrameAssembler assembler{std::size_t(1) << 31};
    std::map<std::uint16_t, std::size_t> counts;
};

// Relays connections on 127.0.0.1 to a server port, on a thread of its own. cut() stops every
// byte both ways and refuses new connections (its port stops listening); mend() lets them pass
// again. Thread-safe.
class Relay {
public:
    enum Direction { toServer = 0, toClient = 1 };

    explicit Relay(unsigned short serverPort) : serverPort(serverPort) {
        listener = listenOn(0);
        EXPECT_GE(listener, 0);
        port = portOf(listener);
        thread = std::thread([this] { run(); });
    }
    ~Relay() {
        stop = true;
        thread.join();
        for (Pair& p : pairs)
            for (int fd : p.fd) ::close(fd);
        if (listener >= 0) ::close(listener);
    }

    void cut() { wantCut = true; }
    void mend() { wantCut = false; }
    // Frames of `command` passed in `direction`, all connections.
    std::size_t frames(Direction direction, std::uint16_t command) {
        const auto d = static_cast<std::size_t>(direction);
        std::lock_guard<std::mutex> g(mutex);
        std::size_t n = 0;
        for (const Pair& p : pairs) n += p.counter[d].count(command);
        return n + closedCounts[d][command];
    }
    std::size_t connections() {
        std::lock_guard<std::mutex> g(mutex);
        return accepted;
    }

    unsigned short port = 0;

private:
    // One relayed connection: fd[toServer] is the client's side (read from it, to the
    // server), fd[toClient] the server's; out[d] holds bytes read for direction d not yet
    // written.
    struct Pair {
        std::array<int, 2> fd{-1, -1};
        std::array<std::vector<std::uint8_t>, 2> out;
        std::array<FrameCounter, 2> counter;
        bool done = false;
    };

    void run() {
        while (!stop) {
            applyCut();
            std::vector<pollfd> polls;
            if (listener >= 0) polls.push_back({listener, POLLIN, 0});
            if (!cutNow) {
                for (Pair& p : pairs)
                    for (std::size_t d = 0; d < 2; ++d) {
                        auto events = static_cast<short>(p.out[d].size() < (1u << 20) ? POLLIN : 0);
                        if (!p.out[1 - d].empty()) events |= POLLOUT;
                        polls.push_back({p.fd[d], events, 0});
                    }
            }
            ::poll(polls.data(), polls.size(), 5);
            if (listener >= 0) acceptOne();
            if (cutNow) continue;
            for (Pair& p : pairs) pass(p);
            std::lock_guard<std::mutex> g(mutex);
            for (auto it = pairs.begin(); it != pairs.end();) {
                if (!it->done) {
                    ++it;
                    continue;
                }
                for (std::size_t d = 0; d < 2; ++d) {
                    for (std::uint16_t c :
                         {wire::cmdHeartbeat, wire::cmdMonitorUpdate, wire::cmdMonitorGrant})
                        closedCounts[d][c] += it->counter[d].count(c);
                    ::close(it->fd[d]);
                }
                it = pairs.erase(it);
            }
        }
    }

    void applyCut() {
        const bool want = wantCut;
        if (want == cutNow) return;
        cutNow = want;
        if (cutNow) {
            ::close(listener);
            listener = -1;
        } else {
            listener = listenOn(port);
            EXPECT_GE(listener, 0) << "the relay's port was taken while it was cut";
        }
    }

    void acceptOne() {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) return;
        const int server = connectLoopback(serverPort, Millis(5000));
        if (server < 0) {
            ::close(client);
            return;
        }
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> g(mutex);
        pairs.emplace_back();
        pairs.back().fd = {client, server};
        ++accepted;
    }

    // Reads what each side has and writes what the other can take; an end or error on either
    // side ends the pair.
    void pass(Pair& p) {
        std::uint8_t buf[65536];
        for (std::size_t d = 0; d < 2 && !p.done; ++d) {
            if (p.out[d].size() < (1u << 20)) {
                const ssize_t n = ::recv(p.fd[d], buf, sizeof buf, 0);
                if (n > 0) {
                    p.out[d].insert(p.out[d].end(), buf, buf + n);
                    std::lock_guard<std::mutex> g(mutex);
                    p.counter[d].feed(buf, static_cast<std::size_t>(n));
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    p.done = true;
                }
            }
            if (!p.out[d].empty() && !p.done) {
                const ssize_t n =
                    ::send(p.fd[1 - d], p.out[d].data(), p.out[d].size(), MSG_NOSIGNAL);
                if (n > 0)
                    p.out[d].erase(p.out[d].begin(), p.out[d].begin() + n);
                else if (n < 0 && errno != EAGAIN && errno != EINTR)
                    p.done = true;
            }
        }
    }

    const unsigned short serverPort;
    std::atomic<bool> stop{false}, wantCut{false};
    std::thread thread;
    // The relay's thread only:
    int listener = -1;
    bool cutNow = false;
    // Changed by the relay's thread under `mutex`, read by others under it.
    std::mutex mutex;
    std::list<Pair> pairs;
    std::array<std::map<std::uint16_t, std::size_t>, 2> closedCounts;
    std::size_t accepted = 0;
};

// Sets up a monitor on the record like a client that then goes quiet: a channel, a monitor
// started with `credit`.
void subscribe(RawPeer& peer, const std::string& record, std::uint32_t credit) {
    EXPECT_TRUE(peer.send(wire::encode(wire::CreateChannel{1, record})));
    EXPECT_TRUE(peer.send(
        wire::encode(wire::CreateMonitor{1, 2, request("record[queueSize=2]field(value)")})));
    EXPECT_TRUE(peer.send(wire::encode(wire::MonitorStart{2, credit})));
}

// A server, and a "tcp" client whose way to it is a relay, both with the same liveness settings;
// the client has asked for a channel to a fresh array record, and may ask it for a monitor.
// Everything said on std::cerr from the start is in `lines`.
struct Relayed {
    Relayed(Liveness live, const std::string& record)
        : served(serverWith(live)), relay(served.port), rec(TestRecord::longArray(record)) {
        pointClientAt(relay.port, live);
        channel =
            getChannelProviderRegistry()->getProvider("tcp")->createChannel(rec.name(), recorder);
    }
    // Waits for the channel, then asks it for a monitor of `monitorRequest`.
    void createMonitor(const std::string& monitorRequest) {
        ASSERT_TRUE(recorder->waitCreated().isOK());
        monitor = channel->createMonitor(recorder, request(monitorRequest));
    }

    CoutCapture lines{std::cerr};
    ServedProcess served;
    Relay relay;
    TestRecord rec;
    CallbackRecorderPtr recorder = std::make_shared<CallbackRecorder>();
    ChannelPtr channel;
    MonitorPtr monitor;
};

std::size_t linesWith(const std::vector<std::string>& lines, const std::string& a,
                      const std::string& b) {
    std::size_t n = 0;
    for (const std::string& l : lines)
        n += l.find(a) != std::string::npos && l.find(b) != std::string::npos;
    return n;
}

// The server drops a client that has gone silent (its process stopped, its host cut off) within
// its heartbeat time-out, with everything the client made it hold; a client that only sends
// heartbeats, and hears the server's, stays.
TEST(Liveness, ASilentPeerIsDroppedWithItsMonitorsAndAHeartbeatingOneStays) {
    // A time-out long enough for the set-up below (64 large updates written while both peers
    // say nothing yet) on a loaded machine.
    const Liveness live{0.25, 2.0};
    CoutCapture lines(std::cerr);
    ServedProcess served(serverWith(live));
    TestRecord rec = TestRecord::longArray("silent");
    RawPeer silent(served.port);
    RawPeer talking(served.port);
    ASSERT_TRUE(silent.isConnected()) << silent.whyNotConnected();
    ASSERT_TRUE(talking.isConnected()) << talking.whyNotConnected();
    subscribe(silent, rec.name(), 64);
    EXPECT_TRUE(talking.send(wire::encode(wire::CreateChannel{1, rec.name()})));
    ASSERT_TRUE(waitUntil([&] {
        return served.server->numberOperations() == 1 && served.server->numberChannels() == 2;
    }));
    // Updates the silent peer never reads: more than its socket takes, so that the server
    // holds the rest (and then has nothing to send it heartbeats with).
    for (int i = 0; i < 64; ++i) rec.writeCounting(std::size_t(1) << 17, i);
    // The peak: the silent peer may already be dropped, its queue freed, when this looks.
    ASSERT_TRUE(waitUntil([&] { return served.server->peakQueuedBytes() > 0; }));

    // Hearing the server's heartbeats and answering with its own, the talking peer spans more
    // than twice the server's time-out.
    const std::size_t span = static_cast<std::size_t>(2 * live.timeout / live.interval) + 2;
    while (talking.count(wire::cmdHeartbeat) < span) {
        ASSERT_TRUE(talking.readArrived(Millis(50)))
            << "the server closed a peer that sends heartbeats";
        EXPECT_TRUE(talking.send(wire::encode(wire::Heartbeat{})));
    }
    EXPECT_TRUE(waitUntil([&] { return served.server->numberConnections() == 1; }));
    EXPECT_EQ(served.server->numberOperations(), 0u);
    EXPECT_EQ(served.server->numberChannels(), 1u);  // the talking peer's
    // The silent peer's queue is gone; a heartbeat to the talking peer may be on its way out
    // for a moment.
    EXPECT_TRUE(waitUntil([&] { return served.server->queuedBytes() == 0; }));
    EXPECT_TRUE(waitUntil([&] { return rec.get()->getNumberClients() == 1; }));
    EXPECT_TRUE(lines.waitForCount("channelServer: closing connection from 127.0.0.1:", 1));
    EXPECT_EQ(linesWith(lines.lines(), "channelServer: closing connection from",
                        "nothing heard for 2 s (heartbeatTimeout)"),
              1u);
    EXPECT_TRUE(talking.readArrived(Millis(0)));
}

// A large frame trickling in below the receive low-water mark wakes no read, but its bytes
// waiting in the socket count as heard: the sender is not dropped. Once they stop growing, it
// is.
TEST(Liveness, BytesWaitingUnderTheLowWaterMarkCountAsHeard) {
    const Liveness live{0.1, 0.3};
    CoutCapture lines(std::cerr);
    ServedProcess served(serverWith(live));
    RawPeer peer(served.port);
    ASSERT_TRUE(peer.isConnected()) << peer.whyNotConnected();
    wire::Writer header(wire::cmdPut);
    std::vector<std::uint8_t> claim(std::size_t(1) << 20);
    header.raw(claim.data(), claim.size());
    wire::OutFrame put = header.finish();  // only its header and a trickle of its payload go
    wire::OutFrame head;
    head.bytes.assign(put.bytes.begin(), put.bytes.begin() + wire::headerSize);
    EXPECT_TRUE(peer.send(head));
    wire::OutFrame drop;
    drop.bytes.assign(512, 0);
    const auto begin = Clock::now();
    while (Clock::now() - begin < std::chrono::duration<double>(4 * live.timeout)) {
        EXPECT_TRUE(peer.send(drop));
        ASSERT_TRUE(peer.readArrived(Millis(20)));
    }
    EXPECT_EQ(served.server->numberConnections(), 1u);
    EXPECT_EQ(lines.countContaining("heartbeatTimeout"), 0u);
    EXPECT_TRUE(waitUntil([&] { return served.server->numberConnections() == 0; }));
    EXPECT_TRUE(lines.waitFor([](const std::vector<std::string>& all) {
        return linesWith(all, "channelServer: closing connection from",
                         "nothing heard for 0.3 s (heartbeatTimeout)") == 1;
    }));
}

// A cut between client and server is noticed at both ends within the time-out and said once at
// each; the server frees what the client held, the client's channel goes DISCONNECTED. Once the
// way mends the client connects again, says so, the channel goes CONNECTED and the started
// monitor and a get work again.
TEST(Liveness, ACutIsReportedAtBothEndsAndDataFlowsAgainOnceItMends) {
    const Liveness live{0.1, 0.5};
    Relayed t(live, "cut");
    ASSERT_NO_FATAL_FAILURE(t.createMonitor("record[queueSize=2]field(value)"));
    ChannelGetPtr get = t.channel->createChannelGet(t.recorder, request("field(value)"));
    ASSERT_TRUE(t.recorder->waitFor([&] { return t.recorder->connects.size() == 2; }));
    ASSERT_TRUE(t.monitor->start().isOK());
    auto expectUpdate = [&](int64 marker) {
        t.rec.writeCounting(4, marker);
        auto seen = drainUntil(
            t.monitor, [&](const Seen& s) { return !s.value.empty() && s.value[0] == marker; });
        EXPECT_FALSE(seen.empty());
    };
    expectUpdate(10);
    ASSERT_EQ(t.served.server->numberConnections(), 1u);

    t.relay.cut();
    ASSERT_TRUE(t.recorder->waitFor([&] { return !t.recorder->states.empty(); }));
    EXPECT_EQ(t.recorder->states[0], Channel::DISCONNECTED);
    EXPECT_TRUE(waitUntil([&] { return t.served.server->numberConnections() == 0; }));
    EXPECT_EQ(t.served.server->numberOperations(), 0u);
    EXPECT_EQ(t.served.server->numberChannels(), 0u);
    EXPECT_TRUE(waitUntil([&] { return t.rec.get()->getNumberClients() == 0; }));
    const std::string relayed = "127.0.0.1:" + std::to_string(t.relay.port);
    const std::string why = "nothing heard for 0.5 s (heartbeatTimeout)";
    EXPECT_TRUE(t.lines.waitFor([&](const std::vector<std::string>& all) {
        return linesWith(all, "channelServer: closing connection from", why) == 1;
    }));
    EXPECT_EQ(linesWith(t.lines.lines(), "tcp provider: closing connection to " + relayed, why),
              1u);
    t.rec.writeCounting(4, 20);  // while cut off

    t.relay.mend();
    ASSERT_TRUE(t.recorder->waitFor([&] { return t.recorder->states.size() >= 2; }));
    EXPECT_EQ(t.recorder->states[1], Channel::CONNECTED);
    EXPECT_EQ(t.lines.countStartingWith("tcp provider: connected to " + relayed + " again after "),
              1u);
    expectUpdate(30);
    get->get();
    auto answer = t.recorder->waitGet(0);
    EXPECT_TRUE(answer.status.isOK()) << answer.status.getMessage();
    EXPECT_EQ(answer.value, (std::vector<int64>{30, 31, 32, 33}));
    EXPECT_EQ(t.served.server->numberConnections(), 1u);
    // One line for each event at each end, no more.
    EXPECT_EQ(linesWith(t.lines.lines(), "channelServer: closing connection from", why), 1u);
    EXPECT_EQ(linesWith(t.lines.lines(), "tcp provider: closing connection to " + relayed, why),
              1u);
    EXPECT_EQ(t.recorder->states.size(), 2u);
    get->destroy();
    t.monitor->destroy();
    t.channel->destroy();
}

// Updates flowing to a monitor keep the client hearing from the server: no heartbeat goes that
// way and the connection stays, across several time-outs. Once the updates stop, heartbeats keep
// the idle connection alive both ways.
TEST(Liveness, ABusyConnectionCarriesNoHeartbeatsAndAnIdleOneStaysOnThem) {
    const Liveness live{0.2, 0.6};
    Relayed t(live, "busy");
    ASSERT_NO_FATAL_FAILURE(t.createMonitor("record[queueSize=4]field(value)"));
    ASSERT_TRUE(t.recorder->waitConnect().isOK());
    ASSERT_TRUE(t.monitor->start().isOK());
    drainUntil(t.monitor, [](const Seen&) { return true; });

    // Updates flow to the client all the time: a write, and the elements released as they
    // come. The other way carries a grant only per half of the monitor's window, which on a slow
    // machine may take longer than the heartbeat interval: that direction may carry heartbeats,
    // at most one an interval.
    const std::size_t toClientBefore = t.relay.frames(Relay::toClient, wire::cmdHeartbeat);
    const std::size_t toServerBefore = t.relay.frames(Relay::toServer, wire::cmdHeartbeat);
    const auto busyFor = std::chrono::duration<double>(3 * live.timeout);
    const auto begin = Clock::now();
    std::size_t updates = 0;
    for (int64 i = 0; Clock::now() - begin < busyFor; ++i) {
        t.rec.writeCounting(4, i);
        updates += drain(t.monitor).size();
    }
    EXPECT_GT(updates, 0u);
    EXPECT_GT(t.relay.frames(Relay::toServer, wire::cmdMonitorGrant), 0u);
    const double busySeconds = std::chrono::duration<double>(Clock::now() - begin).count();
    EXPECT_EQ(t.relay.frames(Relay::toClient, wire::cmdHeartbeat), toClientBefore)
        << "heartbeats sent while data flowed";
    EXPECT_LE(t.relay.frames(Relay::toServer, wire::cmdHeartbeat) - toServerBefore,
              static_cast<std::size_t>(busySeconds / live.interval) + 1);

    const std::size_t toServer = t.relay.frames(Relay::toServer, wire::cmdHeartbeat);
    const std::size_t toClient = t.relay.frames(Relay::toClient, wire::cmdHeartbeat);
    const std::size_t span = static_cast<std::size_t>(2 * live.timeout / live.interval);
    EXPECT_TRUE(waitUntil([&] {
        return t.relay.frames(Relay::toServer, wire::cmdHeartbeat) >= toServer + span &&
               t.relay.frames(Relay::toClient, wire::cmdHeartbeat) >= toClient + span;
    }));
    EXPECT_EQ(t.relay.connections(), 1u);
    EXPECT_EQ(t.served.server->numberConnections(), 1u);
    EXPECT_TRUE(t.recorder->states.empty());
    EXPECT_EQ(t.lines.countContaining("heartbeatTimeout"), 0u);
    EXPECT_EQ(t.lines.countContaining("lost"), 0u);
    t.monitor->destroy();
    t.channel->destroy();
}

TEST(Liveness, SettingsThatCannotWorkAreRefused) {
    struct Case {
        const char* what;
        double interval, timeout;
    } cases[] = {
        {"time-out equal to the interval", 1.0, 1.0},
        {"time-out below the interval", 2.0, 1.0},
        {"no interval", 0.0, 4.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TcpClientConfig config;
        config.heartbeatInterval = c.interval;
        config.heartbeatTimeout = c.timeout;
        EXPECT_THROW(setTcpClientConfig(config), std::invalid_argument);
    }
    ChannelServerConfig server;
    setServerLimit(server, "heartbeatInterval", "0.25");
    setServerLimit(server, "heartbeatTimeout", "2");
    EXPECT_EQ(server.heartbeatInterval, 0.25);
    EXPECT_EQ(server.heartbeatTimeout, 2.0);
    EXPECT_THROW(setServerLimit(server, "heartbeatTimeout", "0"), std::invalid_argument);
}

}  // namespace
}  // namespace quarn::test
