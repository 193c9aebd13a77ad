// Fuzz target of the channel server's command handling, against a real record.
//
// Once per process: a record in this process's database and a ChannelServer on 127.0.0.1 (a
// free port). Per input: one TCP connection, and the input read as a script of steps, each a
// client frame with a well-formed header and a payload built from the input (ids from small
// ranges so that they meet, requests parsed from a table or from the input, put data made for
// the structures the record's operations have, or raw bytes), a write to the record (so that
// monitors have updates to send), the record replaced by a new one of the same name (so that
// channels are lost under the server), or a round trip that waits for the server to catch up. The
// script ends with a createChannel of a name no record has, whose answer (or the server closing
// the connection) is awaited with a deadline. Then the connection is closed, and the server's
// connection, channel and operation counts, and its bytes of frames arriving and of answers
// queued, must return to zero within a deadline.
//
// Every frame the server sends must have a valid header, a server command and a payload that
// parses as documented in docs/wire-format.md (data against the structure of the operation's
// opConnect, for operation ids the script created once). A breach of any of these aborts, so
// the fuzzer keeps the input.
//
// `quarn_fuzz_channel_server --write-seeds=DIR` writes a few scripts that reach the get, put
// and monitor paths, as a starting corpus, and exits. QUARN_FUZZ_VERBOSE=1 keeps the server's
// lines on standard error (they are dropped otherwise: most inputs end in a refused frame) and
// traces every frame sent and received, for replaying one input.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "quarn/lumet/lumet.h"
#include "quarn/sorvend/record.h"
#include "quarn/tessil/channel.h"
#include "quarn/tessil/channelServer.h"
#include "wire.h"

namespace wire = quarn::tessil::wire;
using namespace quarn::lumet;
using namespace quarn::tessil;
using quarn::sorvend::PVRecord;
using quarn::sorvend::PVRecordPtr;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* recordName = "quarnFuzzRecord";
// Deadlines of one input's phases; far above what a healthy server needs on loopback.
constexpr auto sendDeadline = std::chrono::seconds(10);
constexpr auto answerDeadline = std::chrono::seconds(10);
constexpr auto drainDeadline = std::chrono::seconds(10);
constexpr std::size_t maxSteps = 256;
constexpr std::size_t maxValueElements = 4096;  // above 2048 an array goes as its own segment
constexpr std::uint32_t numChannelIds = 4, numOpIds = 8;  // ids 1..n, so that steps meet
constexpr std::uint32_t sentinelIdBase = 0x80000000u;     // above every id a step uses

const bool verbose = std::getenv("QUARN_FUZZ_VERBOSE") != nullptr;

[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "channelServer fuzz: %s\n", what.c_str());
    std::abort();
}

// Requests the script can name by index. Some name fields the record lacks (the operation's
// structure leaves them out) or a monitor queue below 1 (refused), on purpose.
const char* const requestTable[] = {
    "",
    "field(value)",
    "value,timeStamp",
    "timeStamp.nanoseconds,alarm.severity",
    "record[queueSize=1]field(value,alarm)",
    "record[queueSize=3]",
    "alarm",
    "record[queueSize=0]field(value)",
    "nosuch",
    "value.nosuch",
};
constexpr std::size_t requestCount = sizeof(requestTable) / sizeof(requestTable[0]);

// Takes whatever is written and keeps nothing.
class DiscardBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Collects the structure of one "local" put connect.
class StructureProbe : public ChannelRequester, public ChannelPutRequester {
public:
    std::string getRequesterName() override { return "channelServerFuzz"; }
    void message(const std::string&, MessageType) override {}
    void channelCreated(const Status&, const ChannelPtr&) override {}
    void channelStateChange(const ChannelPtr&, Channel::ConnectionState) override {}
    void channelPutConnect(const Status& status, const ChannelPutPtr&,
                           const StructureConstPtr& s) override {
        std::lock_guard<std::mutex> g(mutex);
        done = true;
        if (status.isOK()) structure = s;
        changed.notify_all();
    }
    void putDone(const Status&, const ChannelPutPtr&) override {}
    void getDone(const Status&, const ChannelPutPtr&, const PVStructurePtr&,
                 const BitSetPtr&) override {}
    StructureConstPtr wait() {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return done; }))
            fault("no put connect from the local provider within 10 s");
        return structure;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    StructureConstPtr structure;
};

