// Clients that try to make the channel server hold more than its bounds allow: huge credits,
// huge queues, answers never read, frames announced and never finished, oversized and
// over-nested requests, string arrays that decode to many times their size, connections,
// channels and operations beyond the limits. For each, from one table: the server stays within
// its bounds while it lasts, the bound that should bite does (and says so on standard error),
// everything the attacker had is freed once it goes, and a well-behaved "tcp" client on a live
// record is served throughout.
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "rawHeader.h"
#include "rawPeer.h"
#include "servedChannels.h"
#include "wire.h"

namespace quarn::test {
namespace {

namespace wire = quarn::tessil::wire;
using Millis = std::chrono::milliseconds;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// Elements of the live record's array: one answer or update is a 32 KiB frame.
constexpr std::size_t liveSize = 4096;
constexpr std::size_t arrayFrame = liveSize * sizeof(int64) + 256;

// Every line written to std::cerr since the program started, still passed on. Installed before
// main (no other thread exists yet) and never removed, so no thread ever sees the stream's
// buffer change under it.
class CerrLines {
public:
    CerrLines()
        : tap(
              std::cerr,
              [this](const std::string& line) {
                  std::lock_guard<std::mutex> guard(mutex);
                  lines.push_back(line);
              },
              true) {}
    std::size_t mark() {
        std::lock_guard<std::mutex> guard(mutex);
        return lines.size();
    }
    // Server lines since `from` that contain `text`.
    std::size_t count(std::size_t from, const std::string& text) {
        std::lock_guard<std::mutex> guard(mutex);
        std::size_t n = 0;
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i].rfind("channelServer: ", 0) == 0 &&
                lines[i].find(text) != std::string::npos)
                ++n;
        return n;
    }

private:
    std::mutex mutex;
    std::vector<std::string> lines;  // guarded by mutex
    os::OutputTap tap;
};
CerrLines* const cerrLines = new CerrLines;

// ---- frames an attacker sends

wire::OutFrame createChannelFrame(std::uint32_t id, const std::string& name) {
    return wire::encode(wire::CreateChannel{id, name});
}

// `cmd` is one of the three commands that create an operation.
wire::OutFrame createOpFrame(wire::Command cmd, std::uint32_t channelId, std::uint32_t opId,
                             const PVStructurePtr& req) {
    switch (cmd) {
        case wire::cmdCreateGet:
            return wire::encode(wire::CreateGet{channelId, opId, req});
        case wire::cmdCreatePut:
            return wire::encode(wire::CreatePut{channelId, opId, req});
        case wire::cmdCreateMonitor:
            return wire::encode(wire::CreateMonitor{channelId, opId, req});
        default:
            throw std::invalid_argument("not a command that creates an operation");
    }
}

// A command that carries only ids or counts.
wire::OutFrame idsFrame(wire::Command cmd, std::uint32_t a,
                        std::optional<std::uint32_t> b = std::nullopt) {
    wire::Writer w(cmd);
    w.u32(a);
    if (b) w.u32(*b);
    return w.finish();
}

// monitorStart with a window of `count` updates and no bound in bytes.
wire::OutFrame monitorStartFrame(std::uint32_t opId, std::uint32_t count) {
    return wire::encode(wire::MonitorStart{opId, count, ~std::uint64_t(0)});
}

// A request of `groups` structures of `each` string fields (or, with groups 0, `each` string
// fields at the top): its field count, at every level, is groups + groups * each.
PVStructurePtr wideRequest(std::size_t groups, std::size_t each) {
    FieldBuilder b;
    for (std::size_t g = 0; g < std::max<std::size_t>(groups, 1); ++g) {
        if (groups) b.addNestedStructure("s" + std::to_string(g));
        for (std::size_t i = 0; i < each; ++i) b.add("a" + std::to_string(i), pvString);
        if (groups) b.endNested();
    }
    return getLumetCreate()->createPVStructure(b.createStructure());
}

// Appends, after a payload prefix of `prefixBytes`, a string array of zero-length strings
// whose count is exactly the bytes that remain / 4, so that every size check against the
// payload passes; the array fills the payload to at most `payloadSize` bytes.
void appendEmptyStrings(wire::Writer& w, std::size_t prefixBytes, std::size_t payloadSize) {
    const std::uint64_t count = (payloadSize - prefixBytes - 8) / 4;
    w.u64(count);
    const std::vector<std::uint8_t> zeros(count * 4, 0);
    w.raw(zeros.data(), zeros.size());
}

// ---- the attacker's end: a plain socket on 127.0.0.1, every wait bounded

struct Answer {
    std::uint32_t id = 0;
    Status status;
};

// An answer came, and said ok / said no.
bool ok(const std::optional<Status>& s) { return s && s->isOK(); }
bool refused(const std::optional<Status>& s) { return s && !s->isOK(); }

// The attacker's own frames come from the functions above, written field by field, so that it
// can send what the platform's encoder never would.
class Attacker : public RawPeer {
public:
    explicit Attacker(unsigned short port, int receiveBuffer = 0) : RawPeer(port, receiveBuffer) {
        EXPECT_TRUE(isConnected()) << whyNotConnected();
    }

