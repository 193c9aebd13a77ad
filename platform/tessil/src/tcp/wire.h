// The frame codec of the "tcp" provider and the channel server: frame headers, payload writing
// with zero-copy array segments, payload reading with arrays that alias the frame buffer, and
// the incremental frame assembler. No sockets here, so the decoder can be fed any bytes (tests,
// fuzzing). The message types below lay out each command's payload; docs/wire-format.md
// describes the bytes.
//
// Not thread-safe: each object is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "quarn/lumet/bitSet.h"
#include "quarn/lumet/data.h"
#include "quarn/lumet/fieldTypes.h"
#include "quarn/lumet/status.h"

namespace quarn::tessil::wire {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire format is little-endian");

constexpr std::uint32_t frameMagic = 0x57524e51;  // bytes "QNRW"
constexpr std::uint16_t protocolVersion = 2;
constexpr std::size_t headerSize = 16;

// Each command's payload is laid out by the message type of the same name below.
enum Command : std::uint16_t {
    // client to server
    cmdCreateChannel = 1,
    cmdDestroyChannel = 2,
    cmdCreateGet = 3,
    cmdCreatePut = 4,
    cmdCreateMonitor = 5,
    cmdDestroyOp = 6,
    cmdGet = 7,
    cmdPut = 8,
    cmdPutGet = 9,
    cmdMonitorStart = 10,
    cmdMonitorStop = 11,
    cmdMonitorGrant = 12,
    // server to client
    cmdChannelResult = 64,
    cmdChannelLost = 65,
    cmdOpConnect = 66,
    cmdGetDone = 67,
    cmdPutDone = 68,
    cmdPutGetDone = 69,
    cmdMonitorUpdate = 70,
    cmdMonitorUnlisten = 71,
    cmdMonitorWindow = 72,
    // either way
    cmdHeartbeat = 96
};
// Whether a client may send the command (isClientCommand) or a server (isServerCommand); a
// heartbeat is both.
bool isClientCommand(std::uint16_t command);
bool isServerCommand(std::uint16_t command);
// Commands whose payload carries data or introspection, and so may be large; every other
// command holds a few ids, a name or a request.
bool carriesData(std::uint16_t command);

// Any malformed input: short payload, bad type code, nesting too deep, sizes that do not fit.
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// Input that is well formed but passes a limit of the reader: a payload decoding to more
// memory than it may take, a request with more fields than allowed (FieldLimitError).
class LimitError : public DecodeError {
public:
    using DecodeError::DecodeError;
};
class FieldLimitError : public LimitError {
public:
    using LimitError::LimitError;
};

// A frame ready to send: header and small fields in `bytes`, large arrays as segments that
// point into buffers kept alive by `keep` until the frame is written. Frames appended to it
// follow it in the same pieces.
struct OutFrame {
    struct Segment {
        std::size_t at;  // position in `bytes` the segment goes before
        const void* data;
        std::size_t size;
    };
    std::vector<std::uint8_t> bytes;
    std::vector<Segment> segments;
    std::vector<std::shared_ptr<const void>> keep;
    std::size_t totalSize() const;
    // Puts the frame `next` after this one, so that one gather write sends both.
    void append(OutFrame&& next);
    // Calls visit(pointer, size) for each piece in wire order.
    template <typename F>
    void forEachPiece(F&& visit) const {
        std::size_t from = 0;
        for (const Segment& s : segments) {
            if (s.at > from) visit(bytes.data() + from, s.at - from);
            if (s.size) visit(s.data, s.size);
            from = s.at;
        }
        if (bytes.size() > from) visit(bytes.data() + from, bytes.size() - from);
    }
};

// Builds one frame. Arrays of at least `segmentThreshold` bytes are sent from their own
// buffer; smaller ones are copied into `bytes`.
class Writer {
public:
    static constexpr std::size_t segmentThreshold = std::size_t{16} * 1024;
    explicit Writer(Command command);
    void u8(std::uint8_t v) { raw(&v, 1); }
    void u16(std::uint16_t v) { raw(&v, 2); }
    void u32(std::uint32_t v) { raw(&v, 4); }
    void u64(std::uint64_t v) { raw(&v, 8); }
    void raw(const void* data, std::size_t size);
    void string(const std::string& s);
    void status(const lumet::Status& status);
    // Pads with zeros to the next multiple of 8 of the payload position.
    void align8();
    // `size` bytes at `data`, aligned and padded to 8; `keep` holds them until sent.
    void array(const void* data, std::size_t size, const std::shared_ptr<const void>& keep);
    // Fills in the header; the writer is spent afterwards.
    OutFrame finish();

private:
    std::size_t position() const { return frame.bytes.size() + segmentBytes - headerSize; }
    OutFrame frame;
    std::size_t segmentBytes = 0;
    Command command;
};

// Reads a payload. Arrays are handed out as views sharing `owner`, the payload's storage.
// What a payload decodes into that is not an alias of it (strings, boolean arrays) may take
// at most twice the payload plus decodeSlack bytes, so a few bytes on the wire cannot become
// many times as much memory.
class Reader {
public:
    static constexpr std::size_t decodeSlack = std::size_t{64} * 1024;
    Reader() = default;
    Reader(const std::uint8_t* data, std::size_t size, std::shared_ptr<const void> owner)
        : base(data), end(size), owner(std::move(owner)), decodeAllowance(2 * size + decodeSlack) {}
    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::uint64_t u64();
    // The next u32 without moving past it: the id a message leads with, for a receiver that
    // finds whom the message is for before it decodes the message.
    std::uint32_t peekU32() const;
    void raw(void* out, std::size_t size);
    std::string string();
    lumet::Status status();
    void align8();
    // `size` bytes in place (after alignment), with their position checked.
    const std::uint8_t* take(std::size_t size);
    std::size_t remaining() const { return end - pos; }
    bool atEnd() const { return pos == end; }
    void expectEnd() const;
    const std::shared_ptr<const void>& getOwner() const { return owner; }
    // Counts `bytes` of decoded memory against the allowance; throws DecodeError past it.
    void charge(std::size_t bytes);

private:
    const std::uint8_t* base = nullptr;
    std::size_t pos = 0;
    std::size_t end = 0;
    std::shared_ptr<const void> owner;
    std::size_t decodeAllowance = decodeSlack;
};

// Introspection.
void writeStructure(Writer& w, const lumet::Structure& structure);
lumet::StructureConstPtr readStructure(Reader& r);

// Bit sets: u32 word count, then the 64-bit words. A reader that knows how many bits can be
// meant refuses more words than they fill.
void writeBitSet(Writer& w, const lumet::BitSet& bits);
lumet::BitSetPtr readBitSet(Reader& r, std::size_t maxBits = std::size_t(1) << 31);

// Data: the bit set, then the value of every marked field in offset order (a marked structure
// stands for all of it).
void writeData(Writer& w, const lumet::PVStructure& pv, const lumet::BitSet& bits);
// Reads the bit set and the fields into `pv`, which must have the writer's introspection.
// Arrays alias the reader's owner. Returns the bit set.
lumet::BitSetPtr readData(Reader& r, lumet::PVStructure& pv);

// A request structure: introspection, then every field. The reader refuses one with more
// than `maxFields` fields, counted at every level.
void writeRequest(Writer& w, const lumet::PVStructurePtr& request);
lumet::PVStructurePtr readRequest(Reader& r, std::size_t maxFields = std::size_t(-1));

// One received frame: its command and its payload (64-byte aligned storage).
struct Frame {
    std::uint16_t command = 0;
    std::shared_ptr<const void> storage;
    const std::uint8_t* payload = nullptr;
    std::size_t size = 0;
    Reader reader() const { return Reader(payload, size, storage); }
};

// ---- Messages: one type per command, the fields of its payload.
//
// A message's `layout` ties its fields in wire order: encode() writes and decode() reads them
// through it, so a command's layout is written once, here, for the sender and the receiver
// alike. Field kinds: std::uint32_t as u32, std::uint64_t as u64, std::string as string, Status as
// status, and PVStructurePtr as a request (none when null).
//
//   connection.send(wire::encode(wire::Get{opId, seq}));
//   wire::Reader r = frame.reader();
//   wire::Get get = wire::decode<wire::Get>(r);  // all of the payload, else DecodeError
//
// Put, GetDone, PutGetDone and MonitorUpdate carry data: the marked fields of a structure the
// message does not hold. Their encode() takes that structure and its bits and sends large
// arrays from the structure's own buffers. The receiver reads data into a structure of its
// own, which it knows only once the head has named the operation: decodeHead() reads the
// message's fields and leaves the reader at the data, and the message's readData() reads the
// rest into that structure, arrays aliasing the frame, and checks the payload's end.

namespace detail {
inline void putField(Writer& w, std::uint32_t v) { w.u32(v); }
inline void putField(Writer& w, std::uint64_t v) { w.u64(v); }
inline void putField(Writer& w, const std::string& v) { w.string(v); }
inline void putField(Writer& w, const lumet::Status& v) { w.status(v); }
inline void putField(Writer& w, const lumet::PVStructurePtr& v) { writeRequest(w, v); }
inline void takeField(Reader& r, std::uint32_t& v, std::size_t) { v = r.u32(); }
inline void takeField(Reader& r, std::uint64_t& v, std::size_t) { v = r.u64(); }
inline void takeField(Reader& r, std::string& v, std::size_t) { v = r.string(); }
inline void takeField(Reader& r, lumet::Status& v, std::size_t) { v = r.status(); }
inline void takeField(Reader& r, lumet::PVStructurePtr& v, std::size_t maxRequestFields) {
    v = readRequest(r, maxRequestFields);
}

template <typename M>
void writeFields(Writer& w, const M& m) {
    std::apply([&](const auto&... field) { (putField(w, field), ...); }, M::layout(m));
}
template <typename M>
M readFields(Reader& r, std::size_t maxRequestFields) {
    M m;
    std::apply([&](auto&... field) { (takeField(r, field, maxRequestFields), ...); }, M::layout(m));
    return m;
}

template <typename M, typename = void>
constexpr bool dataFollows = false;
template <typename M>
constexpr bool dataFollows<M, std::void_t<decltype(M::dataFollows)>> = M::dataFollows;
}  // namespace detail

// Messages that name a channel (DestroyChannel, ChannelLost) or an operation (DestroyOp,
// MonitorStop, MonitorUnlisten) and say nothing more.
template <Command C>
struct ChannelMessage {
    static constexpr Command command = C;
    std::uint32_t channelId = 0;
    template <typename M>
    static auto layout(M& m) {
        return std::tie(m.channelId);
    }
};
template <Command C>
struct OpMessage {
    static constexpr Command command = C;
    std::uint32_t opId = 0;
    template <typename M>
    static auto layout(M& m) {
        return std::tie(m.opId);
    }
};

// -- client to server

// Opens a channel to the record `name` under the client's id for it; answered by ChannelResult.
struct CreateChannel {
    static constexpr Command command = cmdCreateChannel;
    std::uint32_t channelId = 0;
    std::string name;
    template <typename M>
    static auto layout(M& m) {
        return std::tie(m.channelId, m.name);
    }
};

// Closes a channel; its operations go with it. No answer.
using DestroyChannel = ChannelMessage<cmdDestroyChannel>;

// Creates an operation on a channel under the client's id for it, with the client's request;
// answered by OpConnect.
template <Command C>
struct CreateOp {
    static constexpr Command command = C;
    std::uint32_t channelId = 0;
    std::uint32_t opId = 0;
    lumet::PVStructurePtr request;
    template <typename M>
    static auto layout(M& m) {
        return std::tie(m.channelId, m.opId, m.request);
    }
};
using CreateGet = CreateOp<cmdCreateGet>;
using CreatePut = CreateOp<cmdCreatePut>;
using CreateMonitor = CreateOp<cmdCreateMonitor>;

// Ends an operation. No answer.
using DestroyOp = OpMessage<cmdDestroyOp>;

// Asks a get for the value (Get), or a put for the record's value (PutGet); the GetDone or
// PutGetDone that answers carries the same seq.
template <Command C>
struct GetRequest {
    static constexpr Command command = C;
    std::uint32_t opId = 0;
    std::uint32_t seq = 0;
    template <typename M>
    static auto layout(M& m) {
        return std::tie(m.opId, m.seq);
    }
};
using Get = GetRequest<cmdGet>;
using PutGet = GetRequest<cmdPutGet>;

// Writes the data to a put's record; answered by PutDone with the same seq.
struct Put {
    static constexpr Command command = cmdPut;
    static constexpr bool dataFollows = true;
    std::uint32_t opId = 0;
    std::uint32_t seq = 0;
    template <typename M>
    static auto layout(M& m) {
        return std::tie(m.opId, m.seq);
    }
    // The data into `pv`, the structure of the put's connection; returns its bits.
    static lumet::BitSetPtr readData(Reader& r, lumet::PVStructure& pv);
};

// A monitor's window of updates in flight: `count` updates, or `bytes` bytes of update frames
// (headers included), sent and not yet handed back by a MonitorGrant.
template <Command C>
struct MonitorWindowMessage {
    static constexpr Command command = C;
    std::uint32_t opId = 0;
    std::uint32_t count = 0;
    std::uint64_t bytes = 0;
    template <typename M>
    static auto layout(M& m) {
        return std::tie(m.opId, m.count, m.bytes);
    }
};

// Starts a monitor with the client's window: the server starts no update while the window is
// full. What is in flight stays counted across a stop and a later start; only a new connection
// begins at nothing.
using MonitorStart = MonitorWindowMessage<cmdMonitorStart>;

// Stops a monitor; updates in flight stay in flight until granted back.
using MonitorStop = OpMessage<cmdMonitorStop>;

// Hands the oldest `count` updates in flight back to the window: the client has taken them
// off the connection (into its queue, or merged there). The server knows each one's size, so
// the bytes come back with them.
struct MonitorGrant {
    static constexpr Command command = cmdMonitorGrant;
    std::uint32_t opId = 0;
    std::uint32_t count = 0;
    template <typename M>
    static auto layout(M& m) {
        return std::tie(m.opId, m.count);
    }
};

// -- server to client

// Whether a channel was created.
struct ChannelResult {
    static constexpr Command command = cmdChannelResult;
    std::uint32_t channelId = 0;
    lumet::Status status;
    template <typename M>
    static auto layout(M& m) {
        return std::tie(m.channelId, m.status);
    }
};

// A channel's record is no longer served.
using ChannelLost = ChannelMessage<cmdChannelLost>;

// Whether an operation was created; when the status is ok, the introspection of its data
// follows the fields of `layout` (the only time it travels).
struct OpConnect {
    static constexpr Command command = cmdOpConnect;
    std::uint32_t opId = 0;
    lumet::Status status;
    lumet::StructureConstPtr structure;  // set exactly when status is ok
    template <typename M>
    static auto layout(M& m) {
        return std::tie(m.opId, m.status);
    }
};

// The answer of a get (GetDone) or of a put's get (PutGetDone); the data follows when the
// status is ok.
template <Command C>
struct DataDone {
    static constexpr Command command = C;
    static constexpr bool dataFollows = true;
    std::uint32_t opId = 0;
    std::uint32_t seq = 0;
    lumet::Status status;
    template <typename M>
    static auto layout(M& m) {
        return std::tie(m.opId, m.seq, m.status);
    }
    // The data into `pv`, the structure of the operation's connection, when the status is ok;
    // returns its bits, or null when the status is not ok and no data came.
    lumet::BitSetPtr readData(Reader& r, lumet::PVStructure& pv) const;
};
using GetDone = DataDone<cmdGetDone>;
using PutGetDone = DataDone<cmdPutGetDone>;

// The answer of a put.
struct PutDone {
    static constexpr Command command = cmdPutDone;
    std::uint32_t opId = 0;
    std::uint32_t seq = 0;
    lumet::Status status;
    template <typename M>
    static auto layout(M& m) {
        return std::tie(m.opId, m.seq, m.status);
    }
};

// One update of a monitor: the data (changed bits), then the overrun bits.
struct MonitorUpdate {
    static constexpr Command command = cmdMonitorUpdate;
    static constexpr bool dataFollows = true;
    std::uint32_t opId = 0;
    template <typename M>
    static auto layout(M& m) {
        return std::tie(m.opId);
    }
    struct Bits {
        lumet::BitSetPtr changed, overrun;
    };
    // The data into `pv`, the structure of the monitor's connection, and the overrun bits.
    static Bits readData(Reader& r, lumet::PVStructure& pv);
};

// A monitor's record is no longer served; no updates follow.
using MonitorUnlisten = OpMessage<cmdMonitorUnlisten>;

// The answer of a MonitorStart: the window the server keeps for the monitor, the client's cut
// to the server's bounds. The client grants by halves of this one.
using MonitorWindow = MonitorWindowMessage<cmdMonitorWindow>;

// -- either way

// Says "still here" on a connection that has had nothing else to send for a while, so that
// the other end can tell a quiet peer from a lost one. No payload, no answer.
struct Heartbeat {
    static constexpr Command command = cmdHeartbeat;
    template <typename M>
    static auto layout(M&) {
        return std::tie();
    }
};

// -- encoding and decoding

// The frame of a message without data.
template <typename M>
OutFrame encode(const M& m) {
    static_assert(!detail::dataFollows<M>,
                  "a message with data is encoded with its structure and bits");
    Writer w(M::command);
    detail::writeFields(w, m);
    return w.finish();
}
// With the structure when the status is ok (it must then be set).
OutFrame encode(const OpConnect& m);
// The messages with data: `changed` marks the fields of `pv` that travel. The frame refers to
// large arrays of `pv` and keeps them alive.
OutFrame encode(const Put& m, const lumet::PVStructure& pv, const lumet::BitSet& changed);
// With the data when the status is ok (`pv` and `changed` must then be given).
template <Command C>
OutFrame encode(const DataDone<C>& m, const lumet::PVStructure* pv, const lumet::BitSet* changed);
OutFrame encode(const MonitorUpdate& m, const lumet::PVStructure& pv, const lumet::BitSet& changed,
                const lumet::BitSet& overrun);

// A message without data from all of the payload. A request in it may have at most
// `maxRequestFields` fields, counted at every level (FieldLimitError past them).
template <typename M>
M decode(Reader& r, std::size_t maxRequestFields = std::size_t(-1)) {
    static_assert(!detail::dataFollows<M>,
                  "a message with data is read with decodeHead and readData");
    M m = detail::readFields<M>(r, maxRequestFields);
    r.expectEnd();
    return m;
}
template <>
OpConnect decode<OpConnect>(Reader& r, std::size_t maxRequestFields);

// The fields of a message with data; `r` is left at the data, for the message's readData.
template <typename M>
M decodeHead(Reader& r) {
    static_assert(detail::dataFollows<M>, "a message without data is read with decode");
    return detail::readFields<M>(r, std::size_t(-1));
}

// Memory shared by many holders under one limit: frames still arriving on every connection
// of a server, or answers queued for them. Thread-safe (atomic).
class ByteBudget {
public:
    explicit ByteBudget(std::size_t limit = std::size_t(-1)) : limit(limit) {}
    // Takes `n` bytes; false, taking nothing, when that would pass the limit.
    bool take(std::size_t n);
    // Takes `n` bytes whatever the limit (for what is counted, not bounded).
    void add(std::size_t n);
    void give(std::size_t n) { used.fetch_sub(n, std::memory_order_relaxed); }
    std::size_t inUse() const { return used.load(std::memory_order_relaxed); }
    std::size_t highest() const { return peak.load(std::memory_order_relaxed); }
    const std::size_t limit;

private:
    void raisePeak(std::size_t now);
    std::atomic<std::size_t> used{0}, peak{0};
};

// Cuts a byte stream into frames. Memory for a payload is taken as its bytes arrive: the
// buffer starts at most at `allowance` bytes (64 KiB, or twice the largest payload this
// stream has completed) and doubles as it fills, never past what the header claims, so a
// header that lies about its length costs little. A frame's payload may hold `maxPayload`
// bytes when its command carries data, `maxControlPayload` otherwise. With a budget, the
// memory of a frame still arriving is taken from it, and a frame that would pass it is a
// protocol violation.
class FrameAssembler {
public:
    static constexpr std::size_t stagingSize = std::size_t{64} * 1024;
    explicit FrameAssembler(std::size_t maxPayload, std::size_t maxControlPayload = std::size_t(-1),
                            std::shared_ptr<ByteBudget> budget = nullptr);
    ~FrameAssembler();
    FrameAssembler(const FrameAssembler&) = delete;
    FrameAssembler& operator=(const FrameAssembler&) = delete;