// What lives for the whole process: the record, the server, and the structure a put with each
// table request has (the record's structure where the request is refused).
struct Fixture {
    PVRecordPtr record;
    PVLongArrayPtr value;
    PVIntPtr severity;
    ChannelServerPtr server;
    unsigned short port = 0;
    std::vector<StructureConstPtr> putStructures;
    std::streambuf* savedCerr = nullptr;
    DiscardBuffer discarded;

    Fixture() {
        if (!verbose) {
            // The server writes a line per refused frame; only the last few would ever help.
            savedCerr = std::cerr.rdbuf(&discarded);
        }
        addRecord();

        ChannelProviderPtr local = getChannelProviderRegistry()->getProvider("local");
        if (!local) fault("no local provider");
        auto probeChannelRequester = std::make_shared<StructureProbe>();
        ChannelPtr channel = local->createChannel(recordName, probeChannelRequester);
        for (const char* text : requestTable) {
            PVStructurePtr request = CreateRequest::create()->createRequest(text);
            if (!request) fault(std::string("table request refused: ") + text);
            auto probe = std::make_shared<StructureProbe>();
            ChannelPutPtr put = channel->createChannelPut(probe, request);
            StructureConstPtr s = probe->wait();
            putStructures.push_back(s ? s : record->getPVStructure()->getStructure());
            put->destroy();
        }
        channel->destroy();

        ChannelServerConfig config;
        config.bindAddress = "127.0.0.1";
        config.port = 0;
        Status error;
        server = ChannelServer::create(config, &error);
        if (!server) fault("cannot start the server: " + error.getMessage());
        port = server->getPort();
        std::atexit([] { get().shutdown(); });
    }

    void shutdown() {
        if (server) server->destroy();
        server.reset();
        if (record) record->destroy();
        record.reset();
        if (savedCerr) std::cerr.rdbuf(savedCerr);
        savedCerr = nullptr;
    }

    static Fixture& get() {
        static Fixture* fixture = new Fixture;  // ends in shutdown(), at exit
        return *fixture;
    }

    // A new record under the name; the old one's channels are lost.
    void renewRecord() {
        PVRecordPtr old = record;
        old->destroy();
        addRecord();
    }
    void addRecord() {
        record = std::make_shared<PVRecord>(
            recordName, getStandardPVField()->scalarArray(pvLong, "timeStamp,alarm"));
        record->init();
        value = record->getPVStructure()->getSubField<PVLongArray>("value");
        severity = record->getPVStructure()->getSubField<PVInt>("alarm.severity");
        if (!value || !severity || !quarn::sorvend::getRecordDatabase()->addRecord(record))
            fault("cannot set up the record");
    }

    void writeValue(std::size_t n, std::uint8_t first) {
        shared_vector<int64> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = int64(first) + int64(i);
        record->lock();
        record->beginGroupPut();
        value->replace(freeze(v));
        record->endGroupPut();
        record->unlock();
    }
    void writeSeverity(int32 s) {
        record->lock();
        severity->put(s);
        record->unlock();
    }
};

