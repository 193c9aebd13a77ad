/*
 * Turns messages and structured values into framed bytes and back, and cuts an incoming byte
 * stream into frames. Going out, an encode() function fills a Writer with the message's fields,
 * then any introspection or marked data, and finish() stamps the header last, once the length is
 * known. Coming in, FrameAssembler alternates prepare() and commit() until whole frames queue up,
 * and a Reader over each payload walks the same layout in the same order. Values travel without
 * types or names, so both ends must hold the same introspection, and each write function here has
 * a read function that must change with it. Malformed payloads surface as DecodeError, while a
 * broken stream makes commit() return false from then on.
 */
#include "wire.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

#include "quarn/lumet/sharedVector.h"

namespace quarn::tessil::wire {

using namespace quarn::lumet;

namespace {
// Nesting of structures accepted from the wire: room for a request naming a field of the
// deepest dotted name the request parser accepts (32 parts) inside its "field" structure.
constexpr int maxDepth = 40;
// The kind byte writeField() puts before each field and readField() branches on. These values are
// part of the wire format, so both ends must agree on them.
constexpr std::uint8_t tagScalar = 0, tagArray = 1, tagStructure = 2;
}  // namespace

bool isClientCommand(std::uint16_t c) {
    // Accepts 1 to 12 and 96. The numbers between the two directions, such as 13 to 63, belong to
    // neither test, and parseStaging() refuses them as unknown.
    return (c >= cmdCreateChannel && c <= cmdMonitorGrant) || c == cmdHeartbeat;
}
bool isServerCommand(std::uint16_t c) {
    return (c >= cmdChannelResult && c <= cmdMonitorWindow) || c == cmdHeartbeat;
}
bool carriesData(std::uint16_t c) {
    return c == cmdPut || c == cmdOpConnect || c == cmdGetDone || c == cmdPutGetDone ||
           c == cmdMonitorUpdate;
}

// ---- ByteBudget

void ByteBudget::raisePeak(std::size_t now) {
    // A failed exchange reloads `seen`, so the loop ends either when this value is stored or when
    // another thread has already recorded a higher peak. Relaxed order is enough because the
    // counters guard no other memory.
    std::size_t seen = peak.load(std::memory_order_relaxed);
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}

bool ByteBudget::take(std::size_t n) {
    std::size_t seen = used.load(std::memory_order_relaxed);
    do {
        // Testing `n > limit` first keeps `limit - n` from wrapping. With a limit of 100 and 70 in
        // use, taking 40 is refused since 70 > 60, while taking 30 just fits. After a lost
        // exchange `seen` is fresh and the limit is tested again.
        if (n > limit || seen > limit - n) return false;
    } while (!used.compare_exchange_weak(seen, seen + n, std::memory_order_relaxed));
    raisePeak(seen + n);
    return true;
}

// fetch_add returns the value before the addition, hence the second `+ n`. This can push `used`
// past the limit, and take() then refuses until enough has been given back.
void ByteBudget::add(std::size_t n) { raisePeak(used.fetch_add(n, std::memory_order_relaxed) + n); }

// ---- OutFrame / Writer

std::size_t OutFrame::totalSize() const {
    std::size_t n = bytes.size();
    for (const Segment& s : segments) n += s.size;
    return n;
}

void OutFrame::append(OutFrame&& next) {
    // With nothing to append to, the whole frame is moved in and no bytes are copied.
    if (bytes.empty() && segments.empty()) {
        *this = std::move(next);
        return;
    }
    // Segment positions are relative to their own frame's `bytes`, so they shift by what is
    // already here: after 40 bytes, a segment at 24 moves to 64. `base` must be read before the
    // insert changes the size.
    const std::size_t base = bytes.size();
    bytes.insert(bytes.end(), next.bytes.begin(), next.bytes.end());
    for (Segment s : next.segments) {
        s.at += base;
        segments.push_back(s);
    }
    keep.insert(keep.end(), std::make_move_iterator(next.keep.begin()),
                std::make_move_iterator(next.keep.end()));
}

Writer::Writer(Command command) : command(command) {
    frame.bytes.reserve(256);
    // Room for the header, which finish() fills in. position() subtracts it, so payload positions
    // and alignment start from 0 right after it.
    frame.bytes.resize(headerSize);
}

void Writer::raw(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    frame.bytes.insert(frame.bytes.end(), p, p + size);
}

void Writer::string(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    raw(s.data(), s.size());
}

void Writer::status(const Status& status) {
    u8(static_cast<std::uint8_t>(status.getType()));
    string(status.getMessage());
}

void Writer::align8() {
    // The position includes segment bytes that are not in `bytes`, so the pad cannot be computed
    // from bytes.size() alone. At position 13 the pad is 3; at 16 the outer modulo turns 8 into 0.
    std::size_t pad = (8 - position() % 8) % 8;
    frame.bytes.insert(frame.bytes.end(), pad, 0);
}

void Writer::array(const void* data, std::size_t size, const std::shared_ptr<const void>& keep) {
    align8();
    // Without a `keep` nothing would hold the buffer until the frame is sent, so even a large
    // array is copied then.
    if (size < segmentThreshold || !keep) {
        // One regrowth at most for the array and what usually follows it (padding, a bit set),
        // still geometric so that many small arrays stay linear.
        const std::size_t needed = frame.bytes.size() + size + 64;
        if (needed > frame.bytes.capacity())
            frame.bytes.reserve(std::max(needed, 2 * frame.bytes.capacity()));
        raw(data, size);
    } else {
        // Only the pointer is recorded, at the current end of `bytes`. Adding the size to
        // segmentBytes keeps the later padding and the header's length right, and whatever is
        // written next goes out after the segment.
        frame.segments.push_back({frame.bytes.size(), data, size});
        frame.keep.push_back(keep);
        segmentBytes += size;
    }
    align8();
}

OutFrame Writer::finish() {
    std::uint8_t* h = frame.bytes.data();
    const std::uint32_t magic = frameMagic;
    const std::uint16_t version = protocolVersion;
    const std::uint16_t cmd = command;
    // Payload length only, segments included. With 40 bytes in `bytes` (16 of them header) and one
    // segment of 20000, it is 20024.
    const std::uint64_t length = frame.bytes.size() + segmentBytes - headerSize;
    std::memcpy(h, &magic, sizeof magic);
    std::memcpy(h + 4, &version, sizeof version);
    std::memcpy(h + 6, &cmd, sizeof cmd);
    std::memcpy(h + 8, &length, sizeof length);
    // `frame` is a member, so without the move it would be copied, segments' keep-alives and all.
    return std::move(frame);
}

// ---- Reader

const std::uint8_t* Reader::take(std::size_t size) {
    // Compares with what is left rather than computing `pos + size`, which could wrap for a huge
    // size from the wire. `pos` never passes `end`, so the subtraction cannot wrap either. The
    // other reads, apart from peekU32(), get their bounds check here.
    if (size > end - pos) throw DecodeError("payload too short");
    const std::uint8_t* p = base + pos;
    pos += size;
    return p;
}
// Copies byte by byte in effect, since scalars are written without alignment and may sit at any
// address.
void Reader::raw(void* out, std::size_t size) { std::memcpy(out, take(size), size); }
std::uint8_t Reader::u8() { return *take(1); }
std::uint16_t Reader::u16() {
    std::uint16_t v;
    raw(&v, 2);
    return v;
}
std::uint32_t Reader::u32() {
    std::uint32_t v;
    raw(&v, 4);
    return v;
}
std::uint64_t Reader::u64() {
    std::uint64_t v;
    raw(&v, 8);
    return v;
}
std::uint32_t Reader::peekU32() const {
    if (end - pos < 4) throw DecodeError("payload too short");
    std::uint32_t v;
    std::memcpy(&v, base + pos, 4);
    return v;
}

std::string Reader::string() {
    std::uint32_t n = u32();
    // take() checks the length against the payload before the string is allocated, so a false
    // length costs no memory.
    const std::uint8_t* p = take(n);
    return std::string(reinterpret_cast<const char*>(p), n);
}

Status Reader::status() {
    std::uint8_t type = u8();
    // The byte is checked before the cast so that no value above the last status type gets into a
    // Status.
    if (type > Status::STATUSTYPE_FATAL) throw DecodeError("bad status type");
    std::string message = string();
    return Status(static_cast<Status::StatusType>(type), std::move(message));
}

// Alignment counts from the start of the payload, as in Writer::align8(). The padding must be
// present, but its contents are not looked at.
void Reader::align8() { take((8 - pos % 8) % 8); }

void Reader::charge(std::size_t bytes) {
    // The allowance is shared by the whole payload and only shrinks. A payload of 100 bytes starts
    // with 2 * 100 + 65536 = 65736 bytes.
    if (bytes > decodeAllowance)
        throw LimitError("payload decodes to more memory than it may take");
    decodeAllowance -= bytes;
}

void Reader::expectEnd() const {
    if (pos != end) throw DecodeError("trailing bytes in payload");
}

// ---- introspection

namespace {

// Writes a field depth first: kind byte, then the scalar or element type, or for a structure its
// ID, field count and each name followed by its field. readField() consumes exactly this order.
void writeField(Writer& w, const Field& field) {
    switch (field.getType()) {
        case scalar:
            w.u8(tagScalar);
            w.u8(static_cast<std::uint8_t>(static_cast<const Scalar&>(field).getScalarType()));
            break;
        case scalarArray:
            w.u8(tagArray);
            w.u8(
                static_cast<std::uint8_t>(static_cast<const ScalarArray&>(field).getElementType()));
            break;
        case structure: {
            const auto& s = static_cast<const Structure&>(field);
            w.u8(tagStructure);
            w.string(s.getID());
            w.u32(static_cast<std::uint32_t>(s.getNumberFields()));
            for (std::size_t i = 0; i < s.getNumberFields(); ++i) {
                w.string(s.getFieldName(i));
                writeField(w, *s.getFields()[i]);
            }
            break;
        }
    }
}

ScalarType readScalarType(Reader& r) {
    std::uint8_t t = r.u8();
    if (t > pvString) throw DecodeError("bad scalar type");
    return static_cast<ScalarType>(t);
}

// `fieldsLeft` counts down the fields a structure may still have, at every level.
FieldConstPtr readField(Reader& r, int depth, std::size_t& fieldsLeft) {
    // The outermost structure has depth 0, so a field at depth 40 is accepted and one at 41 is
    // refused. Since input drives this recursion, the bound also limits stack use here and in the
    // later walks over the value.
    if (depth > maxDepth) throw DecodeError("structure nested too deep");
    std::uint8_t tag = r.u8();
    if (tag == tagScalar) return getFieldCreate()->createScalar(readScalarType(r));
    if (tag == tagArray) return getFieldCreate()->createScalarArray(readScalarType(r));
    if (tag != tagStructure) throw DecodeError("bad field kind");
    std::string id = r.string();
    std::uint32_t n = r.u32();
    // Each field takes at least 6 bytes (name length and kind), so a count beyond that is a lie.
    if (n > r.remaining() / 6) throw DecodeError("field count exceeds payload");
    // Both count checks come before the reserves, so a refused count allocates nothing. The
    // counter is shared by reference across levels: with 10 allowed, an outer structure of 4
    // fields leaves 6 for everything nested in it. The outermost structure itself is not counted.
    if (n > fieldsLeft) throw FieldLimitError("structure has too many fields");
    fieldsLeft -= n;
    StringArray names;
    FieldConstPtrArray fields;
    names.reserve(n);
    fields.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        names.push_back(r.string());
        fields.push_back(readField(r, depth + 1, fieldsLeft));
    }
    // What createStructure() refuses with invalid_argument came from the wire, so it is reported
    // as DecodeError like any other malformed input.
    try {
        return getFieldCreate()->createStructure(id, names, fields);
    } catch (const std::invalid_argument& e) {
        throw DecodeError(std::string("bad structure: ") + e.what());
    }
}

// ---- values

template <typename T>
void writeScalarT(Writer& w, const PVField& f) {
    // The cast is unchecked: T must be the field's own scalar type, which dispatch() ensures by
    // choosing it from the field's introspection.
    T v = static_cast<const PVScalarValue<T>&>(f).get();
    if constexpr (std::is_same_v<T, std::string>)
        w.string(v);
    else if constexpr (std::is_same_v<T, boolean>)
        w.u8(v ? 1 : 0);
    else
        w.raw(&v, sizeof v);
}

template <typename T>
void readScalarT(Reader& r, PVField& f) {
    auto& pv = static_cast<PVScalarValue<T>&>(f);
    if constexpr (std::is_same_v<T, std::string>)
        pv.putUnposted(r.string());
    else if constexpr (std::is_same_v<T, boolean>)
        pv.putUnposted(r.u8() != 0);
    else {
        T v;
        r.raw(&v, sizeof v);
        pv.putUnposted(v);
    }
}

template <typename T>
void writeArrayT(Writer& w, const PVField& f) {
    const auto& v = static_cast<const PVValueArray<T>&>(f).view();
    w.u64(v.size());
    if constexpr (std::is_same_v<T, std::string>) {
        for (const std::string& s : v) w.string(s);
    } else if constexpr (std::is_same_v<T, boolean>) {
        // Booleans go one byte each, 0 or 1, with the same padding before and after that
        // Writer::array() gives numeric arrays, so all non-string arrays have one shape.
        w.align8();
        for (bool b : v) w.u8(b ? 1 : 0);
        w.align8();
    } else {
        // Passing the array's own shared pointer as `keep` is what lets a large array go out as a
        // segment instead of a copy.
        w.array(v.data(), v.size() * sizeof(T), v.dataPtr());
    }
}

template <typename T>
void readArrayT(Reader& r, PVField& f) {
    auto& pv = static_cast<PVValueArray<T>&>(f);
    std::uint64_t n = r.u64();
    if constexpr (std::is_same_v<T, std::string>) {
        // Every string takes at least its 4-byte length, so a larger count cannot be true.
        // Dividing the remainder avoids multiplying an unchecked 64-bit count, and makes the
        // product in the next line small enough not to wrap.
        if (n > r.remaining() / 4) throw DecodeError("array count exceeds payload");
        // An empty string costs 4 bytes on the wire but a whole std::string object in memory, so
        // the objects are charged before they are allocated, and each one's characters as they are
        // read.
        r.charge(n * sizeof(std::string));
        shared_vector<std::string> out(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            out[i] = r.string();
            r.charge(out[i].size());
        }
        pv.replaceUnposted(freeze(out));
    } else if constexpr (std::is_same_v<T, boolean>) {
        r.align8();
        if (n > r.remaining()) throw DecodeError("array count exceeds payload");
        r.charge(n);
        shared_vector<boolean> out(n);
        const std::uint8_t* p = r.take(n);
        // Copied element by element rather than aliased, so that any nonzero byte becomes true.
        for (std::uint64_t i = 0; i < n; ++i) out[i] = p[i] != 0;
        r.align8();
        pv.replaceUnposted(freeze(out));
    } else {
        r.align8();
        // Dividing avoids overflow: for 8-byte elements and 80 bytes left, a count of 11 is
        // refused without computing `n * sizeof(T)`.
        if (n > r.remaining() / sizeof(T)) throw DecodeError("array count exceeds payload");
        const std::uint8_t* p = r.take(n * sizeof(T));
        r.align8();
        // The view shares the frame's storage: no copy after the kernel's.
        std::shared_ptr<const T> alias(r.getOwner(), reinterpret_cast<const T*>(p));
        // The pointer cast relies on align8() above and on the payload starting at an aligned
        // address. The array shares ownership of the whole payload, so even a short one keeps the
        // entire frame's memory alive while it is in use. Nothing is charged, since no new memory
        // is taken for the elements.
        pv.replaceUnposted(shared_vector<const T>(std::move(alias), n));
    }
}

// Maps a run-time scalar type to the C++ type that Op is instantiated with. A new scalar type
// needs a case here, or its values would be skipped silently on both sides.
template <template <typename> class Op, typename... Args>
void dispatch(ScalarType t, Args&&... args) {
    switch (t) {
        case pvBoolean:
            Op<boolean>::run(args...);
            break;
        case pvByte:
            Op<int8>::run(args...);
            break;
        case pvShort:
            Op<int16>::run(args...);
            break;
        case pvInt:
            Op<int32>::run(args...);
            break;
        case pvLong:
            Op<int64>::run(args...);
            break;
        case pvUByte:
            Op<uint8>::run(args...);
            break;
        case pvUShort:
            Op<uint16>::run(args...);
            break;
        case pvUInt:
            Op<uint32>::run(args...);
            break;
        case pvULong:
            Op<uint64>::run(args...);
            break;
        case pvFloat:
            Op<float>::run(args...);
            break;
        case pvDouble:
            Op<double>::run(args...);
            break;
        case pvString:
            Op<std::string>::run(args...);
            break;
    }
}
template <typename T>
struct WriteScalar {
    static void run(Writer& w, const PVField& f) { writeScalarT<T>(w, f); }
};
template <typename T>
struct ReadScalar {
    static void run(Reader& r, PVField& f) { readScalarT<T>(r, f); }
};
template <typename T>
struct WriteArray {
    static void run(Writer& w, const PVField& f) { writeArrayT<T>(w, f); }
};
template <typename T>
struct ReadArray {
    static void run(Reader& r, PVField& f) { readArrayT<T>(r, f); }
};

// Writes values only, depth first in field order, with no tags or names. The reader finds its way
// by walking a structure of the same introspection.
void writeWhole(Writer& w, const PVField& f) {
    const Field& field = *f.getField();
    switch (field.getType()) {
        case scalar:
            dispatch<WriteScalar>(static_cast<const Scalar&>(field).getScalarType(), w, f);
            break;
        case scalarArray:
            dispatch<WriteArray>(static_cast<const ScalarArray&>(field).getElementType(), w, f);
            break;
        case structure:
            for (const PVFieldPtr& sub : static_cast<const PVStructure&>(f).getPVFields())
                writeWhole(w, *sub);
            break;
    }
}

void readWhole(Reader& r, PVField& f) {
    const Field& field = *f.getField();
    switch (field.getType()) {
        case scalar:
            dispatch<ReadScalar>(static_cast<const Scalar&>(field).getScalarType(), r, f);
            break;
        case scalarArray:
            dispatch<ReadArray>(static_cast<const ScalarArray&>(field).getElementType(), r, f);
            break;
        case structure:
            for (const PVFieldPtr& sub : static_cast<const PVStructure&>(f).getPVFields())
                readWhole(r, *sub);
            break;
    }
}

// A marked structure is written whole and the walk does not go below it, so bits inside it add
// nothing. If structure 2 holds fields 3 and 4, the bits {2, 4} send 3 and 4 once each. An
// unmarked structure is still searched for marked fields.
void writeMarked(Writer& w, const PVField& f, const BitSet& bits) {
    if (bits.get(f.getFieldOffset())) return writeWhole(w, f);
    if (f.getField()->getType() != structure) return;
    for (const PVFieldPtr& sub : static_cast<const PVStructure&>(f).getPVFields())
        writeMarked(w, *sub, bits);
}

// Must make the same choices in the same order as writeMarked(), because nothing on the wire says
// which field a value belongs to.
void readMarked(Reader& r, PVField& f, const BitSet& bits) {
    if (bits.get(f.getFieldOffset())) return readWhole(r, f);
    if (f.getField()->getType() != structure) return;
    for (const PVFieldPtr& sub : static_cast<const PVStructure&>(f).getPVFields())
        readMarked(r, *sub, bits);
}

}  // namespace

