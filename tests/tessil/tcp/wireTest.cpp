// The frame codec without sockets: values survive a round trip, arrays alias the frame, the
// assembler cuts any chunking of a stream into the same frames and rejects bad headers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <tuple>

#include "quarn/lumet/lumet.h"
#include "rawHeader.h"
#include "wire.h"

namespace quarn::test {
namespace {

using namespace quarn::lumet;
namespace wire = quarn::tessil::wire;

// Copies the pieces in the order forEachPiece gives them, which is the order of the bytes on the
// wire. Inline bytes and array segments end up in one contiguous vector, so nothing read back
// later can share memory with the sender's arrays.
std::vector<std::uint8_t> flatten(const wire::OutFrame& f) {
    std::vector<std::uint8_t> out;
    f.forEachPiece([&](const void* p, std::size_t n) {
        auto* b = static_cast<const std::uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    });
    return out;
}

// Feeds `bytes` to an assembler in chunks of the given sizes (cycled) and returns the frames.
std::vector<wire::Frame> assemble(const std::vector<std::uint8_t>& bytes,
                                  std::vector<std::size_t> chunks,
                                  std::size_t maxPayload = 1u << 30) {
    wire::FrameAssembler a(maxPayload);
    std::vector<wire::Frame> frames;
    std::size_t at = 0, k = 0;
    // The step is the smallest of the space offered, the next chunk size and the bytes left, so a
    // chunk size is an upper bound. chunks must not be empty, because its size is the divisor, and
    // must hold a non-zero size, or the loop would stop advancing.
    while (at < bytes.size()) {
        auto space = a.prepare();
        std::size_t n = std::min({space.second, chunks[k++ % chunks.size()], bytes.size() - at});
        std::memcpy(space.first, bytes.data() + at, n);
        at += n;
        // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning
        // void. Frames are drained after each commit in a loop, so a commit that completes more
        // than one frame loses none.
        EXPECT_TRUE(a.commit(n)) << a.error();
        while (a.hasFrame()) frames.push_back(a.takeFrame());
    }
    return frames;
}

// The order of the add calls fixes the field numbers that the bit sets refer to: 0 is the root,
// then come 17 scalars and arrays, inner, and inner.x, 20 in all. A new kind added here also needs
// a value in everyKindValue().
StructureConstPtr everyKind() {
    return FieldBuilder()
        .setId("everyKind_t")
        .add("flag", pvBoolean)
        .add("b", pvByte)
        .add("s", pvShort)
        .add("i", pvInt)
        .add("l", pvLong)
        .add("ub", pvUByte)
        .add("us", pvUShort)
        .add("ui", pvUInt)
        .add("ul", pvULong)
        .add("f", pvFloat)
        .add("d", pvDouble)
        .add("text", pvString)
        .addArray("longs", pvLong)
        .addArray("doubles", pvDouble)
        .addArray("flags", pvBoolean)
        .addArray("bytes", pvByte)
        .addArray("texts", pvString)
        .addNestedStructure("inner")
        .add("x", pvInt)
        .endNested()
        .createStructure();
}

// Builds the array from f(i), then freezes it and hands it to the field. T has to be spelled out
// at the call, since a lambda does not deduce a function pointer parameter, and the lambda must
// not capture. name must be an array field with element type T.
template <typename T>
void fill(const PVStructurePtr& pv, const std::string& name, std::size_t n, T (*f)(std::size_t)) {
    shared_vector<T> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = f(i);
    pv->getSubField<PVValueArray<T>>(name)->replace(freeze(v));
}

// A value of everyKind() with every field set; "longs" is long enough to go as a segment.
PVStructurePtr everyKindValue(std::size_t longs = 5000) {
    // The numbers are picked to show a wrong width or sign: -300 does not fit 8 bits, -70000 does
    // not fit 16, -(1 << 40) does not fit 32, and 250, 65000 and 4000000000 turn negative if read
    // as signed. 1.5 and -2.25 are exact in binary, so equality is a fair test.
    PVStructurePtr out = getLumetCreate()->createPVStructure(everyKind());
    out->getSubField<PVBoolean>("flag")->put(true);
    out->getSubField<PVByte>("b")->put(-7);
    out->getSubField<PVShort>("s")->put(-300);
    out->getSubField<PVInt>("i")->put(-70000);
    out->getSubField<PVLong>("l")->put(-(int64(1) << 40));
    out->getSubField<PVUByte>("ub")->put(250);
    out->getSubField<PVUShort>("us")->put(65000);
    out->getSubField<PVUInt>("ui")->put(4000000000u);
    out->getSubField<PVULong>("ul")->put(~uint64(0));
    out->getSubField<PVFloat>("f")->put(1.5f);
    out->getSubField<PVDouble>("d")->put(-2.25);
    // Five characters but six bytes, since the accented letter takes two in UTF-8. A length
    // counted in characters would cut the string short.
    out->getSubField<PVString>("text")->put("h\xc3\xa9llo");
    fill<int64>(out, "longs", longs,
                [](std::size_t i) { return int64(i * 3) - 7; });  // sent as a segment
    fill<double>(out, "doubles", 3,
                 [](std::size_t i) { return double(i) * 0.5; });  // copied inline
    fill<boolean>(out, "flags", 5, [](std::size_t i) { return boolean(i % 2); });
    fill<int8>(out, "bytes", 3, [](std::size_t i) { return int8(i); });
    fill<std::string>(out, "texts", 2, [](std::size_t i) { return std::string(i + 1, 'a'); });
    out->getSubField<PVInt>("inner.x")->put(42);
    return out;
}

TEST(Wire, EveryFieldKindSurvivesARoundTripAndArraysAliasTheFrame) {
    PVStructurePtr out = everyKindValue();

    wire::Writer w(wire::cmdGetDone);
    wire::writeStructure(w, *out->getStructure());
    // Bit 0 stands for the whole structure, so this single bit sends all the fields, nested ones
    // included.
    BitSet all;
    all.set(0);
    wire::writeData(w, *out, all);
    wire::OutFrame f = w.finish();
    EXPECT_EQ(f.segments.size(), 1u);  // the big array goes from its own buffer

    // With a first chunk of at most 7 bytes the 16-byte header arrives split, and the small
    // repeating chunks also cut through the fields and the large array.
    auto frames = assemble(flatten(f), {7, 100, 3});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].command, wire::cmdGetDone);
    wire::Reader r = frames[0].reader();
    // The structure was written ahead of the data in the same payload, so it has to be read first.
    // The receiving value is then built from the decoded structure, not from the sender's, which
    // makes the description on the wire sufficient by itself.
    StructureConstPtr s = wire::readStructure(r);
    ASSERT_TRUE(s->equals(*out->getStructure()));
    PVStructurePtr in = getLumetCreate()->createPVStructure(s);
    BitSetPtr bits = wire::readData(r, *in);
    // Catches bytes left over after the data, which equal values alone would not reveal.
    r.expectEnd();
    EXPECT_EQ(*bits, all);
    EXPECT_TRUE(in->equals(*out));

