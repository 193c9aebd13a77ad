// Faults: a server that goes away and comes back, a client that vanishes, and bad bytes sent
// to the server port, which cost only the connection that sent them.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "connection.h"
#include "rawHeader.h"
#include "servedChannels.h"
#include "wire.h"

namespace quarn::test {
namespace {

namespace wire = quarn::tessil::wire;
using asio::ip::tcp;

// A raw connection to the server port, with reads that give up at a deadline.
class RawClient {
public:
    explicit RawClient(unsigned short port) : socket(io) {
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        socket.non_blocking(true);
    }
    void send(const std::vector<std::uint8_t>& bytes) { asio::write(socket, asio::buffer(bytes)); }
    void send(const wire::OutFrame& f) {
        f.forEachPiece(
            [&](const void* p, std::size_t n) { asio::write(socket, asio::buffer(p, n)); });
    }
    void shutdownSend() { socket.shutdown(tcp::socket::shutdown_send); }
    // True when the server closed the connection before the deadline (whatever it sent first).
    bool closedByServer(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return readUntil(timeout, [] { return false; });
    }
    // Reads until `enough` bytes arrived; false on close or deadline.
    bool receive(std::size_t enough, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return !readUntil(timeout, [&] { return received >= enough; }) && received >= enough;
    }
    void close() { socket.close(); }

private:
    template <typename Done>
    bool readUntil(std::chrono::milliseconds timeout, Done done) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::uint8_t buf[4096];
        while (std::chrono::steady_clock::now() < deadline && !done()) {
            asio::error_code ec;
            std::size_t n = socket.read_some(asio::buffer(buf), ec);
            if (ec == asio::error::would_block) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (ec) return true;
            received += n;
        }
        return false;
    }
    asio::io_context io;
    tcp::socket socket;
    std::size_t received = 0;
};

wire::OutFrame createChannelFrame(std::uint32_t id, const std::string& name) {
    wire::Writer w(wire::cmdCreateChannel);
    w.u32(id);
    w.string(name);
    return w.finish();
}

wire::OutFrame createMonitorFrame(std::uint32_t channelId, std::uint32_t opId) {
    wire::Writer w(wire::cmdCreateMonitor);
    w.u32(channelId);
    w.u32(opId);
    wire::writeRequest(w, request("record[queueSize=2]field(value)"));
    return w.finish();
}

// A "tcp" monitor that must keep receiving updates while other connections misbehave.
struct Watcher {
    CallbackRecorderPtr recorder = std::make_shared<CallbackRecorder>();
    ChannelPtr channel;
    MonitorPtr monitor;
    explicit Watcher(const std::string& name) {
        channel = getChannelProviderRegistry()->getProvider("tcp")->createChannel(name, recorder);
        EXPECT_TRUE(recorder->waitCreated().isOK());
        monitor = channel->createMonitor(recorder, request("record[queueSize=2]field(value)"));
        EXPECT_TRUE(recorder->waitConnect().isOK());
        EXPECT_TRUE(monitor->start().isOK());
        drainUntil(monitor, [](const Seen&) { return true; });
    }
    ~Watcher() {
        monitor->destroy();
        channel->destroy();
    }
    // Writes a new value and waits for it.
    void expectUpdate(TestRecord& rec, int64 marker) {
        rec.writeCounting(4, marker);
        auto seen = drainUntil(
            monitor, [&](const Seen& s) { return !s.value.empty() && s.value[0] == marker; });
        EXPECT_FALSE(seen.empty());
    }
};

TEST(TcpFaults, ServerStoppedAndStartedAgainOnTheSamePort) {
    TestRecord rec = TestRecord::longArray("restart");
    auto served = std::make_unique<ServedProcess>();
    const unsigned short port = served->port;
    ServedProcess::point(port, 1.0);
    Watcher w(rec.name());
    auto get = w.channel->createChannelGet(w.recorder, request("field(value)"));
    ASSERT_TRUE(w.recorder->waitFor([&] { return w.recorder->connects.size() == 2; }));
    w.expectUpdate(rec, 10);

    served.reset();
    ASSERT_TRUE(w.recorder->waitFor([&] { return !w.recorder->states.empty(); }));
    EXPECT_EQ(w.recorder->states[0], Channel::DISCONNECTED);
    EXPECT_FALSE(w.channel->isConnected());

    get->get();  // nobody comes back within the request time-out
    auto lost = w.recorder->waitGet(0);
    EXPECT_FALSE(lost.status.isOK());
    EXPECT_NE(lost.status.getMessage().find("timed out"), std::string::npos)
        << lost.status.getMessage();

    get->get();  // this one waits for the server to come back
    ChannelServerConfig again;
    again.port = port;
    Status error;
    auto restarted = ChannelServer::create(again, &error);
    ASSERT_TRUE(restarted) << error.getMessage();
    auto late = w.recorder->waitGet(1);
    EXPECT_TRUE(late.status.isOK()) << late.status.getMessage();
    EXPECT_EQ(late.value, (std::vector<int64>{10, 11, 12, 13}));
    ASSERT_TRUE(w.recorder->waitFor([&] { return w.recorder->states.size() >= 2; }));
    EXPECT_EQ(w.recorder->states[1], Channel::CONNECTED);
    w.expectUpdate(rec, 20);  // the started monitor was started again
    get->destroy();
    restarted->destroy();
}

TEST(TcpFaults, AClientThatVanishesLeavesNothingOnTheServer) {
    ServedProcess served;
    TestRecord rec = TestRecord::longArray("gone");
    EXPECT_EQ(served.server->numberConnections(), 0u);
    {
        RawClient raw(served.port);
        raw.send(createChannelFrame(1, rec.name()));
        raw.send(createMonitorFrame(1, 2));
        wire::Writer start(wire::cmdMonitorStart);
        start.u32(2);
        start.u32(2);
        start.u64(std::uint64_t(1) << 20);
        raw.send(start.finish());
        ASSERT_TRUE(waitUntil([&] { return served.server->numberOperations() == 1; }));
        EXPECT_EQ(served.server->numberChannels(), 1u);
        EXPECT_EQ(served.server->numberConnections(), 1u);
        EXPECT_EQ(rec.get()->getNumberClients(), 1u);
        raw.close();  // no goodbye, as when the process dies
    }
    EXPECT_TRUE(waitUntil([&] { return served.server->numberConnections() == 0; }));
    EXPECT_EQ(served.server->numberChannels(), 0u);
    EXPECT_EQ(served.server->numberOperations(), 0u);
    EXPECT_TRUE(waitUntil([&] { return rec.get()->getNumberClients() == 0; }));
}

// Out of descriptors, the server neither spins on accept nor gives up what it has: it says so
// once, goes on serving its connections, and takes the waiting one once a descriptor is free.
TEST(TcpFaults, OutOfDescriptorsTheServerBacksOffAndGoesOn) {
    // The server's lines, not shown: passing them on would call into the stream's own buffer
    // while the test has no descriptor to spare. Outlives the server, which writes to it.
    CoutCapture lines(std::cerr);
    auto said = [&](const std::string& part) {
        return lines.waitFor(
            [&](const std::vector<std::string>& all) {
                return std::any_of(all.begin(), all.end(), [&](const std::string& l) {
                    return l.find(part) != std::string::npos;
                });
            },
            std::chrono::seconds(10));
    };
    ServedProcess served;
    TestRecord rec = TestRecord::longArray("descriptors");
    Watcher watcher(rec.name());
    ASSERT_EQ(served.server->numberConnections(), 1u);

    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    struct Restore {
        rlimit limit;
        std::vector<int> fds;
        void now() {
            ::setrlimit(RLIMIT_NOFILE, &limit);
            for (int fd : fds) ::close(fd);
            fds.clear();
        }
        ~Restore() { now(); }
    } restore{old, {}};
    // The undefined-behaviour sanitizer checks a type the first time a virtual call meets it,
    // through a pipe: the calls of an update's whole way and of the server's line are made
    // once while descriptors are still to be had; twice, so that an array the record has let go
    // of has been freed too.
    watcher.expectUpdate(rec, 5);
    watcher.expectUpdate(rec, 6);
    std::cerr << std::error_code(EMFILE, std::system_category()).message() << std::endl;
    // Every descriptor below a lowered limit taken, then one handed to a client socket: the
    // server has none left for the connection it is about to be offered.
    rlimit low = old;
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int i = 0; i < 4096; ++i) {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        restore.fds.push_back(fd);
    }
    ASSERT_EQ(errno, EMFILE);
    ASSERT_FALSE(restore.fds.empty());
    ::close(restore.fds.back());
    restore.fds.pop_back();
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    restore.fds.push_back(client);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(served.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to),
              0);  // waits in the backlog

    ASSERT_TRUE(said("cannot accept connections"));
    watcher.expectUpdate(rec, 7);  // the connection it has is served meanwhile
    watcher.expectUpdate(rec, 8);
    EXPECT_EQ(lines.countContaining("cannot accept connections"), 1u);  // once for the episode
    EXPECT_EQ(served.server->numberConnections(), 1u);

    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_TRUE(waitUntil([&] { return served.server->numberConnections() == 2; }));
    EXPECT_TRUE(said("accepting connections again"));
    restore.now();
    EXPECT_TRUE(waitUntil([&] { return served.server->numberConnections() == 1; }));
    watcher.expectUpdate(rec, 9);
}