void writeStructure(Writer& w, const Structure& structure) { writeField(w, structure); }

namespace {
StructureConstPtr readStructureLimited(Reader& r, std::size_t maxFields) {
    // `maxFields` is passed by value and serves as the countdown itself, so each call starts with
    // its full limit.
    FieldConstPtr f = readField(r, 0, maxFields);
    if (f->getType() != structure) throw DecodeError("introspection is not a structure");
    return std::static_pointer_cast<const Structure>(f);
}
}  // namespace

StructureConstPtr readStructure(Reader& r) { return readStructureLimited(r, std::size_t(-1)); }

void writeBitSet(Writer& w, const BitSet& bits) {
    std::vector<std::uint64_t> words;
    // Grows the word list only as far as the highest set bit. Bits 3 and 70 give two words, with
    // bit 3 set in the first and bit 6 in the second; an empty set is just a count of 0.
    for (int32 i = bits.nextSetBit(0); i >= 0; i = bits.nextSetBit(std::size_t(i) + 1)) {
        std::size_t word = std::size_t(i) / 64;
        if (words.size() <= word) words.resize(word + 1, 0);
        words[word] |= std::uint64_t(1) << (i % 64);
    }
    w.u32(static_cast<std::uint32_t>(words.size()));
    w.raw(words.data(), words.size() * 8);
}