    // The decoded array must lie wholly inside the frame's storage, checked at both its start and
    // its end. Its elements are read in place as 8-byte integers, so its address must also be a
    // multiple of 8.
    const auto& longs = in->getSubField<PVLongArray>("longs")->view();
    auto* base = static_cast<const std::uint8_t*>(frames[0].storage.get());
    auto* p = reinterpret_cast<const std::uint8_t*>(longs.data());
    EXPECT_TRUE(p >= base && p + longs.size() * 8 <= base + frames[0].size) << "array was copied";
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
}

// ---- Messages

// Field by field, as far as the wire tells values apart.
bool same(std::uint32_t a, std::uint32_t b) { return a == b; }
bool same(std::uint64_t a, std::uint64_t b) { return a == b; }
bool same(const std::string& a, const std::string& b) { return a == b; }
// Type and message are what gets compared; anything else a Status holds is ignored here.
bool same(const Status& a, const Status& b) {
    return a.getType() == b.getType() && a.getMessage() == b.getMessage();
}
// Two null pointers count as equal and one null does not match a value, so a message sent without
// a request must come back without one.
bool same(const PVStructurePtr& a, const PVStructurePtr& b) {
    return a && b ? a->equals(*b) : a == b;
}
bool same(const StructureConstPtr& a, const StructureConstPtr& b) {
    return a && b ? a->equals(*b) : a == b;
}

// layout() gives a message's fields as a tuple. The two nested apply calls unpack both tuples side
// by side, and the fold compares them pairwise, stopping at the first difference. An empty layout
// compares equal, as a fold of && over nothing is true. A field of a new type needs a matching
// same() overload.
template <typename M>
bool sameMessage(const M& a, const M& b) {
    return std::apply(
        [&](const auto&... x) {
            return std::apply([&](const auto&... y) { return (same(x, y) && ...); }, M::layout(b));
        },
        M::layout(a));
}
// Overload resolution prefers this non-template function for OpConnect, and it adds the structure
// to the comparison of the layout. The explicit template argument is needed: without it the call
// would pick this overload again and recurse without end.
bool sameMessage(const wire::OpConnect& a, const wire::OpConnect& b) {
    return sameMessage<wire::OpConnect>(a, b) && same(a.structure, b.structure);
}