    // createChannel and its channelResult; none when no answer came.
    std::optional<Status> openChannel(std::uint32_t id, const std::string& name) {
        if (!send(createChannelFrame(id, name))) return std::nullopt;
        auto f = await(wire::cmdChannelResult);
        if (!f) return std::nullopt;
        Answer a = idAndStatus(*f, false);
        EXPECT_EQ(a.id, id);
        return a.status;
    }
    // createGet/Put/Monitor and its opConnect; keeps the operation's structure.
    std::optional<Status> openOp(wire::Command cmd, std::uint32_t channelId, std::uint32_t opId,
                                 const PVStructurePtr& req) {
        if (!send(createOpFrame(cmd, channelId, opId, req))) return std::nullopt;
        return awaitConnect(opId);
    }
    std::optional<Status> awaitConnect(std::uint32_t opId) {
        auto f = await(wire::cmdOpConnect);
        if (!f) return std::nullopt;
        wire::Reader r = f->reader();
        EXPECT_EQ(r.u32(), opId);
        Status s = r.status();
        if (s.isOK())
            structures[opId] = getLumetCreate()->createPVStructure(wire::readStructure(r));
        return s;
    }
    // Sends a get on `opId` and reads up to its answer: every frame the server queued before it
    // has then been counted.
    std::optional<Status> sync(std::uint32_t opId) {
        if (!send(idsFrame(wire::cmdGet, opId, ++seq))) return std::nullopt;
        auto f = await(wire::cmdGetDone);
        if (!f) return std::nullopt;
        return idAndStatus(*f, true).status;
    }
    // The value array and overrun bits of a monitorUpdate of `opId`.
    std::pair<std::vector<int64>, BitSet> update(const wire::Frame& f, std::uint32_t opId) {
        wire::Reader r = f.reader();
        EXPECT_EQ(r.u32(), opId);
        PVStructurePtr& pv = structures[opId];
        if (!pv) return {};
        wire::readData(r, *pv);
        BitSetPtr overrun = wire::readBitSet(r);
        auto view = pv->getSubField<PVLongArray>("value")->view();
        return {std::vector<int64>(view.begin(), view.end()), *overrun};
    }
    static Answer idAndStatus(const wire::Frame& f, bool hasSeq) {
        wire::Reader r = f.reader();
        Answer a;
        a.id = r.u32();
        if (hasSeq) r.u32();
        a.status = r.status();
        return a;
    }

private:
    std::map<std::uint32_t, PVStructurePtr> structures;
    std::uint32_t seq = 0;
};

// ---- the live record's writer and the sampler of the server's counts

// Rewrites a record with arrays first, first+1, ... (first counting up per pass) every 2 ms
// until stopped; pause() returns once no write is under way and none will start.
class LiveWriter {
public:
    explicit LiveWriter(TestRecord& rec) : rec(rec), thread([this] { run(); }) {}
    ~LiveWriter() {
        {
            std::lock_guard<std::mutex> guard(mutex);
            stopping = true;
        }
        wake.notify_all();
        thread.join();
    }
    void pause() {
        std::lock_guard<std::mutex> guard(mutex);
        paused = true;
    }
    void resume() {
        std::lock_guard<std::mutex> guard(mutex);
        paused = false;
    }
    // The first element of the next array to be written.
    int64 upcoming() {
        std::lock_guard<std::mutex> guard(mutex);
        return next;
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!wake.wait_for(lock, Millis(2), [this] { return stopping; }))
            if (!paused) rec.writeCounting(liveSize, next++);
    }
    TestRecord& rec;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false, paused = false;  // guarded by mutex
    int64 next = 1;                         // guarded by mutex
    std::thread thread;                     // last: starts once the rest exists
};

// The highest counts the server showed, sampled every millisecond while alive.
class Sampler {
public:
    explicit Sampler(const ChannelServer& server) : server(server), thread([this] { run(); }) {}
    ~Sampler() { stop(); }
    void stop() {
        stopping = true;
        if (thread.joinable()) thread.join();
    }
    std::atomic<std::size_t> connections{0}, channels{0}, operations{0};

private:
    void run() {
        while (!stopping) {
            raise(connections, server.numberConnections());
            raise(channels, server.numberChannels());
            raise(operations, server.numberOperations());
            std::this_thread::sleep_for(Millis(1));
        }
    }
    static void raise(std::atomic<std::size_t>& high, std::size_t now) {
        if (now > high) high = now;
    }
    const ChannelServer& server;
    std::atomic<bool> stopping{false};
    std::thread thread;  // last
};

// ---- the table

class AttackTest;

// What the answers queued for the attackers may add to those of the legitimate client.
enum class Answers {
    few,      // a few small answers at a time
    monitor,  // monitor updates, held back at monitorSendQueueBytes
    unread,   // answers never read, up to maxSendQueueBytes
};

struct AttackCase {
    const char* name;
    void (*configure)(ChannelServerConfig&);  // bounds beyond the common small ones, or null
    void (*misbehave)(AttackTest&);           // starts the attack, which stays in force
    std::vector<std::string> bites;           // what the server's line says when the bound bites
    std::size_t minClosures, maxClosures;     // numberBoundClosures the attack should cause
    Answers answers;
    void (*holds)(AttackTest&);  // what must hold once it bit
};