// The input, read front to back; past its end every read gives zero.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}
    bool atEnd() const { return at >= size; }
    std::uint8_t u8() { return at < size ? data[at++] : 0; }
    std::uint16_t u16() { return std::uint16_t(u8() | (u8() << 8)); }
    std::uint32_t u32() { return std::uint32_t(u16()) | (std::uint32_t(u16()) << 16); }
    // A count: one byte, or when it is 255 a full u32 (to reach the large ones).
    std::uint32_t count() {
        const std::uint8_t b = u8();
        return b == 255 ? u32() : b;
    }
    // `u8` length (`u16` when `wide`), capped by `max` and by what is left.
    std::string bytes(std::size_t max, bool wide = false) {
        std::size_t n = wide ? u16() : u8();
        n = std::min({n, max, size - std::min(at, size)});
        std::string out(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return out;
    }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

// Steps of a script: its first byte modulo stepCount.
enum Step : std::uint8_t {
    stepCreateChannel = 0,
    stepDestroyChannel,
    stepCreateGet,
    stepCreatePut,
    stepCreateMonitor,
    stepDestroyOp,
    stepGet,
    stepPut,
    stepPutGet,
    stepMonitorStart,
    stepMonitorStop,
    stepMonitorGrant,
    stepRawFrame,
    stepWriteValue,
    stepRoundTrip,
    stepWriteSeverity,
    stepRenewRecord,
    stepCount
};

// One input's connection to the server: sends frames while taking in and checking what the
// server sends, with deadlines throughout.
class Client {
public:
    explicit Client(unsigned short port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) fault(std::string("socket: ") + std::strerror(errno));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            // A signal (libFuzzer's timer) may cut the call short; the connection goes on.
            if (errno != EINTR) fault(std::string("connect: ") + std::strerror(errno));
            pollfd p{fd, POLLOUT, 0};
            int r = -1;
            for (int i = 0; i < 100 && r < 0; ++i) {
                r = ::poll(&p, 1, 10000);
                if (r < 0 && errno != EINTR) break;
            }
            int error = 0;
            socklen_t length = sizeof error;
            if (r <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
                error != 0)
                fault(std::string("connect: ") +
                      (error ? std::strerror(error) : "no connection within 10 s"));
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    ~Client() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    bool serverClosed() const { return closed; }

    // Sends a frame. False once the server has closed the connection.
    bool send(wire::Writer&& writer) {
        wire::OutFrame frame = writer.finish();
        if (verbose)
            std::fprintf(stderr, "-> command %u, %zu bytes\n", unsigned(frame.bytes[6]),
                         frame.totalSize());
        std::vector<std::uint8_t> bytes;
        bytes.reserve(frame.totalSize());
        frame.forEachPiece([&](const void* p, std::size_t n) {
            bytes.insert(bytes.end(), static_cast<const std::uint8_t*>(p),
                         static_cast<const std::uint8_t*>(p) + n);
        });
        std::size_t sent = 0;
        const auto deadline = Clock::now() + sendDeadline;
        while (!closed && sent < bytes.size()) {
            if (Clock::now() > deadline)
                fault("the server did not take a frame of " + std::to_string(bytes.size()) +
                      " bytes in " + std::to_string(sendDeadline.count()) + " s");
            pollOnce(POLLOUT, 100);
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += std::size_t(n);
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                closed = true;  // reset by the server
            }
        }
        return !closed;
    }

    // Sends a createChannel of a name no record has and waits for its answer, or the server's
    // close. False when neither came before the deadline.
    bool roundTrip() {
        static std::uint32_t serial = 0;
        awaitedId = sentinelIdBase + (++serial & 0x7fffffffu);
        awaitedName = "quarnFuzzNoSuchRecord" + std::to_string(serial);
        answered = false;
        wire::Writer w(wire::cmdCreateChannel);
        w.u32(awaitedId);
        w.string(awaitedName);
        if (!send(std::move(w))) return true;
        const auto deadline = Clock::now() + answerDeadline;
        while (!answered && !closed && Clock::now() < deadline) pollOnce(0, 100);
        return answered || closed;
    }

    // What the script has said about ids, for the checks of the server's data frames.
    void noteCreate(std::uint32_t opId) { ++creates[opId]; }
    void noteRawCreate() { rawCreates = true; }

private:
    // Waits up to `ms` for the socket, reading whatever arrived. `events` adds POLLOUT.
    void pollOnce(short events, int ms) {
        pollfd p{fd, short(POLLIN | events), 0};
        const int r = ::poll(&p, 1, ms);
        if (r < 0 && errno != EINTR) fault(std::string("poll: ") + std::strerror(errno));
        if (r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) readAvailable();
    }

    void readAvailable() {
        for (int i = 0; i < 1024 && !closed; ++i) {
            auto space = assembler.prepare();
            const ssize_t n = ::recv(fd, space.first, space.second, 0);
            if (n == 0) {
                closed = true;
            } else if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (errno != EINTR) closed = true;
            } else {
                if (!assembler.commit(std::size_t(n)))
                    fault("the server sent a bad frame: " + assembler.error());
                while (assembler.hasFrame()) {
                    wire::Frame frame = assembler.takeFrame();
                    check(frame);
                }
            }
        }
    }

    // Data of an operation the script created exactly once, whose structure is known.
    StructureConstPtr dataStructure(std::uint32_t opId) const {
        auto c = creates.find(opId);
        auto s = structures.find(opId);
        if (rawCreates || c == creates.end() || c->second != 1 || s == structures.end()) return {};
        return s->second;
    }

    // A getDone or putGetDone: its data is read when the structure is known.
    template <typename Done>
    void checkDone(wire::Reader& r) const {
        const auto done = wire::decodeHead<Done>(r);
        if (!done.status.isOK()) return r.expectEnd();
        if (StructureConstPtr s = dataStructure(done.opId))
            done.readData(r, *getLumetCreate()->createPVStructure(s));
    }

    void check(const wire::Frame& frame) {
        if (!wire::isServerCommand(frame.command))
            fault("the server sent command " + std::to_string(frame.command));
        wire::Reader r = frame.reader();
        if (verbose) trace(frame);
        try {
            switch (frame.command) {
                case wire::cmdChannelResult: {
                    const auto result = wire::decode<wire::ChannelResult>(r);
                    const Status& status = result.status;
                    if (result.channelId == awaitedId &&
                        status.getMessage().find(awaitedName) != std::string::npos) {
                        if (status.isOK()) fault("a channel to " + awaitedName + " was created");
                        answered = true;
                    }
                    break;
                }
                case wire::cmdChannelLost:
                    wire::decode<wire::ChannelLost>(r);
                    break;
                case wire::cmdMonitorUnlisten:
                    wire::decode<wire::MonitorUnlisten>(r);
                    break;
                case wire::cmdOpConnect: {
                    const auto connect = wire::decode<wire::OpConnect>(r);
                    if (connect.status.isOK()) structures[connect.opId] = connect.structure;
                    break;
                }
                case wire::cmdPutDone:
                    wire::decode<wire::PutDone>(r);
                    break;
                case wire::cmdGetDone:
                    checkDone<wire::GetDone>(r);
                    break;
                case wire::cmdPutGetDone:
                    checkDone<wire::PutGetDone>(r);
                    break;
                case wire::cmdMonitorUpdate: {
                    const auto update = wire::decodeHead<wire::MonitorUpdate>(r);
                    if (StructureConstPtr s = dataStructure(update.opId))
                        wire::MonitorUpdate::readData(r, *getLumetCreate()->createPVStructure(s));
                    break;
                }
                default:
                    break;
            }
        } catch (const std::exception& e) {
            fault("the server sent a frame (command " + std::to_string(frame.command) +
                  ") that does not parse: " + e.what());
        }
    }

    static void trace(const wire::Frame& frame) {
        wire::Reader r = frame.reader();
        std::string text = "<- command " + std::to_string(frame.command) + ", " +
                           std::to_string(frame.size) + " bytes";
        try {
            text += ", id " + std::to_string(r.u32());
            if (frame.command == wire::cmdGetDone || frame.command == wire::cmdPutDone ||
                frame.command == wire::cmdPutGetDone)
                r.u32();
            if (frame.command != wire::cmdChannelLost && frame.command != wire::cmdMonitorUpdate &&
                frame.command != wire::cmdMonitorUnlisten) {
                const Status status = r.status();
                text += status.isOK() ? ", ok" : ", " + status.getMessage();
            }
        } catch (const std::exception&) {
        }
        std::fprintf(stderr, "%s\n", text.c_str());
    }

    int fd = -1;
    bool closed = false;
    wire::FrameAssembler assembler{std::size_t(1) << 30};
    std::uint32_t awaitedId = 0;
    std::string awaitedName;
    bool answered = false;
    std::map<std::uint32_t, int> creates;
    std::map<std::uint32_t, StructureConstPtr> structures;
    bool rawCreates = false;
};