// One encoded message and how to decode it; decodesBack is false when the payload decodes to
// something other than what was sent. `withData` when it carries everyKindValue().
struct MessageCase {
    std::string name;
    std::uint16_t command;
    // Encoded when the case is built. The test flattens it and looks at its segments but does not
    // move it away.
    wire::OutFrame frame;
    // Runs once on the whole payload and then once for each shorter prefix, so it must stand
    // repeated calls. On a prefix it has to throw DecodeError; returning false is not enough.
    std::function<bool(wire::Reader&)> decodesBack;
    // Also sets the number of segments the test expects in the frame: one when true, none when
    // false.
    bool withData = false;
};

// For messages that wire::decode reads in a single call. The lambda keeps its own copy of m,
// because the argument is usually a temporary that is gone by the time the case runs.
template <typename M>
MessageCase plain(std::string name, const M& m) {
    return {std::move(name), M::command, wire::encode(m),
            [m](wire::Reader& r) { return sameMessage(wire::decode<M>(r), m); }, false};
}

// The data of the messages that carry it: every field of everyKindValue(), "longs" just long
// enough to go as a segment.
struct SentData {
    // Dividing by 8 turns the threshold from bytes into longs, and the extra one carries it past
    // the limit. If the threshold were 4096 bytes, this would give 513 longs, or 4104 bytes.
    PVStructurePtr pv = everyKindValue(wire::Writer::segmentThreshold / 8 + 1);
    BitSet all;
    SentData() { all.set(0); }
};

// True when the data came back whole and its large array aliases the reader's frame.
bool sameData(const wire::Reader& r, std::size_t payloadSize, const SentData& sent,
              const PVStructure& got, const BitSetPtr& bits) {
    // The reader's owner is the frame's storage, so an array starting within payloadSize bytes of
    // it was not copied. The null test on bits comes first and guards the dereference after it.
    const auto* base = static_cast<const std::uint8_t*>(r.getOwner().get());
    const auto* longs =
        reinterpret_cast<const std::uint8_t*>(got.getSubField<PVLongArray>("longs")->view().data());
    return bits && *bits == sent.all && got.equals(*sent.pv) && longs >= base &&
           longs < base + payloadSize;
}

template <wire::Command C>
MessageCase dataDone(std::string name, const wire::DataDone<C>& m,
                     const std::shared_ptr<SentData>& sent) {
    // isOK() decides the shape of the message. When it is false, encode gets null for both value
    // and bit set, and the decoder is expected to return null bits instead of data.
    const bool ok = m.status.isOK();
    wire::OutFrame frame =
        wire::encode(m, ok ? sent->pv.get() : nullptr, ok ? &sent->all : nullptr);
    // Must be computed before the frame is moved into the case below. Taking off the header leaves
    // the payload length that sameData() needs as its bound.
    const std::size_t size = frame.totalSize() - wire::headerSize;
    auto into = getLumetCreate()->createPVStructure(everyKind());
    return {std::move(name), C, std::move(frame),
            [m, sent, into, size, ok](wire::Reader& r) {
                // decodeHead takes the fixed fields and leaves the reader where the data begins,
                // so readData has to follow on the same reader. The decoded head supplies the
                // status that tells whether data is there.
                const auto head = wire::decodeHead<wire::DataDone<C>>(r);
                const BitSetPtr bits = head.readData(r, *into);
                return sameMessage(head, m) && (ok ? sameData(r, size, *sent, *into, bits) : !bits);
            },
            ok};
}