void PrintTo(const AttackCase& c, std::ostream* out) { *out << c.name; }

constexpr std::size_t anyNumber = std::size_t(-1);

// Bounds small enough that each attack bites within a second or two.
ChannelServerConfig smallBounds() {
    ChannelServerConfig c;
    c.port = 0;
    c.maxFrameSize = std::size_t(1) << 20;
    c.maxRequestFrameSize = 4096;
    c.maxRequestFields = 16;
    c.maxArrivingBytes = std::size_t(5) << 19;  // 2.5 frames of maxFrameSize
    c.frameTimeout = 1.5;
    c.idleTimeout = 2.0;
    c.maxSendQueueBytes = std::size_t(512) << 10;
    c.monitorSendQueueBytes = std::size_t(128) << 10;
    c.maxMonitorCredit = 16;
    c.maxMonitorQueue = 4;
    c.maxChannelsPerConnection = 32;
    c.maxOperationsPerConnection = 32;
    c.maxConnections = 16;
    return c;
}

class AttackTest : public ::testing::TestWithParam<AttackCase> {
public:
    // The legitimate client holds one connection, one channel and two operations.
    static constexpr std::size_t legitChannels = 1, legitOps = 2;

    ChannelServerConfig config = smallBounds();
    std::unique_ptr<ServedProcess> served;
    TestRecord live = TestRecord::longArray("attackLive");
    TestRecord quiet = TestRecord::longArray("attackQuiet");  // written only by the case itself
    std::vector<PVRecordPtr> extraRecords;
    std::vector<std::unique_ptr<Attacker>> attackers;

    ChannelServer& server() { return *served->server; }
    Attacker& attacker(int receiveBuffer = 0) {
        attackers.push_back(std::make_unique<Attacker>(served->port, receiveBuffer));
        return *attackers.back();
    }
    // Runs `f` on its own thread until it returns or stopping() turns true.
    void inBackground(std::function<void()> f) { background = std::thread(std::move(f)); }
    bool stopping() const { return stopFlag; }
    void stopBackground() {
        stopFlag = true;
        if (background.joinable()) background.join();
    }

    // The legitimate client gets a fresh monitor update and a get answer, each a whole array.
    void expectLegitServed() {
        const int64 fresh = writer->upcoming();
        auto whole = [&](const std::vector<int64>& v) {
            return v.size() == liveSize && v.back() == v.front() + int64(liveSize) - 1 &&
                   v[liveSize / 2] == v.front() + int64(liveSize / 2);
        };
        auto seen = drainUntil(
            monitor, [&](const Seen& s) { return !s.value.empty() && s.value[0] >= fresh; });
        for (const Seen& s : seen) EXPECT_TRUE(s.value.empty() || whole(s.value)) << s.value.size();
        std::size_t index;
        {
            std::lock_guard<std::mutex> guard(recorder->mutex);
            index = recorder->gets.size();
        }
        get->get();
        auto answer = recorder->waitGet(index);
        EXPECT_TRUE(answer.status.isOK()) << answer.status.getMessage();
        EXPECT_TRUE(whole(answer.value) && answer.value[0] >= fresh) << answer.value.size();
    }

protected:
    void SetUp() override {
        if (GetParam().configure) GetParam().configure(config);
        served = std::make_unique<ServedProcess>(config);
        ASSERT_TRUE(served->server);
        ServedProcess::point(served->port, 10.0);
        writer = std::make_unique<LiveWriter>(live);
        channel =
            getChannelProviderRegistry()->getProvider("tcp")->createChannel(live.name(), recorder);
        ASSERT_TRUE(recorder->waitCreated().isOK());
        get = channel->createChannelGet(recorder, request("field(value)"));
        monitor = channel->createMonitor(recorder, request("record[queueSize=2]field(value)"));
        ASSERT_TRUE(recorder->waitFor([&] { return recorder->connects.size() == 2; }));
        for (const Status& s : recorder->connects) ASSERT_TRUE(s.isOK()) << s.getMessage();
        ASSERT_TRUE(monitor->start().isOK());
        expectLegitServed();
        ASSERT_TRUE(waitUntil([&] { return atBaseline(); }));
        liveClients = live.get()->getNumberClients();
        sampler = std::make_unique<Sampler>(server());
        cerrMark = cerrLines->mark();
    }

    void TearDown() override {
        stopBackground();
        attackers.clear();
        if (monitor) monitor->destroy();
        if (get) get->destroy();
        if (channel) channel->destroy();
        monitor.reset();
        get.reset();
        channel.reset();
        if (served && served->server) {
            EXPECT_TRUE(waitUntil([&] {
                return server().numberChannels() == 0 && server().numberOperations() == 0;
            }));
        }
        EXPECT_TRUE(waitUntil([] {
            TcpClientCounts c = getTcpClientCounts();
            return c.channels == 0 && c.operations == 0 && c.boundChannels == 0 &&
                   c.boundOperations == 0;
        }));
        sampler.reset();
        writer.reset();
        served.reset();
        for (const PVRecordPtr& r : extraRecords) r->destroy();
    }

