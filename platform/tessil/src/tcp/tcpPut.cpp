// The "tcp" channel put: one put and one read-back get at a time, each answered or failed by
// its time-out or a lost connection. A put is encoded on the caller's thread; put, get and
// destroy run on any thread, the rest on the I/O thread.
#include "client.h"

namespace quarn::tessil::tcpclient {

using namespace quarn::lumet;

namespace {

// The put and the get each have their own Pending and timer, so one of each can be under way
// together. The put uses the base's requestTimer and the get uses getTimer.
class TcpPut : public ChannelPut, public TcpOp {
public:
    TcpPut(TcpChannelPtr c, const ChannelPutRequesterPtr& r, PVStructurePtr req)
        : TcpOp(std::move(c), std::move(req), encodeCreate<wire::CreatePut>),
          requester(r, SlotStart::held),
          getTimer(channel->ctx.io) {}
    void put(const PVStructurePtr& pvPutStructure, const BitSetPtr& putBitSet) override;
    void get() override;
    ChannelPtr getChannel() override { return channel; }
    void destroy() override { destroyOp(); }

private:
    void dropRequester() override { requester.drop(); }
    std::shared_ptr<TcpPut> self() { return std::static_pointer_cast<TcpPut>(shared_from_this()); }
    void deliverConnect(const Status& status, const StructureConstPtr& s) override {
        if (auto r = requester.get()) r->channelPutConnect(status, self(), s);
    }
    void onEstablished() override;
    void onLinkLost(const std::string& why) override;
    void onData(std::uint16_t command, wire::Reader& r) override;
    void finishPut(const Status& status);
    void finishGet(const Status& status, const BitSetPtr& bits);