// Each command that isClientCommand or isServerCommand accepts needs at least one case here, or
// the test that uses this list fails. The numbers within a message differ from one another, so two
// swapped fields do not compare equal.
std::vector<MessageCase> everyMessage() {
    auto sent = std::make_shared<SentData>();
    // Shared by the put and monitorUpdate cases, so it may already hold values when the second one
    // decodes. The alias check in sameData() ties the large array to the frame just read.
    auto into = getLumetCreate()->createPVStructure(everyKind());
    PVStructurePtr request =
        CreateRequest::create()->createRequest("record[queueSize=3]field(value,alarm)");
    const Status refused = Status::error("channel nosuch not found");
    const Status warned(Status::STATUSTYPE_WARNING, "values clipped");
    std::vector<MessageCase> cases;
    cases.push_back(plain("createChannel", wire::CreateChannel{7, "arrayPerformance"}));
    cases.push_back(plain("createChannel, no name", wire::CreateChannel{8, ""}));
    // A value with the top bit set, which a signed or narrower field would not bring back
    // unchanged.
    cases.push_back(plain("destroyChannel", wire::DestroyChannel{0xfffffffeu}));
    cases.push_back(plain("createGet", wire::CreateGet{1, 2, request}));
    cases.push_back(plain("createGet, no request", wire::CreateGet{1, 3, nullptr}));
    cases.push_back(plain("createPut", wire::CreatePut{4, 5, request}));
    cases.push_back(plain("createMonitor", wire::CreateMonitor{6, 7, request}));
    cases.push_back(plain("destroyOp", wire::DestroyOp{9}));
    cases.push_back(plain("get", wire::Get{10, 11}));
    {
        const wire::Put m{12, 13};
        wire::OutFrame frame = wire::encode(m, *sent->pv, sent->all);
        // As in dataDone(), the size is taken before the frame is moved. A put has no status, so
        // its data is read without any condition.
        const std::size_t size = frame.totalSize() - wire::headerSize;
        cases.push_back({"put", m.command, std::move(frame),
                         [m, sent, into, size](wire::Reader& r) {
                             const auto head = wire::decodeHead<wire::Put>(r);
                             const BitSetPtr bits = wire::Put::readData(r, *into);
                             return sameMessage(head, m) && sameData(r, size, *sent, *into, bits);
                         },
                         true});
    }
    cases.push_back(plain("putGet", wire::PutGet{14, 15}));
    // Each byte of the last number differs, so a wrong byte order or a cut to 32 bits shows.
    cases.push_back(plain("monitorStart", wire::MonitorStart{16, 17, 0x0102030405060708u}));
    cases.push_back(plain("monitorStart, no bound in bytes", wire::MonitorStart{16, 17, ~0ull}));
    cases.push_back(plain("monitorStop", wire::MonitorStop{18}));
    cases.push_back(plain("monitorGrant", wire::MonitorGrant{19, 20}));
    cases.push_back(plain("channelResult", wire::ChannelResult{21, Status()}));
    cases.push_back(plain("channelResult, refused", wire::ChannelResult{22, refused}));
    cases.push_back(plain("channelLost", wire::ChannelLost{23}));
    cases.push_back(plain("opConnect", wire::OpConnect{24, Status(), everyKind()}));
    cases.push_back(plain("opConnect, warned", wire::OpConnect{25, warned, everyKind()}));
    cases.push_back(plain("opConnect, refused", wire::OpConnect{26, refused, nullptr}));
    cases.push_back(dataDone("getDone", wire::GetDone{27, 28, Status()}, sent));
    cases.push_back(dataDone("getDone, refused", wire::GetDone{29, 30, refused}, sent));
    cases.push_back(plain("putDone", wire::PutDone{31, 32, refused}));
    cases.push_back(dataDone("putGetDone", wire::PutGetDone{33, 34, warned}, sent));
    {
        const wire::MonitorUpdate m{35};
        BitSet overrun;
        // Bit 70 does not fit in one 64-bit word, so the overrun set needs a second one. It also
        // lies past the last field of everyKind(), number 19, and is still expected back
        // unchanged.
        overrun.set(3);
        overrun.set(70);
        wire::OutFrame frame = wire::encode(m, *sent->pv, sent->all, overrun);
        const std::size_t size = frame.totalSize() - wire::headerSize;
        cases.push_back({"monitorUpdate", m.command, std::move(frame),
                         [m, sent, into, size, overrun](wire::Reader& r) {
                             const auto head = wire::decodeHead<wire::MonitorUpdate>(r);
                             const wire::MonitorUpdate::Bits bits =
                                 wire::MonitorUpdate::readData(r, *into);
                             return sameMessage(head, m) &&
                                    sameData(r, size, *sent, *into, bits.changed) &&
                                    *bits.overrun == overrun;
                         },
                         true});
    }
    cases.push_back(plain("monitorUnlisten", wire::MonitorUnlisten{36}));
    cases.push_back(plain("monitorWindow", wire::MonitorWindow{37, 38, 0x1112131415161718u}));
    cases.push_back(plain("heartbeat", wire::Heartbeat{}));
    return cases;
}