    // Only the legitimate client is left, with nothing arriving or queued.
    bool atBaseline() {
        return server().numberConnections() == 1 && server().numberChannels() == legitChannels &&
               server().numberOperations() == legitOps && server().arrivingBytes() == 0 &&
               server().queuedBytes() == 0;
    }

    std::size_t queueBound(Answers answers) const {
        // The legitimate client's monitor stops at monitorSendQueueBytes; one update and one get
        // answer may pass it.
        const std::size_t legit = config.monitorSendQueueBytes + 2 * arrayFrame;
        switch (answers) {
            case Answers::few:
                return legit + (std::size_t(64) << 10);
            case Answers::monitor:
                return legit + config.monitorSendQueueBytes + 2 * arrayFrame;
            case Answers::unread:
                return legit + config.maxSendQueueBytes;
        }
        return 0;
    }

    std::unique_ptr<LiveWriter> writer;
    std::unique_ptr<Sampler> sampler;
    CallbackRecorderPtr recorder = std::make_shared<CallbackRecorder>();
    ChannelPtr channel;
    ChannelGetPtr get;
    MonitorPtr monitor;
    std::size_t liveClients = 0;
    std::size_t cerrMark = 0;

public:
    std::size_t cerrSince() const { return cerrMark; }

private:
    std::thread background;
    std::atomic<bool> stopFlag{false};
};

TEST_P(AttackTest, ServerStaysWithinItsBoundsAndKeepsServing) {
    const AttackCase& c = GetParam();
    c.misbehave(*this);
    if (HasFatalFailure()) return;
    {
        SCOPED_TRACE("legitimate client during the attack");
        expectLegitServed();
    }
    c.holds(*this);
    for (const std::string& text : c.bites)
        EXPECT_GE(cerrLines->count(cerrMark, text), 1u)
            << "no server line saying \"" << text << "\"";
    const std::size_t closures = server().numberBoundClosures();
    EXPECT_GE(closures, c.minClosures);
    if (c.maxClosures != anyNumber) {
        EXPECT_LE(closures, c.maxClosures);
    }

    // The attackers go; the server drops back to what the legitimate client holds.
    stopBackground();
    const std::size_t opened = attackers.size();
    attackers.clear();
    writer->pause();
    EXPECT_TRUE(waitUntil([&] { return atBaseline(); }))
        << "connections " << server().numberConnections() << " channels "
        << server().numberChannels() << " operations " << server().numberOperations()
        << " arriving " << server().arrivingBytes() << " queued " << server().queuedBytes();
    EXPECT_TRUE(waitUntil([&] {
        return live.get()->getNumberClients() == liveClients &&
               quiet.get()->getNumberClients() == 0;
    }));
    writer->resume();
    {
        SCOPED_TRACE("legitimate client after the attack");
        expectLegitServed();
    }

    sampler->stop();
    EXPECT_LE(sampler->connections.load(), config.maxConnections);
    EXPECT_LE(sampler->channels.load(), legitChannels + opened * config.maxChannelsPerConnection);
    EXPECT_LE(sampler->operations.load(), legitOps + opened * config.maxOperationsPerConnection);
    EXPECT_LE(server().peakArrivingBytes(), config.maxArrivingBytes);
    EXPECT_LE(server().peakQueuedBytes(), queueBound(c.answers));
}

// ---- the attacks

const PVStructurePtr& valueRequest() {
    static const PVStructurePtr r = CreateRequest::create()->createRequest("field(value)");
    return r;
}

constexpr int tinyReceiveBuffer = 4096;

// monitorStart with credit 2^32-1 and nothing ever read.
void hugeCredit(AttackTest& t) {
    Attacker& a = t.attacker(tinyReceiveBuffer);
    ASSERT_TRUE(ok(a.openChannel(1, t.live.name())));
    ASSERT_TRUE(
        ok(a.openOp(wire::cmdCreateMonitor, 1, 2, request("record[queueSize=2]field(value)"))));
    ASSERT_TRUE(ok(a.openOp(wire::cmdCreateGet, 1, 3, valueRequest())));
    ASSERT_TRUE(a.send(monitorStartFrame(2, 0xFFFFFFFFu)));
}
void hugeCreditHolds(AttackTest& t) {
    Attacker& a = *t.attackers[0];
    const std::size_t credit = t.config.maxMonitorCredit;
    // Exactly the capped credit's worth arrives, however long the attacker waited.
    EXPECT_TRUE(a.readUntil([&] { return a.count(wire::cmdMonitorUpdate) >= credit; }));
    EXPECT_TRUE(ok(a.sync(3)));
    EXPECT_EQ(a.count(wire::cmdMonitorUpdate), credit);
    // The connection still works: credit granted brings that many more.
    ASSERT_TRUE(a.send(idsFrame(wire::cmdMonitorGrant, 2, 3)));
    EXPECT_TRUE(a.readUntil([&] { return a.count(wire::cmdMonitorUpdate) >= credit + 3; }));
    EXPECT_TRUE(ok(a.sync(3)));
    EXPECT_EQ(a.count(wire::cmdMonitorUpdate), credit + 3);
}