    RequesterSlot<ChannelPutRequester> requester;
    // Atomic because put takes its number on the caller's thread and get on the I/O thread. Both
    // draw from the same counter: a put may be 1 and the get after it 2.
    std::atomic<std::uint32_t> nextSeq{1};
    // I/O thread:
    wire::OutFrame putFrame;  // encoded on the caller's thread, kept until sent
    Pending putPending, getPending;
    asio::steady_timer getTimer;
    // Filled by read-back gets alone; a put does not change it. It is handed out by getDone and
    // reused for the next get.
    PVStructurePtr pv;
};

}  // namespace

// Checks and encodes on the calling thread, then leaves the rest to a posted handler. Even a put
// that is refused later has been encoded and has used up a sequence number.
void TcpPut::put(const PVStructurePtr& pvPut, const BitSetPtr& bits) {
    auto self = this->self();
    const std::uint32_t seq = nextSeq++;
    // Encoded here, on the caller's thread, while the caller waits for putDone; arrays are
    // referenced, not copied.
    auto frame = std::make_shared<wire::OutFrame>();
    // A bad argument is carried into the handler instead of being reported here, so that putDone
    // is called on the I/O thread and not from inside put.
    Status bad;
    if (!pvPut || !bits) {
        bad = Status::error("put needs a structure and a bit set");
    } else {
        *frame = wire::encode(wire::Put{opId, seq}, *pvPut, *bits);
    }
    asio::post(channel->ctx.io, [self, frame, seq, bad] {
        if (self->isDestroyed()) return;
        // The argument error takes precedence over the one for a put in progress. Neither refusal
        // touches the put that is under way.
        if (!bad.isOK() || self->putPending.active) {
            if (auto r = self->requester.get())
                r->putDone(bad.isOK() ? Status::error("a put is already in progress") : bad, self);
            return;
        }
        // Moved only after the check above, since putFrame may still hold an earlier put that
        // waits for a connection. The frame is shared because the handler's captures are const,
        // while what they point to can be moved from.
        self->putFrame = std::move(*frame);
        self->awaitAnswer(self->putPending, self->requestTimer, seq,
                          [self] { self->finishPut(Status::error(self->timedOutText("put"))); });
        // Used here as "send whatever is waiting": it returns at once if there is no connection,
        // and the put then stays pending.
        self->onEstablished();
    });
}

void TcpPut::get() {
    auto self = this->self();
    asio::post(channel->ctx.io, [self] {
        if (self->isDestroyed()) return;
        // Looks at the get alone, so a read-back can start while a put is still waiting for its
        // answer.
        if (self->getPending.active) {
            if (auto r = self->requester.get())
                r->getDone(Status::error("a get is already in progress"), self, PVStructurePtr(),
                           std::make_shared<BitSet>());
            return;
        }
        self->awaitAnswer(self->getPending, self->getTimer, self->nextSeq++, [self] {
            self->finishGet(Status::error("get on channel " + self->channel->name + " timed out"),
                            BitSetPtr());
        });
        self->onEstablished();
    });
}

// Runs after each connection of the operation and after each new put or get. The sent flags make
// repeated calls harmless: a get started while a put awaits its answer sends just the PutGet.
void TcpPut::onEstablished() {
    if (!established || !channel->link || !channel->link->isConnected()) return;
    if (!pv) pv = getLumetCreate()->createPVStructure(structure);
    if (putPending.active && !putPending.sent) {
        // The frame is given away, so a put cannot be sent a second time. The member is then set
        // to a fresh frame instead of being left in its moved-from state.
        channel->link->send(std::move(putFrame));
        putFrame = wire::OutFrame();
        putPending.sent = true;
    }
    if (getPending.active && !getPending.sent) {
        channel->link->send(wire::encode(wire::PutGet{opId, getPending.seq}));
        getPending.sent = true;
    }
}

// Requests already sent fail, since their answers were due on the lost connection; for a put, the
// server may still have applied it. Unsent ones stay pending, and a waiting putFrame remains
// usable because the operation keeps its opId.
void TcpPut::onLinkLost(const std::string& why) {
    TcpOp::onLinkLost(why);
    if (putPending.active && putPending.sent) finishPut(Status::error(why));
    if (getPending.active && getPending.sent) finishGet(Status::error(why), BitSetPtr());
}

void TcpPut::onData(std::uint16_t command, wire::Reader& r) {
    if (command == wire::cmdPutDone) {
        const auto d = wire::decode<wire::PutDone>(r);
        // An answer to a put that has already timed out is dropped: with put 3 waiting, a PutDone
        // with seq 1 changes nothing.
        if (putPending.active && putPending.seq == d.seq) finishPut(d.status);
        return;
    }
    if (command != wire::cmdPutGetDone) throw wire::DecodeError("unexpected answer to a put");
    const auto d = wire::decodeHead<wire::PutGetDone>(r);
    // As the head is decoded first, an outdated answer is recognised before its data could
    // overwrite the structure given to the requester.
    if (!getPending.active || getPending.seq != d.seq || !pv) return;  // its data goes unread
    BitSetPtr bits = d.readData(r, *pv);
    finishGet(d.status, bits);
}

void TcpPut::finishPut(const Status& status) {
    putPending.active = false;
    // Needed when a put ends before it was sent, for example by its time-out: the frame would
    // otherwise go on holding the caller's arrays.
    putFrame = wire::OutFrame();
    requestTimer.cancel();
    if (auto r = requester.get()) r->putDone(status, self());
}

// Leaves putPending and requestTimer alone, so a put under way goes on. After an error the
// requester gets no structure, even though pv may hold values from an earlier get.
void TcpPut::finishGet(const Status& status, const BitSetPtr& bits) {
    getPending.active = false;
    getTimer.cancel();
    if (auto r = requester.get())
        r->getDone(status, self(), status.isOK() ? pv : PVStructurePtr(),
                   bits ? bits : std::make_shared<BitSet>());
}

ChannelPutPtr TcpChannel::createChannelPut(const ChannelPutRequesterPtr& r,
                                           const PVStructurePtr& pvRequest) {
    return startOp<TcpPut>(shared_from_this(), r, pvRequest);
}

}  // namespace quarn::tessil::tcpclient