// Every command's message decodes to what was sent, its large arrays going as segments and
// coming back as views of the frame; every shorter prefix of its payload is refused.
TEST(Wire, EveryMessageDecodesAsSentAndRefusesEveryTruncation) {
    std::set<std::uint16_t> commands;
    for (MessageCase& c : everyMessage()) {
        SCOPED_TRACE(c.name);
        commands.insert(c.command);
        EXPECT_EQ(c.frame.segments.size(), c.withData ? 1u : 0u);  // "longs" from its own buffer
        auto frames = assemble(flatten(c.frame), {1 << 20});
        ASSERT_EQ(frames.size(), 1u);
        const wire::Frame& f = frames[0];
        EXPECT_EQ(f.command, c.command);
        wire::Reader whole = f.reader();
        EXPECT_TRUE(c.decodesBack(whole));
        // Runs from zero bytes up to one less than the payload; a message with an empty payload
        // has no prefix to try. The cut reader gets the same storage as its owner, so the length
        // is the one thing that differs from the whole read above.
        for (std::size_t n = 0; n < f.size; ++n) {
            wire::Reader cut(f.payload, n, f.storage);
            EXPECT_THROW(c.decodesBack(cut), wire::DecodeError)
                << "accepted " << n << " of " << f.size << " bytes";
        }
    }
    // Walks the numbers 0 to 255 and asks the codec which are commands, so a command added there
    // without a case in everyMessage() is reported by its number.
    for (std::uint16_t c = 0; c < 256; ++c) {
        if (wire::isClientCommand(c) || wire::isServerCommand(c)) {
            EXPECT_TRUE(commands.count(c)) << "command " << c;
        }
    }
}

// Updates appended into one frame for one gather write: the stream is the frames one after
// the other, each array that went as a segment still in its place and still not copied.
TEST(Wire, AppendedFramesArriveAsTheFramesTheyWere) {
    auto sent = std::make_shared<SentData>();
    BitSet overrun;
    overrun.set(2);
    std::vector<wire::OutFrame> parts;
    // The order puts a frame without segments between two that have one, and then two with
    // segments back to back. A segment's place in the batch therefore differs from its place in
    // its own frame, except in the first.
    parts.push_back(wire::encode(wire::MonitorUpdate{1}, *sent->pv, sent->all, overrun));
    parts.push_back(wire::encode(wire::MonitorGrant{2, 3}));
    parts.push_back(wire::encode(wire::MonitorUpdate{4}, *sent->pv, sent->all, BitSet()));
    parts.push_back(wire::encode(wire::MonitorUpdate{5}, *sent->pv, sent->all, overrun));
    std::vector<std::uint8_t> expected;
    wire::OutFrame batch;
    std::size_t segments = 0;
    for (wire::OutFrame& part : parts) {
        // The bytes and the segment count must be taken before append, which is handed the part by
        // move.
        const std::vector<std::uint8_t> bytes = flatten(part);
        expected.insert(expected.end(), bytes.begin(), bytes.end());
        segments += part.segments.size();
        batch.append(std::move(part));
    }
    EXPECT_EQ(batch.segments.size(), segments);
    EXPECT_EQ(batch.totalSize(), expected.size());
    // Equal bytes show that each segment sits at the right offset in the batch; the counts above,
    // 1 + 0 + 1 + 1 = 3, show that the arrays were not folded into the inline bytes.
    EXPECT_EQ(flatten(batch), expected);
}

TEST(Wire, OnlyMarkedFieldsTravel) {
    StructureConstPtr st = getStandardField()->scalarArray(pvLong, "timeStamp,alarm");
    PVStructurePtr out = getLumetCreate()->createPVStructure(st);
    fill<int64>(out, "value", 4, [](std::size_t i) { return int64(i + 10); });
    out->getSubField<PVInt>("alarm.severity")->put(3);
    BitSet bits;
    // Fields are numbered depth first: root 0, value 1, timeStamp 2 with its three members 3 to 5,
    // then alarm 6. Marking alarm covers its members, which is why severity arrives without a bit
    // of its own.
    bits.set(6);  // alarm only
    wire::Writer w(wire::cmdMonitorUpdate);
    wire::writeData(w, *out, bits);
    auto frames = assemble(flatten(w.finish()), {1 << 20});
    ASSERT_EQ(frames.size(), 1u);
    PVStructurePtr in = getLumetCreate()->createPVStructure(st);
    wire::Reader r = frames[0].reader();
    EXPECT_EQ(*wire::readData(r, *in), bits);
    r.expectEnd();
    EXPECT_EQ(in->getSubField<PVInt>("alarm.severity")->get(), 3);
    // The sender's array has 4 elements and the receiver's starts empty, so length 0 shows that
    // the unmarked field was left out.
    EXPECT_EQ(in->getSubField<PVLongArray>("value")->getLength(), 0u);
}

