// Fuzz target of the frame decoder: any bytes, cut into frames by the assembler, each payload
// decoded as the server and the client would decode it. Nothing may crash, leak or hang; bad
// input must end in a rejected header or a DecodeError.
//
// `quarn_fuzz_frame_decoder --write-seeds=DIR` writes valid streams as a starting corpus and
// exits: payloads above the assembler's 64 KiB staging (one alone, and a second larger than
// twice the first, so its buffer grows), and a run of small frames of most commands. Run with
// a -max_len that holds them (1048576).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quarn/lumet/lumet.h"
#include "wire.h"

namespace wire = quarn::tessil::wire;
using namespace quarn::lumet;

namespace {

void decodePayload(const wire::Frame& frame) {
    static const StructureConstPtr known = getStandardField()->scalarArray(pvLong, "timeStamp,alarm");
    wire::Reader r = frame.reader();
    switch (frame.command) {
    case wire::cmdCreateChannel: r.u32(); r.string(); break;
    case wire::cmdCreateGet:
    case wire::cmdCreatePut:
    case wire::cmdCreateMonitor: r.u32(); r.u32(); wire::readRequest(r); break;
    case wire::cmdPut:
    case wire::cmdMonitorUpdate: {
        r.u32();
        if (frame.command == wire::cmdPut) r.u32();
        PVStructurePtr pv = getLumetCreate()->createPVStructure(known);
        wire::readData(r, *pv);
        if (frame.command == wire::cmdMonitorUpdate) wire::readBitSet(r);
        break;
    }
    case wire::cmdOpConnect: {
        r.u32();
        if (r.status().isOK()) {
            StructureConstPtr s = wire::readStructure(r);
            PVStructurePtr pv = getLumetCreate()->createPVStructure(s);
            if (!r.atEnd()) wire::readData(r, *pv);  // data for the structure just described
        }
        break;
    }
    case wire::cmdChannelResult: r.u32(); r.status(); break;
    default:
        while (r.remaining() >= 4) r.u32();
    }
}

// ---- seeds

using Stream = std::vector<std::uint8_t>;

void append(Stream& out, wire::Writer& w) {
    const wire::OutFrame frame = w.finish();
    frame.forEachPiece([&](const void* p, std::size_t n) {
        out.insert(out.end(), static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + n);
    });
}

// A put or a monitor update of `n` elements of the structure decodePayload reads.
void appendArrayFrame(Stream& out, wire::Command command, std::size_t n) {
    PVStructurePtr pv = getStandardPVField()->scalarArray(pvLong, "timeStamp,alarm");
    shared_vector<int64> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = int64(i);
    pv->getSubField<PVLongArray>("value")->replace(freeze(v));
    BitSet bits;
    bits.set(pv->getSubField("value")->getFieldOffset());
    wire::Writer w(command);
    w.u32(1);
    if (command == wire::cmdPut) w.u32(7);
    wire::writeData(w, *pv, bits);
    if (command == wire::cmdMonitorUpdate) wire::writeBitSet(w, BitSet());
    append(out, w);
}

Stream smallFrames() {
    Stream out;
    PVStructurePtr record = getStandardPVField()->scalarArray(pvLong, "timeStamp,alarm");
    PVStructurePtr request = CreateRequest::create()->createRequest("record[queueSize=2]field(value,timeStamp)");
    wire::Writer create(wire::cmdCreateChannel);
    create.u32(1);
    create.string("arrayPerformance");
    append(out, create);
    for (wire::Command c : {wire::cmdCreateGet, wire::cmdCreatePut, wire::cmdCreateMonitor}) {
        wire::Writer w(c);
        w.u32(1);
        w.u32(2);
        wire::writeRequest(w, request);
        append(out, w);
    }
    wire::Writer connect(wire::cmdOpConnect);
    connect.u32(2);
    connect.status(Status());
    wire::writeStructure(connect, *record->getStructure());
    BitSet all;
    all.set(0);
    wire::writeData(connect, *record, all);
    append(out, connect);
    wire::Writer result(wire::cmdChannelResult);
    result.u32(1);
    result.status(Status::error("channel nosuch not found"));
    append(out, result);
    wire::Writer grant(wire::cmdMonitorGrant);
    grant.u32(2);
    grant.u32(3);
    append(out, grant);
    appendArrayFrame(out, wire::cmdMonitorUpdate, 3);
    return out;
}

void writeSeeds(const std::string& dir) {
    std::vector<Stream> seeds(3);
    appendArrayFrame(seeds[0], wire::cmdPut, 100000);            // 800 KB: grows past the staging
    appendArrayFrame(seeds[1], wire::cmdMonitorUpdate, 20000);   // 160 KB, then
    appendArrayFrame(seeds[1], wire::cmdPut, 60000);             // 480 KB from a 320 KB start
    seeds[2] = smallFrames();
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        const std::string path = dir + "/seed-" + std::to_string(i);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(seeds[i].data()), std::streamsize(seeds[i].size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            std::exit(1);
        }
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
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Small maximum so huge claims are exercised as rejections.
    wire::FrameAssembler assembler(1 << 20);
    std::size_t at = 0;
    // The first byte picks the chunk size, so many ways of cutting the stream are tried.
    const std::size_t chunk = size ? (data[0] % 64) + 1 : 1;
    while (at < size) {
        auto space = assembler.prepare();
        std::size_t n = std::min({space.second, chunk, size - at});
        std::memcpy(space.first, data + at, n);
        at += n;
        if (!assembler.commit(n)) return 0;
        while (assembler.hasFrame()) {
            wire::Frame frame = assembler.takeFrame();
            try {
                decodePayload(frame);
            } catch (const wire::DecodeError&) {
            }
        }
    }
    return 0;
}