void writeRequest(wire::Writer& w, Input& in) {
    const std::uint8_t kind = in.u8() % 4;
    if (kind == 0) {
        w.u8(0);  // no request: every field
    } else if (kind == 1) {
        wire::writeRequest(
            w, CreateRequest::create()->createRequest(requestTable[in.u8() % requestCount]));
    } else if (kind == 2) {
        // Parsed from the input; a refused text goes as "no request".
        wire::writeRequest(w, CreateRequest::create()->createRequest(in.bytes(128)));
    } else {
        w.u8(1);
        const std::string raw = in.bytes(1024, true);
        w.raw(raw.data(), raw.size());
    }
}

// Put data for one of the table's put structures, or raw bytes.
void writePutData(wire::Writer& w, Input& in, const Fixture& fixture) {
    const std::uint8_t kind = in.u8();
    if (kind % 4 == 3) {
        const std::string raw = in.bytes(4096, true);
        w.raw(raw.data(), raw.size());
        return;
    }
    PVStructurePtr pv =
        getLumetCreate()->createPVStructure(fixture.putStructures[in.u8() % requestCount]);
    const std::size_t n = in.u16() % (maxValueElements + 1);
    if (auto value = pv->getSubField<PVLongArray>("value")) {
        shared_vector<int64> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = int64(i);
        value->replace(freeze(v));
    }
    // Bits: the whole structure, or a mask over the offsets.
    BitSet bits;
    if (kind % 4 == 0) {
        bits.set(0);
    } else {
        const std::uint8_t mask = in.u8();
        for (std::size_t i = 1; i < pv->getNumberFields(); ++i)
            if (mask & (1u << (i % 8))) bits.set(i);
    }
    wire::writeData(w, *pv, bits);
}

