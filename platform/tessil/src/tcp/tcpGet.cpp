// The "tcp" channel get: one get at a time, each answered by getDone or failed by its time-out
// or a lost connection. get and destroy run on any thread; the rest on the I/O thread.
#include "client.h"

namespace quarn::tessil::tcpclient {

using namespace quarn::lumet;

namespace {

class TcpGet : public ChannelGet, public TcpOp {
public:
    // The encoder given to TcpOp is run by each sendCreate, so the same request is encoded again
    // after a reconnection.
    TcpGet(TcpChannelPtr c, const ChannelGetRequesterPtr& r, PVStructurePtr req)
        : TcpOp(std::move(c), std::move(req), encodeCreate<wire::CreateGet>),
          requester(r, SlotStart::held) {}
    void get() override;
    ChannelPtr getChannel() override { return channel; }
    void destroy() override { destroyOp(); }

private:
    void dropRequester() override { requester.drop(); }
    std::shared_ptr<TcpGet> self() { return std::static_pointer_cast<TcpGet>(shared_from_this()); }
    void deliverConnect(const Status& status, const StructureConstPtr& s) override {
        if (auto r = requester.get()) r->channelGetConnect(status, self(), s);
    }
    void onEstablished() override;
    void onLinkLost(const std::string& why) override;
    void onData(std::uint16_t command, wire::Reader& r) override;
    void finish(const Status& status, const BitSetPtr& bits);
    void sendGet();

    RequesterSlot<ChannelGetRequester> requester;
    // One structure serves all gets: getDone hands it to the requester, and the answer to the next
    // get is read into the same object.
    PVStructurePtr pv;          // I/O thread
    Pending pending;            // I/O thread
    std::uint32_t nextSeq = 1;  // I/O thread
};

}  // namespace

// May be called before the operation is connected: the get then stays pending, with its time-out
// already running, until onEstablished sends it.
void TcpGet::get() {
    auto self = this->self();
    asio::post(channel->ctx.io, [self] {
        if (self->isDestroyed()) return;
        // A second get is refused at once and leaves the first one, its number and its timer
        // untouched.
        if (self->pending.active) {
            if (auto r = self->requester.get())
                r->getDone(Status::error("a get is already in progress"), self, PVStructurePtr(),
                           std::make_shared<BitSet>());
            return;
        }
        // This has to come before sendGet, which takes the sequence number from pending.
        self->awaitAnswer(self->pending, self->requestTimer, self->nextSeq++, [self] {
            self->finish(Status::error(self->timedOutText("get")), BitSetPtr());
        });
        if (self->established && self->channel->link && self->channel->link->isConnected())
            self->sendGet();
    });
}

// The sent flag keeps onEstablished from sending the same get twice and tells onLinkLost which
// gets can no longer be answered.
void TcpGet::sendGet() {
    channel->link->send(wire::encode(wire::Get{opId, pending.seq}));
    pending.sent = true;
}

void TcpGet::onEstablished() {
    // Made at the first connection and kept over reconnections, as TcpOp keeps the first structure
    // it received.
    if (!pv) pv = getLumetCreate()->createPVStructure(structure);
    if (pending.active && !pending.sent) sendGet();
}

void TcpGet::onLinkLost(const std::string& why) {
    TcpOp::onLinkLost(why);
    // A get that was not sent yet is not failed: it goes out on the next connection, unless its
    // time-out comes first.
    if (pending.active && pending.sent) finish(Status::error(why), BitSetPtr());
}

void TcpGet::onData(std::uint16_t command, wire::Reader& r) {
    if (command != wire::cmdGetDone) throw wire::DecodeError("unexpected answer to a get");
    const auto d = wire::decodeHead<wire::GetDone>(r);
    // The number is checked before any data is read, so a late answer cannot overwrite pv. If get
    // 1 timed out and get 2 is waiting, an answer with seq 1 stops here.
    if (!pending.active || d.seq != pending.seq || !pv) return;  // its data goes unread
    BitSetPtr bits = d.readData(r, *pv);
    finish(d.status, bits);
}

// Every started get ends here, whether by answer, time-out or lost connection, unless the
// operation is destroyed first. On an error the requester receives a null structure, but the bit
// set is never null; it is empty if no data was read.
void TcpGet::finish(const Status& status, const BitSetPtr& bits) {
    pending.active = false;
    requestTimer.cancel();
    if (auto r = requester.get())
        r->getDone(status, self(), status.isOK() ? pv : PVStructurePtr(),
                   bits ? bits : std::make_shared<BitSet>());
}

ChannelGetPtr TcpChannel::createChannelGet(const ChannelGetRequesterPtr& r,
                                           const PVStructurePtr& pvRequest) {
    return startOp<TcpGet>(shared_from_this(), r, pvRequest);
}

}  // namespace quarn::tessil::tcpclient