// The same monitor against a total bound on queued answers below what it can make the server
// queue for it: the connection holding the most is closed.
void totalQueueBounds(ChannelServerConfig& c) {
    c.maxQueuedBytes = std::size_t(256) << 10;
    c.monitorSendQueueBytes = std::size_t(4) << 20;
    c.maxSendQueueBytes = std::size_t(8) << 20;
    c.maxMonitorCredit = 1024;
}
void queuedPastTheTotal(AttackTest& t) {
    Attacker& a = t.attacker(tinyReceiveBuffer);
    ASSERT_TRUE(ok(a.openChannel(1, t.live.name())));
    ASSERT_TRUE(
        ok(a.openOp(wire::cmdCreateMonitor, 1, 2, request("record[queueSize=2]field(value)"))));
    ASSERT_TRUE(a.send(monitorStartFrame(2, 0xFFFFFFFFu)));
}
void queuedPastTheTotalHolds(AttackTest& t) {
    // Unread, until the kernel's buffers are full and the server's queue passes the total.
    EXPECT_TRUE(waitUntil([&] { return t.server().numberBoundClosures() >= 1; }, Millis(20000)));
    EXPECT_TRUE(t.attackers[0]->closedByServer());
}

// A monitor asking for a queue of 1000 elements, started with no credit, while its record is
// written 50 times.
void hugeQueue(AttackTest& t) {
    Attacker& a = t.attacker();
    ASSERT_TRUE(ok(a.openChannel(1, t.quiet.name())));
    ASSERT_TRUE(
        ok(a.openOp(wire::cmdCreateMonitor, 1, 2, request("record[queueSize=1000]field(value)"))));
    ASSERT_TRUE(ok(a.openOp(wire::cmdCreateGet, 1, 3, valueRequest())));
    ASSERT_TRUE(a.send(monitorStartFrame(2, 0)));
    ASSERT_TRUE(ok(a.sync(3)));  // the start was handled
    for (int i = 0; i < 50; ++i) t.quiet.writeCounting(4, 1000 + i);
}
void hugeQueueHolds(AttackTest& t) {
    Attacker& a = *t.attackers[0];
    ASSERT_TRUE(a.send(monitorStartFrame(2, 1000)));  // the window opens
    constexpr int64 marker = 5000;
    t.quiet.writeCounting(4, marker);
    // What waited is at most the server's queue, the rest merged into it (overrun bits), then
    // the marker.
    std::size_t updates = 0;
    bool overrun = false, marked = false;
    while (!marked) {
        auto f = a.await(wire::cmdMonitorUpdate);
        ASSERT_TRUE(f) << "no update with the marker";
        auto [value, bits] = a.update(*f, 2);
        ++updates;
        marked = !value.empty() && value[0] == marker;
        overrun = overrun || bits.get(1);
    }
    EXPECT_LE(updates, t.config.maxMonitorQueue + 1);
    EXPECT_TRUE(overrun);
}

// Gets sent every 2 ms, the answers never read.
void unreadGets(AttackTest& t) {
    Attacker& a = t.attacker(tinyReceiveBuffer);
    ASSERT_TRUE(ok(a.openChannel(1, t.live.name())));
    ASSERT_TRUE(ok(a.openOp(wire::cmdCreateGet, 1, 2, valueRequest())));
    t.inBackground([&a, &t] {
        for (std::uint32_t seq = 1; seq <= 5000 && !t.stopping(); ++seq) {
            if (!a.send(idsFrame(wire::cmdGet, 2, seq))) return;
            std::this_thread::sleep_for(Millis(2));  // the attacker's pace
        }
    });
}
void unreadGetsHolds(AttackTest& t) {
    EXPECT_TRUE(waitUntil([&] { return t.server().numberBoundClosures() >= 1; }));
    t.stopBackground();
    EXPECT_TRUE(t.attackers[0]->closedByServer());
}

// Four frames announcing maxFrameSize, all but 4 KiB of each sent, then held.
void heldFrames(AttackTest& t) {
    const std::size_t size = t.config.maxFrameSize;
    const std::vector<std::uint8_t> most(size - 4096, 0);
    for (int i = 0; i < 4; ++i) {
        Attacker& a = t.attacker();
        // The ones past maxArrivingBytes are closed while they send.
        if (a.send(header(wire::frameMagic, wire::protocolVersion, wire::cmdPut, size)))
            a.sendBytes(most.data(), most.size());
    }
}
void heldFramesHolds(AttackTest& t) {
    for (auto& a : t.attackers)
        EXPECT_TRUE(a->closedByServer(Millis(int(t.config.frameTimeout * 1000) + 10000)));
    // A frame's memory grew as its bytes came, up to what it claimed.
    EXPECT_GE(t.server().peakArrivingBytes(), t.config.maxFrameSize);
}