std::uint16_t rawCommand(std::uint8_t c) {
    if (c < 240) return std::uint16_t(1 + c % 12);    // a client command
    if (c < 248) return std::uint16_t(64 + c - 240);  // a server command: the wrong direction
    return c;                                         // no command at all
}

// Runs one step; false once the connection is gone.
bool runStep(Client& client, Input& in, Fixture& fixture) {
    const std::uint8_t step = in.u8() % stepCount;
    auto channelId = [&] { return 1 + in.u8() % numChannelIds; };
    auto opId = [&] { return 1 + in.u8() % numOpIds; };
    switch (step) {
        case stepCreateChannel: {
            wire::Writer w(wire::cmdCreateChannel);
            w.u32(channelId());
            const std::uint8_t kind = in.u8() % 4;
            w.string(kind < 2    ? std::string(recordName)
                     : kind == 2 ? std::string("nosuch")
                                 : in.bytes(64));
            return client.send(std::move(w));
        }
        case stepDestroyChannel: {
            wire::Writer w(wire::cmdDestroyChannel);
            w.u32(channelId());
            return client.send(std::move(w));
        }
        case stepCreateGet:
        case stepCreatePut:
        case stepCreateMonitor: {
            wire::Writer w(step == stepCreateGet   ? wire::cmdCreateGet
                           : step == stepCreatePut ? wire::cmdCreatePut
                                                   : wire::cmdCreateMonitor);
            w.u32(channelId());
            const std::uint32_t op = opId();
            client.noteCreate(op);
            w.u32(op);
            writeRequest(w, in);
            return client.send(std::move(w));
        }
        case stepDestroyOp:
        case stepMonitorStop: {
            wire::Writer w(step == stepDestroyOp ? wire::cmdDestroyOp : wire::cmdMonitorStop);
            w.u32(opId());
            return client.send(std::move(w));
        }
        case stepGet:
        case stepPutGet: {
            wire::Writer w(step == stepGet ? wire::cmdGet : wire::cmdPutGet);
            w.u32(opId());
            w.u32(in.u32());
            return client.send(std::move(w));
        }
        case stepPut: {
            wire::Writer w(wire::cmdPut);
            w.u32(opId());
            w.u32(in.u32());
            writePutData(w, in, fixture);
            return client.send(std::move(w));
        }
        case stepMonitorStart:
        case stepMonitorGrant: {
            wire::Writer w(step == stepMonitorStart ? wire::cmdMonitorStart
                                                    : wire::cmdMonitorGrant);
            w.u32(opId());
            w.u32(in.count());
            // The window's bytes, in KiB.
            if (step == stepMonitorStart) w.u64(std::uint64_t(in.count()) << 10);
            return client.send(std::move(w));
        }
        case stepRawFrame: {
            const std::uint16_t command = rawCommand(in.u8());
            if (command == wire::cmdCreateGet || command == wire::cmdCreatePut ||
                command == wire::cmdCreateMonitor)
                client.noteRawCreate();
            wire::Writer w(static_cast<wire::Command>(command));
            const std::string raw = in.bytes(4096, true);
            w.raw(raw.data(), raw.size());
            return client.send(std::move(w));
        }
        case stepWriteValue: {
            const std::size_t n = in.u16() % (maxValueElements + 1);
            fixture.writeValue(n, in.u8());
            return true;
        }
        case stepRoundTrip:
            if (!client.roundTrip()) fault("no answer to a createChannel within 10 s");
            return !client.serverClosed();
        case stepWriteSeverity:
            fixture.writeSeverity(int32(in.u8() % 4));
            return true;
        case stepRenewRecord:
            fixture.renewRecord();
            return true;
    }
    return true;
}