BitSetPtr readBitSet(Reader& r, std::size_t maxBits) {
    std::uint32_t n = r.u32();
    // Offsets are int32 in the bit set's interface; more words than that are nonsense.
    maxBits = std::min(maxBits, std::size_t(1) << 31);
    // Rounds up to whole words, so 70 bits allow 2 words, and bits 70 to 127 can still arrive. The
    // cap above also keeps `maxBits + 63` from wrapping when a caller passes the largest size_t.
    if (n > r.remaining() / 8 || n > (maxBits + 63) / 64) throw DecodeError("bit set too long");
    auto bits = std::make_shared<BitSet>(std::size_t(n) * 64);
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint64_t word = r.u64();
        // Visits set bits only: `word &= word - 1` clears the lowest one. For binary 1010 it sets
        // bit 1, then bit 3, and stops at zero, for which __builtin_ctzll is undefined.
        while (word) {
            const auto b = static_cast<std::size_t>(__builtin_ctzll(word));
            bits->set(std::size_t(i) * 64 + b);
            word &= word - 1;
        }
    }
    return bits;
}

void writeData(Writer& w, const PVStructure& pv, const BitSet& bits) {
    writeBitSet(w, bits);
    writeMarked(w, pv, bits);
}

BitSetPtr readData(Reader& r, PVStructure& pv) {
    BitSetPtr bits = readBitSet(r, pv.getNumberFields());
    int32 last = -1;
    for (int32 i = bits->nextSetBit(0); i >= 0; i = bits->nextSetBit(std::size_t(i) + 1)) last = i;
    // readBitSet() limits whole words only, so the highest bit is checked here, before `pv` is
    // touched. A DecodeError from readMarked() comes later, when fields read before it have
    // already been stored in `pv`.
    if (last >= 0 && std::size_t(last) >= pv.getNumberFields())
        throw DecodeError("bit beyond the structure");
    readMarked(r, pv, *bits);
    return bits;
}

