// Fuzz target of the frame decoder: any bytes, cut into frames by the assembler, each payload
// decoded as the server and the client would decode it. Nothing may crash, leak or hang; bad
// input must end in a rejected header or a DecodeError.
#include <cstddef>
#include <cstdint>
#include <cstring>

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

}  // namespace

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