TEST(Wire, AnyChunkingOfAStreamGivesTheSameFrames) {
    std::vector<std::uint8_t> stream;
    // Covers a frame that is a bare header, tiny ones, and ones far larger than most of the chunks
    // below, with the small frame of 3 bytes between two big ones.
    std::vector<std::size_t> sizes = {0, 10, 70000, 3, 1 << 20};
    for (std::size_t n : sizes) {
        wire::Writer w(wire::cmdMonitorGrant);
        std::vector<std::uint8_t> body(n);
        // The pattern depends on position and frame size, so shifted or mixed-up payloads do not
        // match. In the frame of 10 bytes it starts 10, 41, 72 and ends at 9 * 31 + 10 = 289,
        // stored as 33.
        for (std::size_t i = 0; i < n; ++i) body[i] = std::uint8_t(i * 31 + n);
        w.raw(body.data(), n);
        auto bytes = flatten(w.finish());
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    // Single bytes split everything. The 15 of {15, 17} stops one byte short of the first header's
    // end. 1 << 22 exceeds the whole stream of 1118669 bytes, so there the space that prepare()
    // offers sets the pace.
    const std::vector<std::vector<std::size_t>> chunkings = {
        {1}, {15, 17}, {4096}, {1 << 16}, {1 << 22}};
    for (const auto& chunks : chunkings) {
        auto frames = assemble(stream, chunks);
        ASSERT_EQ(frames.size(), sizes.size());
        for (std::size_t k = 0; k < sizes.size(); ++k) {
            ASSERT_EQ(frames[k].size, sizes[k]);
            for (std::size_t i = 0; i < sizes[k]; ++i)
                ASSERT_EQ(frames[k].payload[i], std::uint8_t(i * 31 + sizes[k]))
                    << "frame " << k << " byte " << i;
        }
    }
}

TEST(Wire, BadHeadersAreRejected) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string error;
    } cases[] = {
        {header(0x12345678, wire::protocolVersion, wire::cmdGet, 0), "bad magic"},
        {header(wire::frameMagic, 9, wire::cmdGet, 0), "unsupported protocol version 9"},
        {header(wire::frameMagic, wire::protocolVersion, 999, 0), "unknown command 999"},
        {header(wire::frameMagic, wire::protocolVersion, wire::cmdGet, 4097),
         "exceeds the maximum of 4096"},
    };
    // A new assembler for each case keeps one rejection from affecting the next. Just the 16
    // header bytes are fed, so commit() has to refuse on the header alone, without waiting for
    // payload. The length 4097 is one above the limit.
    for (const Case& c : cases) {
        wire::FrameAssembler a(4096);
        auto space = a.prepare();
        std::memcpy(space.first, c.bytes.data(), c.bytes.size());
        EXPECT_FALSE(a.commit(c.bytes.size()));
        EXPECT_NE(a.error().find(c.error), std::string::npos) << a.error();
    }
}

TEST(Wire, MemoryGrowsWithTheBytesNotWithTheClaim) {
    // The limit equals the length claimed below, so the header is accepted and what is left to
    // test is the size of the buffer.
    wire::FrameAssembler a(std::size_t(1) << 30);
    auto h = header(wire::frameMagic, wire::protocolVersion, wire::cmdPut,
                    std::size_t(1) << 30);  // claims 1 GiB
    h.resize(16 + 1000, 0xab);
    auto space = a.prepare();
    std::memcpy(space.first, h.data(), h.size());
    ASSERT_TRUE(a.commit(h.size()));
    // Nearly all of the claimed 1 GiB is still to come, yet the next buffer may be at most 128
    // KiB. It must not be empty either, or a caller filling it could make no progress.
    std::size_t offered = a.prepare().second;
    EXPECT_LE(offered, std::size_t(128) << 10) << "buffer sized by the header's claim";
    EXPECT_GT(offered, 0u);
}