void writeRequest(Writer& w, const PVStructurePtr& request) {
    // The leading byte tells a null request from a structure with no fields.
    if (!request) {
        w.u8(0);
        return;
    }
    w.u8(1);
    writeStructure(w, *request->getStructure());
    writeWhole(w, *request);
}

PVStructurePtr readRequest(Reader& r, std::size_t maxFields) {
    if (r.u8() == 0) return PVStructurePtr();
    // The field limit applies while the introspection is read, so an oversized request is refused
    // before its value structure is built.
    PVStructurePtr pv = getLumetCreate()->createPVStructure(readStructureLimited(r, maxFields));
    readWhole(r, *pv);
    return pv;
}

// ---- Messages

OutFrame encode(const OpConnect& m) {
    Writer w(OpConnect::command);
    detail::writeFields(w, m);
    if (m.status.isOK()) writeStructure(w, *m.structure);
    return w.finish();
}

template <>
OpConnect decode<OpConnect>(Reader& r, std::size_t maxRequestFields) {
    OpConnect m = detail::readFields<OpConnect>(r, maxRequestFields);
    // maxRequestFields covers only requests among the layout fields. The introspection read here
    // has no field limit beyond what the payload can hold.
    if (m.status.isOK()) m.structure = readStructure(r);
    r.expectEnd();
    return m;
}