    // Where the next received bytes go and how many fit. Never empty.
    std::pair<std::uint8_t*, std::size_t> prepare();
    // `n` bytes were written at the place prepare() gave. False on a protocol violation
    // (error() says which); the stream is then unusable.
    bool commit(std::size_t n);
    // Complete frames, oldest first.
    bool hasFrame() const { return !frames.empty(); }
    Frame takeFrame();
    const std::string& error() const { return errorText; }
    // Which limit a frame passed, when that was the violation.
    enum class Limit { none, payload, controlPayload, arriving };
    Limit overLimit() const { return limitHit; }
    // True when part of a frame has arrived and the rest has not.
    bool midFrame() const { return inPayload || stagingEnd > stagingBegin; }
    // Bytes of the large payload being received that have not arrived yet; 0 when none is.
    std::size_t payloadMissing() const { return inPayload ? payloadSize - payloadFilled : 0; }

private:
    bool parseStaging();
    bool fail(std::string text);
    bool growPayload();
    bool takeBudget(std::size_t n);

    const std::size_t maxPayload, maxControlPayload;
    const std::shared_ptr<ByteBudget> budget;
    std::size_t budgetHeld = 0;         // taken from budget for the payload being received
    std::vector<std::uint8_t> staging;  // headers and small frames
    std::size_t stagingBegin = 0, stagingEnd = 0;
    // The large payload being received straight into its own buffer (when active).
    bool inPayload = false;
    std::uint16_t payloadCommand = 0;
    std::shared_ptr<void> payloadStorage;
    std::size_t payloadCapacity = 0, payloadFilled = 0, payloadSize = 0;
    std::size_t largestCompleted = 0;
    std::vector<Frame> frames;
    std::size_t framesTaken = 0;
    std::string errorText;
    Limit limitHit = Limit::none;
};

}  // namespace quarn::tessil::wire