// A frame ends up in one piece; the limits a server sets on a stream: small control frames,
// and one budget for the memory of frames still arriving on all its streams.
TEST(Wire, AssemblersKeepToTheirLimits) {
    // Returns false at the first refused commit and true once all the bytes are taken. Unlike
    // assemble(), it leaves finished frames in the assembler, so the caller decides when to take
    // them.
    auto feed = [](wire::FrameAssembler& a, const std::vector<std::uint8_t>& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            auto space = a.prepare();
            std::size_t n = std::min(space.second, bytes.size() - at);
            std::memcpy(space.first, bytes.data() + at, n);
            at += n;
            if (!a.commit(n)) return false;
        }
        return true;
    };
    {
        // The second argument caps control frames at 100 bytes, while cmdPut counts as data and
        // falls under 4096. Hence 4000 bytes pass for a put, but a createGet claiming 101 is
        // refused from its header.
        wire::FrameAssembler a(4096, 100);
        EXPECT_TRUE(feed(a, header(wire::frameMagic, wire::protocolVersion, wire::cmdPut,
                                   0)));  // data: up to 4096
        auto put = header(wire::frameMagic, wire::protocolVersion, wire::cmdPut, 4000);
        put.resize(16 + 4000);
        EXPECT_TRUE(feed(a, put));
        EXPECT_FALSE(
            feed(a, header(wire::frameMagic, wire::protocolVersion, wire::cmdCreateGet, 101)));
        EXPECT_NE(a.error().find("exceeds the maximum of 100"), std::string::npos) << a.error();
        EXPECT_EQ(a.overLimit(), wire::FrameAssembler::Limit::controlPayload);
    }
    // Room for one 1 MiB frame and a little more.
    const std::size_t KiB = 1024;
    auto budget = std::make_shared<wire::ByteBudget>(1100 * KiB);
    // The header claims a full 1 MiB, but just `sent` bytes of it follow, which leaves the
    // assembler in the middle of a frame.
    auto part = [](std::size_t sent) {
        auto bytes = header(wire::frameMagic, wire::protocolVersion, wire::cmdPut, 1024 * KiB);
        bytes.resize(16 + sent, 1);
        return bytes;
    };
    {
        // With 1 GiB for payloads and the largest size_t for control frames, neither size limit
        // can trigger, so a refusal has to come from the shared budget.
        wire::FrameAssembler first(std::size_t(1) << 30, std::size_t(-1), budget);
        ASSERT_TRUE(feed(first, part(700 * KiB)));
        EXPECT_GE(budget->inUse(), 700 * KiB);
        {
            wire::FrameAssembler second(std::size_t(1) << 30, std::size_t(-1), budget);
            // 700 + 300 KiB is less than the 1100 KiB allowed, so the refusal depends on the
            // budget counting the memory held for the frames rather than the bytes received. The
            // inner scope then destroys second and returns its share before first goes on.
            EXPECT_FALSE(feed(second, part(300 * KiB)));
            EXPECT_NE(second.error().find("frames still arriving"), std::string::npos)
                << second.error();
            EXPECT_EQ(second.overLimit(), wire::FrameAssembler::Limit::arriving);
        }
        // The first frame completes: its memory leaves the budget with it.
        ASSERT_TRUE(feed(first, std::vector<std::uint8_t>(324 * KiB, 2))) << first.error();
        // 700 + 324 = 1024 KiB, so the frame is now complete.
        ASSERT_TRUE(first.hasFrame());
        EXPECT_EQ(first.takeFrame().size, 1024 * KiB);
        EXPECT_EQ(budget->inUse(), 0u);
        wire::FrameAssembler third(std::size_t(1) << 30, std::size_t(-1), budget);
        // Left unfinished on purpose: the scope ends with this frame partly received, which sets
        // up the check on the budget after it.
        ASSERT_TRUE(feed(third, part(300 * KiB)));
    }
    EXPECT_EQ(budget->inUse(), 0u);  // an assembler dropped mid-frame gives its share back
    // The peak stays within the limit too, so the refused attempt did not overshoot it for a
    // moment.
    EXPECT_LE(budget->highest(), budget->limit);
}