OutFrame encode(const Put& m, const PVStructure& pv, const BitSet& changed) {
    Writer w(Put::command);
    detail::writeFields(w, m);
    writeData(w, pv, changed);
    return w.finish();
}

BitSetPtr Put::readData(Reader& r, PVStructure& pv) {
    // The `wire::` is needed: inside the member function, the plain name would find Put::readData
    // itself. The reader must stand where decodeHead() left it, just after the message's fields.
    BitSetPtr changed = wire::readData(r, pv);
    r.expectEnd();
    return changed;
}

template <Command C>
OutFrame encode(const DataDone<C>& m, const PVStructure* pv, const BitSet* changed) {
    Writer w(C);
    detail::writeFields(w, m);
    // `pv` and `changed` are dereferenced only for an ok status, so an error answer may pass null
    // for both. DataDone::readData() makes the same test on the decoded status to know whether
    // data follows.
    if (m.status.isOK()) writeData(w, *pv, *changed);
    return w.finish();
}

template <Command C>
BitSetPtr DataDone<C>::readData(Reader& r, PVStructure& pv) const {
    BitSetPtr changed;
    if (status.isOK()) changed = wire::readData(r, pv);
    r.expectEnd();
    return changed;
}

// These templates are defined here and only declared in the header, so each command that uses them
// must be instantiated explicitly or callers will not link.
template struct DataDone<cmdGetDone>;
template struct DataDone<cmdPutGetDone>;
template OutFrame encode(const GetDone&, const PVStructure*, const BitSet*);
template OutFrame encode(const PutGetDone&, const PVStructure*, const BitSet*);

