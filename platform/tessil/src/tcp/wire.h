// The frame codec of the "tcp" provider and the channel server: frame headers, payload writing
// with zero-copy array segments, payload reading with arrays that alias the frame buffer, and
// the incremental frame assembler. No sockets here, so the decoder can be fed any bytes (tests,
// fuzzing). The byte layout is described in docs/wire-format.md.
//
// Not thread-safe: each object is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarn/lumet/bitSet.h"
#include "quarn/lumet/fieldTypes.h"
#include "quarn/lumet/data.h"
#include "quarn/lumet/status.h"

namespace quarn::tessil::wire {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire format is little-endian");

constexpr std::uint32_t frameMagic = 0x57524e51;  // bytes "QNRW"
constexpr std::uint16_t protocolVersion = 1;
constexpr std::size_t headerSize = 16;

enum Command : std::uint16_t {
    // client to server
    cmdCreateChannel = 1,   // u32 channelId, string name
    cmdDestroyChannel = 2,  // u32 channelId
    cmdCreateGet = 3,       // u32 channelId, u32 opId, request
    cmdCreatePut = 4,       // u32 channelId, u32 opId, request
    cmdCreateMonitor = 5,   // u32 channelId, u32 opId, request
    cmdDestroyOp = 6,       // u32 opId
    cmdGet = 7,             // u32 opId, u32 seq
    cmdPut = 8,             // u32 opId, u32 seq, data
    cmdPutGet = 9,          // u32 opId, u32 seq
    cmdMonitorStart = 10,   // u32 opId, u32 credit
    cmdMonitorStop = 11,    // u32 opId
    cmdMonitorGrant = 12,   // u32 opId, u32 count
    // server to client
    cmdChannelResult = 64,   // u32 channelId, status
    cmdChannelLost = 65,     // u32 channelId
    cmdOpConnect = 66,       // u32 opId, status, [introspection when ok]
    cmdGetDone = 67,         // u32 opId, u32 seq, status, [data when ok]
    cmdPutDone = 68,         // u32 opId, u32 seq, status
    cmdPutGetDone = 69,      // u32 opId, u32 seq, status, [data when ok]
    cmdMonitorUpdate = 70,   // u32 opId, data, bitset overrun
    cmdMonitorUnlisten = 71  // u32 opId
};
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
// point into buffers kept alive by `keep` until the frame is written.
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
    static constexpr std::size_t segmentThreshold = 16 * 1024;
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
    static constexpr std::size_t decodeSlack = 64 * 1024;
    Reader() = default;
    Reader(const std::uint8_t* data, std::size_t size, std::shared_ptr<const void> owner)
        : base(data), end(size), owner(std::move(owner)), decodeAllowance(2 * size + decodeSlack) {}
    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::uint64_t u64();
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
    static constexpr std::size_t stagingSize = 64 * 1024;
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
    std::size_t budgetHeld = 0;  // taken from budget for the payload being received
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
