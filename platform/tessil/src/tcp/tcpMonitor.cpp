// The "tcp" monitor: a queue of elements filled from the server's updates, with flow control
// by grants of credit. start, stop, poll, release and destroy run on any thread (release may
// write its grant straight to the connection); the rest on the I/O thread.
#include <deque>

#include "client.h"
#include "quarn/lumet/sync.h"

namespace quarn::tessil::tcpclient {

using namespace quarn::lumet;

namespace {

class TcpMonitor : public Monitor, public TcpOp {
public:
    TcpMonitor(TcpChannelPtr c, const MonitorRequesterPtr& r, PVStructurePtr req)
        : TcpOp(std::move(c), std::move(req), encodeCreate<wire::CreateMonitor>),
          requester(r, SlotStart::held) {
        queueSize = requestedQueueSize(request);
    }
    Status start() override;
    Status stop() override;
    MonitorElementPtr poll() override;
    void release(const MonitorElementPtr& element) override;
    void destroy() override { destroyOp(); }

private:
    static std::size_t requestedQueueSize(const PVStructurePtr& request);
    void dropRequester() override {
        requester.drop();
        Lock guard(mutex);
        grantPath.reset();
    }
    std::shared_ptr<TcpMonitor> self() {
        return std::static_pointer_cast<TcpMonitor>(shared_from_this());
    }
    void deliverConnect(const Status& status, const StructureConstPtr& s) override;
    void onEstablished() override;
    void onLinkLost(const std::string& why) override;
    void onData(std::uint16_t command, wire::Reader& r) override;
    void sendStart();
    void flushGrants();
    wire::OutFrame grantFrame(std::uint32_t count) const;