OutFrame encode(const MonitorUpdate& m, const PVStructure& pv, const BitSet& changed,
                const BitSet& overrun) {
    Writer w(MonitorUpdate::command);
    detail::writeFields(w, m);
    // The data comes first and the overrun bits last; MonitorUpdate::readData() depends on that
    // order.
    writeData(w, pv, changed);
    writeBitSet(w, overrun);
    return w.finish();
}

MonitorUpdate::Bits MonitorUpdate::readData(Reader& r, PVStructure& pv) {
    Bits bits;
    bits.changed = wire::readData(r, pv);
    bits.overrun = readBitSet(r);
    r.expectEnd();
    return bits;
}

// ---- FrameAssembler

FrameAssembler::FrameAssembler(std::size_t maxPayload, std::size_t maxControlPayload,
                               std::shared_ptr<ByteBudget> budget)
    : maxPayload(maxPayload),
      maxControlPayload(std::min(maxPayload, maxControlPayload)),
      budget(std::move(budget)),
      staging(stagingSize) {}

FrameAssembler::~FrameAssembler() {
    // Returns what a payload cut off midway still holds. After a completed payload budgetHeld is
    // 0, so nothing is given back twice.
    if (budget) budget->give(budgetHeld);
}

// Called only for payloads received into their own buffer; frames that fit in staging are not
// counted. budgetHeld records the amount so that commit() or the destructor can return it.
bool FrameAssembler::takeBudget(std::size_t n) {
    if (!budget) return true;
    if (!budget->take(n)) {
        limitHit = Limit::arriving;
        return fail("frames still arriving would hold more than the " +
                    std::to_string(budget->limit) + " bytes allowed for them");
    }
    budgetHeld += n;
    return true;
}