// Frames over maxRequestFrameSize: a name one byte too long, a header claiming 2^40 bytes;
// a frame of exactly the limit is served.
void oversizedRequests(AttackTest& t) {
    const std::size_t limit = t.config.maxRequestFrameSize;
    t.attacker().send(createChannelFrame(1, std::string(limit - 8 + 1, 'x')));
    t.attacker().send(header(wire::frameMagic, wire::protocolVersion, wire::cmdCreateGet,
                             std::uint64_t(1) << 40));
    Attacker& fits = t.attacker();
    auto s = fits.openChannel(1, std::string(limit - 8, 'x'));
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->isOK());  // no such record, but answered
    ASSERT_TRUE(ok(fits.openChannel(2, t.live.name())));
}
void oversizedRequestsHolds(AttackTest& t) {
    EXPECT_TRUE(t.attackers[0]->closedByServer());
    EXPECT_TRUE(t.attackers[1]->closedByServer());
    EXPECT_TRUE(ok(t.attackers[2]->openChannel(3, t.live.name())));
    EXPECT_LE(t.server().peakArrivingBytes(), t.config.maxRequestFrameSize);
}

// Requests with more fields than maxRequestFields (16), counted at every level; requests with
// as many as it allows are answered (whatever the answer says).
void wideRequests(AttackTest& t) {
    const std::size_t limit = t.config.maxRequestFields;
    Attacker& a = t.attacker();
    ASSERT_TRUE(ok(a.openChannel(1, t.live.name())));
    EXPECT_TRUE(a.openOp(wire::cmdCreateGet, 1, 2, wideRequest(0, limit)));
    EXPECT_TRUE(a.openOp(wire::cmdCreateGet, 1, 3, wideRequest(3, 4)));  // 3 + 12 fields
    a.send(
        createOpFrame(wire::cmdCreateGet, 1, 4, wideRequest(4, 4)));  // 4 + 16: only 4 at the top
    Attacker& b = t.attacker();
    ASSERT_TRUE(ok(b.openChannel(1, t.live.name())));
    b.send(createOpFrame(wire::cmdCreateGet, 1, 2, wideRequest(0, limit + 1)));
}
void wideRequestsHolds(AttackTest& t) {
    for (auto& a : t.attackers) EXPECT_TRUE(a->closedByServer());
}

// createGet on channel 1 whose request is {s: string[]}, the strings filling the payload.
wire::OutFrame stringRequestFrame(std::size_t payloadSize) {
    wire::Writer w(wire::cmdCreateGet);
    w.u32(1);  // channel
    w.u32(2);  // operation
    w.u8(1);   // a request follows: a structure {s: string[]}
    w.u8(2);
    w.string("");
    w.u32(1);
    w.string("s");
    w.u8(1);
    w.u8(pvString);
    appendEmptyStrings(w, 4 + 4 + 1 + 1 + 4 + 4 + 5 + 1 + 1, payloadSize);
    return w.finish();
}

// A request holding a string[] of zero-length strings, count = remaining bytes / 4, filling a
// maxRequestFrameSize of 64 KiB: 16 K strings would take 512 KiB decoded.
void stringArrayRequest(AttackTest& t) {
    Attacker& a = t.attacker();
    ASSERT_TRUE(ok(a.openChannel(1, t.live.name())));
    a.send(stringRequestFrame(t.config.maxRequestFrameSize));
}
void stringArrayRequestHolds(AttackTest& t) {
    EXPECT_TRUE(t.attackers[0]->closedByServer());
    // The decoder refuses it before taking the memory.
    wire::OutFrame f = stringRequestFrame(t.config.maxRequestFrameSize);
    wire::Reader r(f.bytes.data() + wire::headerSize, f.bytes.size() - wire::headerSize, nullptr);
    r.u32();
    r.u32();
    EXPECT_THROW(wire::readRequest(r, t.config.maxRequestFields), wire::DecodeError);
}

// The same inside a put of maxFrameSize (1 MiB: 256 K strings, 8 MiB decoded) to a record
// with a string array.
void stringArrayPut(AttackTest& t) {
    auto record = std::make_shared<PVRecord>(
        uniqueName("attackStrings"), getStandardPVField()->scalarArray(pvString, "timeStamp"));
    record->init();
    ASSERT_TRUE(sorvend::getRecordDatabase()->addRecord(record));
    t.extraRecords.push_back(record);
    Attacker& a = t.attacker();
    ASSERT_TRUE(ok(a.openChannel(1, record->getRecordName())));
    ASSERT_TRUE(ok(a.openOp(wire::cmdCreatePut, 1, 2, valueRequest())));
    wire::Writer w(wire::cmdPut);
    w.u32(2);  // operation
    w.u32(1);  // seq
    w.u32(1);  // bit set: one word, marking value (offset 1)
    w.u64(2);
    appendEmptyStrings(w, 4 + 4 + 4 + 8, t.config.maxFrameSize);
    a.send(w.finish());
}
void stringArrayPutHolds(AttackTest& t) {
    EXPECT_TRUE(t.attackers[0]->closedByServer());
    auto value = t.extraRecords[0]->getPVStructure()->getSubField<PVStringArray>("value");
    t.extraRecords[0]->lock();
    EXPECT_EQ(value->view().size(), 0u);
    t.extraRecords[0]->unlock();
}