    std::size_t queueSize = 2;
    RequesterSlot<MonitorRequester> requester;
    // Guards what poll and release, on the user's thread, share with the I/O thread.
    Mutex mutex;
    std::deque<MonitorElementPtr> ready QUARN_GUARDED_BY(mutex);
    std::vector<MonitorElementPtr> freeElements QUARN_GUARDED_BY(mutex);
    std::uint32_t grantsOwed QUARN_GUARDED_BY(mutex) = 0;
    bool grantPosted QUARN_GUARDED_BY(mutex) = false;
    // Set by the I/O thread while the monitor is started on an open connection: release() then
    // writes its grant straight to that connection, without waking the I/O thread.
    std::weak_ptr<Connection> grantPath QUARN_GUARDED_BY(mutex);
    // I/O thread:
    bool started = false;
    PVStructurePtr current;  // the latest value of every selected field
};

}  // namespace

std::size_t TcpMonitor::requestedQueueSize(const PVStructurePtr& request) {
    if (!request) return 2;
    auto option = request->getSubField<PVString>("record._options.queueSize");
    if (!option) return 2;
    try {
        long n = std::stol(option->get());
        return n < 1 ? 1 : static_cast<std::size_t>(n);
    } catch (const std::exception&) {
        return 2;
    }
}

void TcpMonitor::deliverConnect(const Status& status, const StructureConstPtr& s) {
    if (status.isOK() && s && !current) {
        current = getLumetCreate()->createPVStructure(s);
        Lock guard(mutex);
        for (std::size_t i = 0; i < queueSize; ++i) {
            auto e = std::make_shared<MonitorElement>();
            e->pvStructurePtr = getLumetCreate()->createPVStructure(s);
            e->changedBitSet = std::make_shared<BitSet>(current->getNumberFields());
            e->overrunBitSet = std::make_shared<BitSet>(current->getNumberFields());
            freeElements.push_back(e);
        }
    }
    if (auto r = requester.get()) r->monitorConnect(status, self(), s);
}

Status TcpMonitor::start() {
    if (isDestroyed()) return Status::error("monitor destroyed");
    auto self = this->self();
    asio::post(channel->ctx.io, [self] {
        if (self->isDestroyed() || self->started) return;
        self->started = true;
        if (self->established) self->sendStart();
    });
    return Status();
}

Status TcpMonitor::stop() {
    if (isDestroyed()) return Status::error("monitor destroyed");
    auto self = this->self();
    asio::post(channel->ctx.io, [self] {
        if (self->isDestroyed() || !self->started) return;
        self->started = false;
        {
            Lock guard(self->mutex);
            self->grantPath.reset();
        }
        if (self->established && self->channel->link)
            self->channel->link->send(wire::encode(wire::MonitorStop{self->opId}));
    });
    return Status();
}

void TcpMonitor::sendStart() {
    std::uint32_t credit;
    {
        Lock guard(mutex);
        credit = static_cast<std::uint32_t>(freeElements.size());
        grantsOwed = 0;
    }
    channel->link->send(wire::encode(wire::MonitorStart{opId, credit}));
    // Only now: a grant written straight away must not overtake the start it adds to.
    Lock guard(mutex);
    grantPath = channel->link->openConnection();
}

void TcpMonitor::onEstablished() {
    if (started) sendStart();
}

void TcpMonitor::onLinkLost(const std::string& why) {
    TcpOp::onLinkLost(why);
    Lock guard(mutex);
    grantPath.reset();
}

wire::OutFrame TcpMonitor::grantFrame(std::uint32_t count) const {
    return wire::encode(wire::MonitorGrant{opId, count});
}

void TcpMonitor::onData(std::uint16_t command, wire::Reader& r) {
    if (command == wire::cmdMonitorUnlisten) {
        wire::decode<wire::MonitorUnlisten>(r);
        if (auto req = requester.get()) req->unlisten(self());
        return;
    }
    if (command != wire::cmdMonitorUpdate || !current)
        throw wire::DecodeError("unexpected answer to a monitor");
    wire::decodeHead<wire::MonitorUpdate>(r);  // its id, which routed it here
    const auto [changed, overrun] = wire::MonitorUpdate::readData(r, *current);
    if (!started) return;
    {
        Lock guard(mutex);
        if (!freeElements.empty()) {
            MonitorElementPtr e = freeElements.back();
            freeElements.pop_back();
            e->pvStructurePtr->copyUnchecked(*current);
            *e->changedBitSet = *changed;
            *e->overrunBitSet = *overrun;
            ready.push_back(e);
        } else if (!ready.empty()) {
            // More than granted (a grant crossed a restart): merge as the server would.
            MonitorElementPtr e = ready.back();
            e->pvStructurePtr->copyUnchecked(*current);
            *e->overrunBitSet |= *overrun;
            e->overrunBitSet->or_and(*e->changedBitSet, *changed);
            *e->changedBitSet |= *changed;
        } else {
            return;  // every element is polled: the server holds updates until a grant
        }
    }
    if (auto req = requester.get()) req->monitorEvent(self());
}

MonitorElementPtr TcpMonitor::poll() {
    Lock guard(mutex);
    if (ready.empty()) return MonitorElementPtr();
    MonitorElementPtr e = ready.front();
    ready.pop_front();
    return e;
}

void TcpMonitor::release(const MonitorElementPtr& element) {
    if (!element) return;
    {
        Lock guard(mutex);
        freeElements.push_back(element);
        ++grantsOwed;
        if (grantPosted) return;  // the posted flush takes this one too
        if (ConnectionPtr c = grantPath.lock()) {
            if (c->sendNow(grantFrame(grantsOwed))) {
                grantsOwed = 0;
                return;
            }
        }
        grantPosted = true;
    }
    auto self = this->self();
    asio::post(channel->ctx.io, [self] { self->flushGrants(); });
}

void TcpMonitor::flushGrants() {
    std::uint32_t n;
    {
        Lock guard(mutex);
        n = grantsOwed;
        grantsOwed = 0;
        grantPosted = false;
    }
    if (!n || !started || !established || isDestroyed() || !channel->link) return;
    channel->link->send(grantFrame(n));
}

MonitorPtr TcpChannel::createMonitor(const MonitorRequesterPtr& r,
                                     const PVStructurePtr& pvRequest) {
    return startOp<TcpMonitor>(shared_from_this(), r, pvRequest);
}

}  // namespace quarn::tessil::tcpclient