std::pair<std::uint8_t*, std::size_t> FrameAssembler::prepare() {
    // Offers only the free part of the payload buffer, so bytes of a following frame cannot land
    // in it. There is always some room, because a full buffer is grown or completed before
    // commit() returns true.
    if (inPayload)
        return {static_cast<std::uint8_t*>(payloadStorage.get()) + payloadFilled,
                payloadCapacity - payloadFilled};
    // Moving the rest to the front always frees space: had the unread part filled all of staging,
    // it would contain a complete small frame, which parseStaging() would have taken out.
    if (stagingEnd == staging.size()) {
        // Compact: what is left is a partial header or a partial small frame.
        std::memmove(staging.data(), staging.data() + stagingBegin, stagingEnd - stagingBegin);
        stagingEnd -= stagingBegin;
        stagingBegin = 0;
    }
    return {staging.data() + stagingEnd, staging.size() - stagingEnd};
}

bool FrameAssembler::fail(std::string text) {
    errorText = std::move(text);
    return false;
}

bool FrameAssembler::growPayload() {
    // Doubles up to the claimed size: a payload of 200 KiB goes from 64 to 128 to 200 KiB. Only
    // the increase is taken from the budget, and before allocating, so a refusal leaves the old
    // buffer as it was.
    std::size_t next = std::min(payloadSize, payloadCapacity * 2);
    if (!takeBudget(next - payloadCapacity)) return false;
    std::shared_ptr<void> bigger = lumet::detail::allocateStorage(next);
    std::memcpy(bigger.get(), payloadStorage.get(), payloadFilled);
    payloadStorage = std::move(bigger);
    payloadCapacity = next;
    return true;
}