// Twice maxConnections idle connections, then one more.
void idleConnections(AttackTest& t) {
    for (std::size_t i = 0; i < 2 * t.config.maxConnections; ++i) t.attacker();
}
void idleConnectionsHolds(AttackTest& t) {
    const std::size_t limit = t.config.maxConnections;
    const std::size_t admitted = limit - 1;  // the legitimate client holds one
    const std::size_t refused = 2 * limit - admitted;
    ASSERT_TRUE(waitUntil([&] { return t.server().numberBoundClosures() >= refused; }));
    EXPECT_EQ(t.server().numberConnections(), limit);
    {
        SCOPED_TRACE("legitimate client with every connection taken");
        t.expectLegitServed();
    }
    EXPECT_TRUE(t.attacker().closedByServer(Millis(5000)));              // refused at once
    EXPECT_EQ(cerrLines->count(t.cerrSince(), "(maxConnections)"), 1u);  // said once
    // The admitted ones hold no channel: idleTimeout closes them, and a newcomer is served.
    EXPECT_TRUE(waitUntil([&] { return t.server().numberConnections() == 1; },
                          Millis(int(t.config.idleTimeout * 1000) + 10000)));
    EXPECT_TRUE(ok(t.attacker().openChannel(1, t.live.name())));
}

// Channels and operations beyond the per-connection limits, sent without waiting.
void tooManyChannelsAndOps(AttackTest& t) {
    const std::size_t channels = t.config.maxChannelsPerConnection,
                      ops = t.config.maxOperationsPerConnection;
    const std::string name = t.live.name();
    Attacker& a = t.attacker();
    for (std::uint32_t id = 1; id <= channels + 8; ++id)
        ASSERT_TRUE(a.send(createChannelFrame(id, name)));
    std::size_t ok = 0, refused = 0;
    for (std::size_t i = 0; i < channels + 8; ++i) {
        auto f = a.await(wire::cmdChannelResult);
        ASSERT_TRUE(f);
        Status s = Attacker::idAndStatus(*f, false).status;
        ok += s.isOK();
        refused += !s.isOK() && s.getMessage().find("refused") != std::string::npos;
    }
    EXPECT_EQ(ok, channels);
    EXPECT_EQ(refused, 8u);
    for (std::uint32_t op = 101; op <= 100 + ops + 8; ++op)
        ASSERT_TRUE(a.send(createOpFrame(wire::cmdCreateGet, 1, op, valueRequest())));
    ok = refused = 0;
    for (std::size_t i = 0; i < ops + 8; ++i) {  // refusals may overtake connections
        auto f = a.await(wire::cmdOpConnect);
        ASSERT_TRUE(f);
        Status s = Attacker::idAndStatus(*f, false).status;
        ok += s.isOK();
        refused += !s.isOK() && s.getMessage().find("refused") != std::string::npos;
    }
    EXPECT_EQ(ok, ops);
    EXPECT_EQ(refused, 8u);
}
void tooManyChannelsAndOpsHolds(AttackTest& t) {
    Attacker& a = *t.attackers[0];
    const std::string name = t.live.name();
    // The connection stays usable, and what is given back can be taken again.
    EXPECT_TRUE(ok(a.sync(101)));
    ASSERT_TRUE(a.send(idsFrame(wire::cmdDestroyChannel, 2)));
    EXPECT_TRUE(ok(a.openChannel(1000, name)));
    EXPECT_TRUE(refused(a.openChannel(1001, name)));
    ASSERT_TRUE(a.send(idsFrame(wire::cmdDestroyOp, 102)));
    EXPECT_TRUE(ok(a.openOp(wire::cmdCreateGet, 1, 2000, valueRequest())));
    EXPECT_TRUE(refused(a.openOp(wire::cmdCreateGet, 1, 2001, valueRequest())));
    // The limits are per connection.
    EXPECT_TRUE(ok(t.attacker().openChannel(1, name)));
    EXPECT_EQ(t.server().numberChannels(),
              AttackTest::legitChannels + t.config.maxChannelsPerConnection + 1);
    EXPECT_EQ(t.server().numberOperations(),
              AttackTest::legitOps + t.config.maxOperationsPerConnection);
    EXPECT_EQ(cerrLines->count(t.cerrSince(), "(maxChannelsPerConnection)"), 1u);
    EXPECT_EQ(cerrLines->count(t.cerrSince(), "(maxOperationsPerConnection)"), 1u);
}

// One connection makes many channels (a get on every tenth), then drops without a word.
constexpr std::size_t manyChannels = sanitized ? 4000 : 100000;
void manyChannelsThenGone(AttackTest& t) {
    const std::string name = t.live.name();
    Attacker& a = t.attacker();
    constexpr std::size_t batch = 1000;
    for (std::uint32_t first = 1; first <= manyChannels; first += batch) {
        for (std::uint32_t id = first; id < first + batch; ++id) {
            ASSERT_TRUE(a.send(createChannelFrame(id, name)));
            if (id % 10 == 0) {
                ASSERT_TRUE(a.send(createOpFrame(wire::cmdCreateGet, id, id, valueRequest())));
            }
        }
        ASSERT_TRUE(a.readUntil([&] {
            return a.count(wire::cmdChannelResult) == first + batch - 1 &&
                   a.count(wire::cmdOpConnect) == (first + batch - 1) / 10;
        }));
    }
    EXPECT_EQ(t.server().numberChannels(), AttackTest::legitChannels + manyChannels);
    EXPECT_EQ(t.server().numberOperations(), AttackTest::legitOps + manyChannels / 10);
}
void manyChannelsThenGoneHolds(AttackTest& t) {
    t.attackers[0]->close();  // the process is gone
    EXPECT_TRUE(
        waitUntil([&] { return t.server().numberChannels() == AttackTest::legitChannels; }));
}