TEST(Wire, DecodingIsBoundedByWhatArrived) {
    StructureConstPtr s = FieldBuilder().addArray("texts", pvString).createStructure();
    auto encode = [&](std::size_t strings) {
        PVStructurePtr pv = getLumetCreate()->createPVStructure(s);
        shared_vector<std::string> texts(strings);
        pv->getSubField<PVStringArray>("texts")->replace(freeze(texts));
        BitSet bits;
        // Bit 1 is texts, the one field below the root.
        bits.set(1);
        wire::Writer w(wire::cmdMonitorUpdate);
        wire::writeData(w, *pv, bits);
        return flatten(w.finish());
    };
    auto decode = [&](const std::vector<std::uint8_t>& frame) {
        wire::Reader r(frame.data() + wire::headerSize, frame.size() - wire::headerSize, nullptr);
        PVStructurePtr pv = getLumetCreate()->createPVStructure(s);
        wire::readData(r, *pv);
        return pv->getSubField<PVStringArray>("texts")->view().size();
    };
    // A modest array of empty strings must still decode, so the bound cannot be a plain comparison
    // of memory with bytes received. The larger array below takes 400000 bytes on the wire, but
    // about 3.2 MB where a std::string is 32 bytes.
    EXPECT_EQ(decode(encode(1000)), 1000u);
    // Empty strings: 4 bytes on the wire each, many times that in memory.
    EXPECT_THROW(decode(encode(100000)), wire::DecodeError);

    // A data bit set longer than the structure it marks.
    std::vector<std::uint8_t> longBits = {2, 0, 0, 0, 2, 0, 0, 0, 0, 0,
                                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The bytes are a count of 2 followed by two 8-byte words, with bit 1 set in the first. A
    // structure of two fields needs one word, so the length is refused even though the second word
    // is zero.
    wire::Reader r(longBits.data(), longBits.size(), nullptr);
    PVStructurePtr pv = getLumetCreate()->createPVStructure(s);
    EXPECT_THROW(wire::readData(r, *pv), wire::DecodeError);

    // A request with more fields than allowed, counted at every level.
    PVStructurePtr request = CreateRequest::create()->createRequest("field(a,b.c,d)");
    ASSERT_TRUE(request);
    wire::Writer w(wire::cmdCreateGet);
    wire::writeRequest(w, request);
    auto bytes = flatten(w.finish());
    // Makes a new reader per call, so both limits are tried on the same bytes from their start.
    auto readRequest = [&](std::size_t maxFields) {
        wire::Reader rr(bytes.data() + wire::headerSize, bytes.size() - wire::headerSize, nullptr);
        return wire::readRequest(rr, maxFields);
    };
    // One less than the structure's own count, because the root is not counted against the limit.
    // Exactly this many must pass and one fewer must fail, which pins the boundary on both sides.
    const std::size_t fields = request->getNumberFields() - 1;
    EXPECT_TRUE(readRequest(fields));
    EXPECT_THROW(readRequest(fields - 1), wire::DecodeError);

    // The deepest name the request parser accepts still crosses the wire.
    std::string deep = "p0";
    // Yields p0.p1 and so on up to p31, 32 names nested in one another. The limit of 256 fields
    // used below is well clear of that, so the depth is what is being tested.
    for (int i = 1; i < 32; ++i) deep += ".p" + std::to_string(i);
    PVStructurePtr deepRequest = CreateRequest::create()->createRequest("field(" + deep + ")");
    ASSERT_TRUE(deepRequest);
    wire::Writer dw(wire::cmdCreateGet);
    wire::writeRequest(dw, deepRequest);
    auto deepBytes = flatten(dw.finish());
    wire::Reader dr(deepBytes.data() + wire::headerSize, deepBytes.size() - wire::headerSize,
                    nullptr);
    EXPECT_TRUE(wire::readRequest(dr, 256));
}

TEST(Wire, MalformedPayloadsThrowDecodeError) {
    // The structure is read straight from the bytes, with no frame or header around them. The
    // empty list in the first check fails because even the kind byte is absent.
    auto decode = [](std::vector<std::uint8_t> bytes) {
        wire::Reader r(bytes.data(), bytes.size(), nullptr);
        wire::readStructure(r);
    };
    EXPECT_THROW(decode({}), wire::DecodeError);
    EXPECT_THROW(decode({7}), wire::DecodeError);      // bad kind
    EXPECT_THROW(decode({0, 12}), wire::DecodeError);  // scalar type 12
    // Kind 2 is a structure; four zero bytes give an empty id, and the count then claims
    // 4294967295 fields with nothing behind it. It must be refused without reserving room for that
    // many.
    EXPECT_THROW(decode({2, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}), wire::DecodeError);  // count lies
    std::vector<std::uint8_t> deep;
    // Each round adds 14 bytes: kind 2, an empty id, a count of 1, a name length of 1 and the name
    // 'a'. The next round becomes that field's type, so the nesting grows to 100 levels.
    for (int i = 0; i < 100; ++i)
        deep.insert(deep.end(), {2, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 'a'});
    EXPECT_THROW(decode(deep), wire::DecodeError);  // nesting too deep
}

}  // namespace
}  // namespace quarn::test