TEST(TcpFaults, BadBytesCloseOnlyTheirOwnConnection) {
    ChannelServerConfig config;
    config.port = 0;
    config.maxFrameSize = 1 << 20;
    ServedProcess served(config);
    TestRecord rec = TestRecord::longArray("bad");
    Watcher watcher(rec.name());

    std::vector<std::uint8_t> truncated =
        header(wire::frameMagic, wire::protocolVersion, wire::cmdCreateChannel, 100);
    truncated.resize(26, 1);
    std::vector<std::uint8_t> shortPayload =
        header(wire::frameMagic, wire::protocolVersion, wire::cmdCreateChannel, 2);
    shortPayload.resize(18, 0);
    std::vector<std::uint8_t> answerCommand =
        header(wire::frameMagic, wire::protocolVersion, wire::cmdGetDone, 0);
    const std::string text = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool thenShutdown;
    } cases[] = {
        {"garbage", std::vector<std::uint8_t>(text.begin(), text.end()), false},
        {"bad version", header(wire::frameMagic, wire::protocolVersion + 1, wire::cmdGet, 0),
         false},
        {"previous version", header(wire::frameMagic, wire::protocolVersion - 1, wire::cmdGet, 0),
         false},
        {"oversized length",
         header(wire::frameMagic, wire::protocolVersion, wire::cmdPut, (1 << 20) + 1), false},
        {"truncated frame", truncated, true},
        {"malformed payload", shortPayload, false},
        {"answer sent to the server", answerCommand, false},
    };
    int64 marker = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient raw(served.port);
        raw.send(c.bytes);
        if (c.thenShutdown) raw.shutdownSend();
        EXPECT_TRUE(raw.closedByServer());
        EXPECT_TRUE(waitUntil([&] { return served.server->numberConnections() == 1; }));
        watcher.expectUpdate(rec, marker += 100);
    }
    EXPECT_TRUE(watcher.channel->isConnected());
    EXPECT_TRUE(watcher.recorder->states.empty());
}

}  // namespace
}  // namespace quarn::test