void wideStringRequests(ChannelServerConfig& c) { c.maxRequestFrameSize = std::size_t(64) << 10; }
void manyPerConnection(ChannelServerConfig& c) {
    c.maxChannelsPerConnection = std::size_t(1) << 20;
    c.maxOperationsPerConnection = std::size_t(1) << 20;
}

const std::vector<AttackCase>& attackCases() {
    static const std::vector<AttackCase> cases = {
        {"HugeCreditNeverRead",
         nullptr,
         hugeCredit,
         {"capped at 16 (maxMonitorCredit)"},
         0,
         0,
         Answers::monitor,
         hugeCreditHolds},
        {"AnswersQueuedPastTheTotal",
         totalQueueBounds,
         queuedPastTheTotal,
         {"(maxQueuedBytes)"},
         1,
         1,
         Answers::few,
         queuedPastTheTotalHolds},
        {"HugeQueueNoCredit",
         nullptr,
         hugeQueue,
         {"monitor queue size 1000 capped at 4 (maxMonitorQueue)"},
         0,
         0,
         Answers::few,
         hugeQueueHolds},
        {"GetsNeverRead",
         nullptr,
         unreadGets,
         {"(maxSendQueueBytes)"},
         1,
         1,
         Answers::unread,
         unreadGetsHolds},
        {"FramesAnnouncedAndHeld",
         nullptr,
         heldFrames,
         {"(maxArrivingBytes)", "(frameTimeout)"},
         4,
         4,
         Answers::few,
         heldFramesHolds},
        {"RequestFramesTooLarge",
         nullptr,
         oversizedRequests,
         {"exceeds the maximum of 4096 (maxRequestFrameSize)"},
         2,
         2,
         Answers::few,
         oversizedRequestsHolds},
        {"RequestsWithTooManyFields",
         nullptr,
         wideRequests,
         {"more than 16 fields (maxRequestFields)"},
         2,
         2,
         Answers::few,
         wideRequestsHolds},
        {"RequestStringArrayOfEmptyStrings",
         wideStringRequests,
         stringArrayRequest,
         {"decodes to more memory than it may take"},
         1,
         1,
         Answers::few,
         stringArrayRequestHolds},
        {"PutStringArrayOfEmptyStrings",
         nullptr,
         stringArrayPut,
         {"decodes to more memory than it may take"},
         1,
         1,
         Answers::few,
         stringArrayPutHolds},
        {"IdleConnectionsBeyondTheLimit",
         nullptr,
         idleConnections,
         {"(maxConnections)", "(idleTimeout)"},
         33,
         33,
         Answers::few,
         idleConnectionsHolds},
        {"ChannelsAndOperationsBeyondTheLimits",
         nullptr,
         tooManyChannelsAndOps,
         {"(maxChannelsPerConnection)", "(maxOperationsPerConnection)"},
         0,
         0,
         Answers::few,
         tooManyChannelsAndOpsHolds},
        {"ManyChannelsThenGone",
         manyPerConnection,
         manyChannelsThenGone,
         {},
         0,
         0,
         Answers::few,
         manyChannelsThenGoneHolds},
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Attacks, AttackTest, ::testing::ValuesIn(attackCases()),
                         [](const ::testing::TestParamInfo<AttackCase>& attack) {
                             return attack.param.name;
                         });

// A host name as the bind address: the server listens on its loopback address and serves.
TEST(AttackServer, BindsToAHostName) {
    ChannelServerConfig config;
    config.bindAddress = "localhost";
    config.port = 0;
    Status error;
    ChannelServerPtr server = ChannelServer::create(config, &error);
    ASSERT_TRUE(server) << error.getMessage();
    EXPECT_EQ(server->getBindAddress(), "localhost");
    EXPECT_TRUE(server->putsAllowed());  // loopback
    TestRecord rec = TestRecord::longArray("attackLocalhost");
    rec.writeCounting(3, 7);
    ServedProcess::point(server->getPort());
    {
        CallbackRecorderPtr recorder = std::make_shared<CallbackRecorder>();
        ChannelPtr channel =
            getChannelProviderRegistry()->getProvider("tcp")->createChannel(rec.name(), recorder);
        ASSERT_TRUE(recorder->waitCreated().isOK());
        ChannelGetPtr get = channel->createChannelGet(recorder, request("field(value)"));
        ASSERT_TRUE(recorder->waitConnect().isOK());
        get->get();
        auto answer = recorder->waitGet(0);
        EXPECT_TRUE(answer.status.isOK()) << answer.status.getMessage();
        EXPECT_EQ(answer.value, (std::vector<int64>{7, 8, 9}));
        get->destroy();
        channel->destroy();
    }
    server->destroy();
}

}  // namespace
}  // namespace quarn::test
