// Fuzz target of the frame decoder: any bytes, cut into frames by the assembler, each payload
// decoded as the message of its command. Nothing may crash, leak or hang; bad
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

// The data messages read into a structure of the one kind every seed's data has.
PVStructurePtr dataTarget() {
    static const StructureConstPtr known =
        getStandardField()->scalarArray(pvLong, "timeStamp,alarm");
    return getLumetCreate()->createPVStructure(known);
}

void decodePayload(const wire::Frame& frame) {
    wire::Reader r = frame.reader();
    switch (frame.command) {
        case wire::cmdCreateChannel:
            wire::decode<wire::CreateChannel>(r);
            break;
        case wire::cmdDestroyChannel:
            wire::decode<wire::DestroyChannel>(r);
            break;
        case wire::cmdCreateGet:
            wire::decode<wire::CreateGet>(r);
            break;
        case wire::cmdCreatePut:
            wire::decode<wire::CreatePut>(r);
            break;
        case wire::cmdCreateMonitor:
            wire::decode<wire::CreateMonitor>(r);
            break;
        case wire::cmdDestroyOp:
            wire::decode<wire::DestroyOp>(r);
            break;
        case wire::cmdGet:
            wire::decode<wire::Get>(r);
            break;
        case wire::cmdPut: {
            wire::decodeHead<wire::Put>(r);
            wire::Put::readData(r, *dataTarget());
            break;
        }
        case wire::cmdPutGet:
            wire::decode<wire::PutGet>(r);
            break;
        case wire::cmdMonitorStart:
            wire::decode<wire::MonitorStart>(r);
            break;
        case wire::cmdMonitorStop:
            wire::decode<wire::MonitorStop>(r);
            break;
        case wire::cmdMonitorGrant:
            wire::decode<wire::MonitorGrant>(r);
            break;
        case wire::cmdChannelResult:
            wire::decode<wire::ChannelResult>(r);
            break;
        case wire::cmdChannelLost:
            wire::decode<wire::ChannelLost>(r);
            break;
        case wire::cmdOpConnect: {
            try {
                wire::Reader whole = r;
                wire::decode<wire::OpConnect>(whole);
            } catch (const wire::DecodeError&) {
            }
            // Then data after the introspection, read into the structure just described, so that
            // data meets structures the fuzzer makes up.
            r.u32();
            if (r.status().isOK()) {
                PVStructurePtr pv = getLumetCreate()->createPVStructure(wire::readStructure(r));
                if (!r.atEnd()) wire::readData(r, *pv);
            }
            break;
        }
        case wire::cmdGetDone:
            wire::decodeHead<wire::GetDone>(r).readData(r, *dataTarget());
            break;
        case wire::cmdPutDone:
            wire::decode<wire::PutDone>(r);
            break;
        case wire::cmdPutGetDone:
            wire::decodeHead<wire::PutGetDone>(r).readData(r, *dataTarget());
            break;
        case wire::cmdMonitorUpdate: {
            wire::decodeHead<wire::MonitorUpdate>(r);
            wire::MonitorUpdate::readData(r, *dataTarget());
            break;
        }
        case wire::cmdMonitorWindow:
            wire::decode<wire::MonitorWindow>(r);
            break;
        case wire::cmdMonitorUnlisten:
            wire::decode<wire::MonitorUnlisten>(r);
            break;
        default:
            while (r.remaining() >= 4) r.u32();
    }
}

// ---- seeds

using Stream = std::vector<std::uint8_t>;

void append(Stream& out, const wire::OutFrame& frame) {
    frame.forEachPiece([&](const void* p, std::size_t n) {
        out.insert(out.end(), static_cast<const std::uint8_t*>(p),
                   static_cast<const std::uint8_t*>(p) + n);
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
    append(out, command == wire::cmdPut
                    ? wire::encode(wire::Put{1, 7}, *pv, bits)
                    : wire::encode(wire::MonitorUpdate{1}, *pv, bits, BitSet()));
}

Stream smallFrames() {
    Stream out;
    PVStructurePtr record = getStandardPVField()->scalarArray(pvLong, "timeStamp,alarm");
    PVStructurePtr request =
        CreateRequest::create()->createRequest("record[queueSize=2]field(value,timeStamp)");
    append(out, wire::encode(wire::CreateChannel{1, "arrayPerformance"}));
    append(out, wire::encode(wire::CreateGet{1, 2, request}));
    append(out, wire::encode(wire::CreatePut{1, 2, request}));
    append(out, wire::encode(wire::CreateMonitor{1, 2, request}));
    // An opConnect with data after its introspection, for decodePayload's second reading.
    wire::Writer connect(wire::cmdOpConnect);
    connect.u32(2);
    connect.status(Status());
    wire::writeStructure(connect, *record->getStructure());
    BitSet all;
    all.set(0);
    wire::writeData(connect, *record, all);
    append(out, connect.finish());
    append(out, wire::encode(wire::ChannelResult{1, Status::error("channel nosuch not found")}));
    append(out, wire::encode(wire::MonitorStart{2, 64, std::uint64_t(1) << 20}));
    append(out, wire::encode(wire::MonitorGrant{2, 3}));
    append(out, wire::encode(wire::MonitorWindow{2, 16, std::uint64_t(1) << 20}));
    appendArrayFrame(out, wire::cmdMonitorUpdate, 3);
    return out;
}

void writeSeeds(const std::string& dir) {
    std::vector<Stream> seeds(3);
    appendArrayFrame(seeds[0], wire::cmdPut, 100000);           // 800 KB: grows past the staging
    appendArrayFrame(seeds[1], wire::cmdMonitorUpdate, 20000);  // 160 KB, then
    appendArrayFrame(seeds[1], wire::cmdPut, 60000);            // 480 KB from a 320 KB start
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