bool FrameAssembler::commit(std::size_t n) {
    // An error is permanent, since after a bad header there is no way to tell where the next frame
    // starts.
    if (!errorText.empty()) return false;
    if (inPayload) {
        payloadFilled += n;
        if (payloadFilled < payloadSize) return payloadFilled < payloadCapacity || growPayload();
        // The budget covers payloads still arriving, so a completed one leaves it even though its
        // memory lives on in the frame. Zeroing budgetHeld keeps the destructor from giving it
        // back again.
        if (budget) budget->give(budgetHeld);
        budgetHeld = 0;
        Frame f;
        f.command = payloadCommand;
        f.payload = static_cast<const std::uint8_t*>(payloadStorage.get());
        f.size = payloadSize;
        f.storage = std::move(payloadStorage);
        frames.push_back(std::move(f));
        // Raises the starting buffer for later large payloads: after one of 100 KiB, the next may
        // start with 200 KiB and need fewer regrowths.
        largestCompleted = std::max(largestCompleted, payloadSize);
        inPayload = false;
        payloadCapacity = payloadFilled = payloadSize = 0;
        return true;
    }
    stagingEnd += n;
    return parseStaging();
}

bool FrameAssembler::parseStaging() {
    // One receive can bring several small frames, so this loops until less than a header, or only
    // part of a frame, is left.
    while (stagingEnd - stagingBegin >= headerSize) {
        const std::uint8_t* h = staging.data() + stagingBegin;
        std::uint32_t magic;
        std::uint16_t version, command;
        std::uint64_t length;
        std::memcpy(&magic, h, 4);
        std::memcpy(&version, h + 4, 2);
        std::memcpy(&command, h + 6, 2);
        std::memcpy(&length, h + 8, 8);
        if (magic != frameMagic) return fail("bad magic");
        if (version != protocolVersion)
            return fail("unsupported protocol version " + std::to_string(version));
        if (!isClientCommand(command) && !isServerCommand(command))
            return fail("unknown command " + std::to_string(command));
        const std::size_t max = carriesData(command) ? maxPayload : maxControlPayload;
        // The claimed length is checked before any memory is taken for it. The command picks the
        // limit, which is why it was validated first.
        if (length > max) {
            limitHit = carriesData(command) ? Limit::payload : Limit::controlPayload;
            return fail("frame of " + std::to_string(length) + " bytes (command " +
                        std::to_string(command) + ") exceeds the maximum of " +
                        std::to_string(max));
        }
        const std::size_t have = stagingEnd - stagingBegin - headerSize;
        if (have >= length) {
            Frame f;
            f.command = command;
            f.size = length;
            // Each small payload gets its own storage, because staging is reused while arrays
            // decoded from the frame may still alias it. An empty payload asks for 1 byte, so the
            // request is never for zero.
            std::shared_ptr<void> storage = lumet::detail::allocateStorage(length ? length : 1);
            std::memcpy(storage.get(), h + headerSize, length);
            f.payload = static_cast<const std::uint8_t*>(storage.get());
            f.storage = std::move(storage);
            frames.push_back(std::move(f));
            stagingBegin += headerSize + length;
            continue;
        }
        // With 64 KiB of staging and a 16-byte header, payloads of up to 65520 bytes wait here;
        // longer ones get their own buffer.
        if (headerSize + length <= staging.size()) break;  // small frame: wait for the rest here
        // Large frame: receive the rest straight into its own buffer, taking memory as it comes.
        const std::size_t allowance = std::max<std::size_t>(stagingSize, 2 * largestCompleted);
        payloadSize = length;
        payloadCapacity = std::min<std::size_t>(length, std::max(allowance, have));
        if (!takeBudget(payloadCapacity)) return false;
        payloadStorage = lumet::detail::allocateStorage(payloadCapacity);
        std::memcpy(payloadStorage.get(), h + headerSize, have);
        payloadFilled = have;
        payloadCommand = command;
        inPayload = true;
        // The payload is incomplete, so every byte left in staging belonged to it and has been
        // copied. Staging restarts empty for the header that follows.
        stagingBegin = stagingEnd = 0;
        return payloadFilled < payloadCapacity || growPayload();
    }
    // Rewinding an empty staging area costs nothing and saves prepare() a later move.
    if (stagingBegin == stagingEnd) stagingBegin = stagingEnd = 0;
    return true;
}

Frame FrameAssembler::takeFrame() {
    // Needs hasFrame() to be true. An index advances instead of erasing from the front, and the
    // vector is cleared once the last frame is taken, which is what makes hasFrame() turn false.
    Frame f = std::move(frames[framesTaken++]);
    if (framesTaken == frames.size()) {
        frames.clear();
        framesTaken = 0;
    }
    return f;
}

}  // namespace quarn::tessil::wire