std::string counts(const ChannelServer& server) {
    return "connections " + std::to_string(server.numberConnections()) + ", channels " +
           std::to_string(server.numberChannels()) + ", operations " +
           std::to_string(server.numberOperations()) + ", arriving bytes " +
           std::to_string(server.arrivingBytes()) + ", queued bytes " +
           std::to_string(server.queuedBytes());
}

// Nothing held for a client: no connection, channel or operation, no frame arriving, no answer
// queued.
bool drained(const ChannelServer& server) {
    return server.numberConnections() == 0 && server.numberChannels() == 0 &&
           server.numberOperations() == 0 && server.arrivingBytes() == 0 &&
           server.queuedBytes() == 0;
}

// ---- seeds: scripts in the step encoding above

class Script {
public:
    Script& step(Step s) { return u8(s); }
    Script& u8(std::uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    Script& u16(std::uint16_t v) { return u8(std::uint8_t(v)).u8(std::uint8_t(v >> 8)); }
    Script& u32(std::uint32_t v) { return u16(std::uint16_t(v)).u16(std::uint16_t(v >> 16)); }
    // Ids are 1 + byte % range.
    Script& channel(std::uint32_t id) { return u8(std::uint8_t(id - 1)); }
    Script& op(std::uint32_t id) { return u8(std::uint8_t(id - 1)); }
    Script& createChannel(std::uint32_t id) { return step(stepCreateChannel).channel(id).u8(0); }
    // An operation with table request `request`.
    Script& create(Step kind, std::uint32_t ch, std::uint32_t id, std::uint8_t request) {
        return step(kind).channel(ch).op(id).u8(1).u8(request);
    }
    Script& write(std::uint16_t n) { return step(stepWriteValue).u16(n).u8(7); }
    std::vector<std::uint8_t> bytes;
};

void writeSeeds(const std::string& dir) {
    std::vector<Script> seeds(5);
    // A get and a put-get read, a put of the whole value, a read back.
    seeds[0].createChannel(1).create(stepCreateGet, 1, 1, 0).create(stepCreatePut, 1, 2, 1);
    seeds[0]
        .step(stepRoundTrip)
        .step(stepGet)
        .op(1)
        .u32(1)
        .step(stepPut)
        .op(2)
        .u32(2)
        .u8(0)
        .u8(1)
        .u16(100);
    seeds[0].step(stepPutGet).op(2).u32(3).step(stepGet).op(1).u32(4).step(stepRoundTrip);
    // A monitor with credit, written to, granted more, stopped, and destroyed with its channel.
    seeds[1]
        .createChannel(2)
        .create(stepCreateMonitor, 2, 3, 4)
        .step(stepMonitorStart)
        .op(3)
        .u8(2)
        .u8(64);
    seeds[1].write(10).write(3000).step(stepWriteSeverity).u8(2).step(stepRoundTrip);
    seeds[1]
        .step(stepMonitorGrant)
        .op(3)
        .u8(5)
        .write(20)
        .step(stepRoundTrip)
        .step(stepMonitorStop)
        .op(3);
    seeds[1].step(stepDestroyChannel).channel(2);
    // Two channels, a put with a field mask and a large array, operations destroyed one by one.
    seeds[2]
        .createChannel(1)
        .createChannel(2)
        .create(stepCreatePut, 2, 5, 2)
        .create(stepCreateGet, 1, 6, 3);
    seeds[2].step(stepRoundTrip).step(stepPut).op(5).u32(9).u8(1).u8(2).u16(4000).u8(0xff);
    seeds[2].step(stepGet).op(6).u32(1).step(stepDestroyOp).op(5).step(stepDestroyOp).op(6);
    // A monitor left running while the record is written, the connection closed under it.
    seeds[3]
        .createChannel(1)
        .create(stepCreateMonitor, 1, 1, 0)
        .step(stepMonitorStart)
        .op(1)
        .u8(255)
        .u32(1000)
        .u8(255)
        .u32(1 << 14);
    for (int i = 0; i < 8; ++i) seeds[3].write(std::uint16_t(1 + 500 * i));
    // The record replaced under a channel with a get and a started monitor, then the channel
    // made again on the new record.
    seeds[4].createChannel(1).create(stepCreateGet, 1, 1, 0).create(stepCreateMonitor, 1, 2, 1);
    seeds[4]
        .step(stepMonitorStart)
        .op(2)
        .u8(3)
        .u8(16)
        .step(stepRoundTrip)
        .step(stepRenewRecord)
        .step(stepRoundTrip);
    seeds[4].step(stepGet).op(1).u32(1).step(stepDestroyChannel).channel(1).createChannel(1);
    seeds[4]
        .create(stepCreateMonitor, 1, 3, 0)
        .step(stepMonitorStart)
        .op(3)
        .u8(3)
        .u8(16)
        .write(5)
        .step(stepRoundTrip);
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        const std::string path = dir + "/seed-" + std::to_string(i);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(seeds[i].bytes.data()),
                  std::streamsize(seeds[i].bytes.size()));
        if (!out) fault("cannot write " + path);
    }
    std::printf("wrote %zu seeds to %s\n", seeds.size(), dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    const std::string flag = "--write-seeds=";
    for (int i = 1; i < *argc; ++i) {
        const std::string arg = (*argv)[i];
        if (arg.compare(0, flag.size(), flag) == 0) {
            writeSeeds(arg.substr(flag.size()));
            std::exit(0);
        }
    }
    Fixture::get();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture& fixture = Fixture::get();
    ChannelServer& server = *fixture.server;
    if (!drained(server)) fault("the server holds something before the input: " + counts(server));
    Input in(data, size);
    {
        Client client(fixture.port);
        for (std::size_t i = 0; i < maxSteps && !in.atEnd(); ++i)
            if (!runStep(client, in, fixture)) break;
        if (!client.roundTrip())
            fault("no answer to the last createChannel within 10 s; " + counts(server));
    }
    const auto deadline = Clock::now() + drainDeadline;
    while (!drained(server) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!drained(server))
        fault("the server still holds, 10 s after the connection closed: " + counts(server));
    return 0;
}
