// The "tcp" monitor: a queue of queueSize elements that the server's updates fill as the
// "local" queue is filled (a free element if there is one, else a merge into the newest queued
// one, else into the pending slot), and the flow control of the connection, which is apart
// from that queue: the server sends while the window of the client's configuration is not
// full, and every update taken off the connection, queued or merged, goes back to the window,
// in a grant once half of it (in updates or bytes) has been taken.
//
// start, stop, poll, release and destroy run on any thread; the rest on the I/O thread.
// monitorEvent is called from the I/O thread, and from release when a pending update enters
// the queue, on the releasing thread; never with the queue's lock held.
#include <atomic>
#include <chrono>
#include <vector>

#include "client.h"
#include "quarn/lumet/sync.h"
#include "quarn/os/futex.h"

namespace quarn::tessil::tcpclient {

using namespace quarn::lumet;

namespace {

// How long a poll that finds the queue empty waits for an update, and how recent the last
// update must be for it to wait at all. The wait is bounded well below the cost of a park and
// a wake-up of the polling thread, and spent only while updates stream in.
constexpr std::chrono::microseconds pollSpin{50};
constexpr std::chrono::microseconds streamingGap{500};

class TcpMonitor : public Monitor, public TcpOp {
public:
    TcpMonitor(TcpChannelPtr c, const MonitorRequesterPtr& r, PVStructurePtr req)
        : TcpOp(std::move(c), std::move(req), encodeCreate<wire::CreateMonitor>),
          requester(r, SlotStart::held),
          windowCount(channel->config.monitorWindowCount),
          windowBytes(channel->config.monitorWindowBytes) {
        queueSize = requestedQueueSize(request);
    }
    Status start() override;
    Status stop() override;
    MonitorElementPtr poll() override;
    void release(const MonitorElementPtr& element) override;
    void destroy() override { destroyOp(); }

private:
    static std::size_t requestedQueueSize(const PVStructurePtr& request);
    void dropRequester() override { requester.drop(); }
    std::shared_ptr<TcpMonitor> self() {
        return std::static_pointer_cast<TcpMonitor>(shared_from_this());
    }
    void deliverConnect(const Status& status, const StructureConstPtr& s) override;
    void onEstablished() override;
    void onLinkLost(const std::string& why) override;
    void onData(std::uint16_t command, wire::Reader& r) override;
    void sendStart();
    // Counts an update of `frameBytes` taken off the connection; grants when half the window
    // has been taken.
    void taken(std::uint64_t frameBytes);
    // Puts `current` with these bits into the queue; true when the queue was empty before.
    bool enqueue(const BitSet& changed, const BitSet& overrun);
    MonitorElementPtr newElement() const;
    // The oldest queued element, or null.
    MonitorElementPtr take();
    void fill(MonitorElement& e, const BitSet& changed, const BitSet& overrun) const;
    void merge(MonitorElement& e, const BitSet& changed, const BitSet& overrun) const;

    std::size_t queueSize = 2;
    RequesterSlot<MonitorRequester> requester;
    const std::uint32_t windowCount;
    const std::uint64_t windowBytes;
    // Guards what poll and release, on the user's thread, share with the I/O thread.
    Mutex mutex;
    // Elements queued for poll, oldest at `head`: a ring of queueSize places.
    std::vector<MonitorElementPtr> ring QUARN_GUARDED_BY(mutex);
    std::size_t head QUARN_GUARDED_BY(mutex) = 0;
    std::size_t queued QUARN_GUARDED_BY(mutex) = 0;
    std::vector<MonitorElementPtr> freeElements QUARN_GUARDED_BY(mutex);
    // The update that came while every element was out with the user, later ones merged into
    // it; it enters the queue at the next release, the released element taking its place.
    MonitorElementPtr pending QUARN_GUARDED_BY(mutex);
    bool pendingFull QUARN_GUARDED_BY(mutex) = false;
    // What poll() looks at without the lock, to wait a little for an update: the number
    // queued (a copy of `queued`, stored under the lock) and when the last update came (in
    // Clock ticks).
    std::atomic<std::size_t> readyCount{0};
    std::atomic<Clock::rep> lastArrival{0};
    // I/O thread:
    bool started = false;
    PVStructurePtr current;  // the latest value of every selected field
    // Updates taken off this connection and not yet granted back, and their frame bytes; a
    // grant goes once either reaches half of the window the server keeps (its MonitorWindow).
    std::uint32_t ungrantedCount = 0;
    std::uint64_t ungrantedBytes = 0;
    std::uint32_t grantCount = 1;
    std::uint64_t grantBytes = 1;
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

MonitorElementPtr TcpMonitor::newElement() const {
    auto e = std::make_shared<MonitorElement>();
    e->pvStructurePtr = getLumetCreate()->createPVStructure(current->getStructure());
    e->changedBitSet = std::make_shared<BitSet>(current->getNumberFields());
    e->overrunBitSet = std::make_shared<BitSet>(current->getNumberFields());
    return e;
}

void TcpMonitor::fill(MonitorElement& e, const BitSet& changed, const BitSet& overrun) const {
    e.pvStructurePtr->copyUnchecked(*current);
    *e.changedBitSet = changed;
    *e.overrunBitSet = overrun;
}

void TcpMonitor::merge(MonitorElement& e, const BitSet& changed, const BitSet& overrun) const {
    e.pvStructurePtr->copyUnchecked(*current);
    *e.overrunBitSet |= overrun;
    e.overrunBitSet->or_and(*e.changedBitSet, changed);
    *e.changedBitSet |= changed;
}

void TcpMonitor::deliverConnect(const Status& status, const StructureConstPtr& s) {
    if (status.isOK() && s && !current) {
        current = getLumetCreate()->createPVStructure(s);
        Lock guard(mutex);
        ring.resize(queueSize);
        for (std::size_t i = 0; i < queueSize; ++i) freeElements.push_back(newElement());
        pending = newElement();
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
        if (self->established && self->channel->link)
            self->channel->link->send(wire::encode(wire::MonitorStop{self->opId}));
    });
    return Status();
}

void TcpMonitor::sendStart() {
    channel->link->send(wire::encode(wire::MonitorStart{opId, windowCount, windowBytes}));
}

void TcpMonitor::onEstablished() {
    if (started) sendStart();
}

void TcpMonitor::onLinkLost(const std::string& why) {
    TcpOp::onLinkLost(why);
    // A new connection's window begins empty on both ends.
    ungrantedCount = 0;
    ungrantedBytes = 0;
}

void TcpMonitor::taken(std::uint64_t frameBytes) {
    ++ungrantedCount;
    ungrantedBytes += frameBytes;
    // Half of either: the server, stopped by a full window, has then been granted at least
    // half of it back once all it sent has arrived.
    if (ungrantedCount < grantCount && ungrantedBytes < grantBytes) return;
    if (channel->link) channel->link->send(wire::encode(wire::MonitorGrant{opId, ungrantedCount}));
    ungrantedCount = 0;
    ungrantedBytes = 0;
}

bool TcpMonitor::enqueue(const BitSet& changed, const BitSet& overrun) {
    lastArrival.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    Lock guard(mutex);
    if (!freeElements.empty()) {
        MonitorElementPtr e = std::move(freeElements.back());
        freeElements.pop_back();
        fill(*e, changed, overrun);
        ring[(head + queued) % ring.size()] = std::move(e);
        readyCount.store(queued + 1, std::memory_order_relaxed);
        return queued++ == 0;
    }
    if (queued > 0) {
        merge(*ring[(head + queued - 1) % ring.size()], changed, overrun);
    } else if (!pendingFull) {
        fill(*pending, changed, overrun);
        pendingFull = true;
    } else {
        merge(*pending, changed, overrun);
    }
    return false;
}

void TcpMonitor::onData(std::uint16_t command, wire::Reader& r) {
    if (command == wire::cmdMonitorUnlisten) {
        wire::decode<wire::MonitorUnlisten>(r);
        if (auto req = requester.get()) req->unlisten(self());
        return;
    }
    if (command == wire::cmdMonitorWindow) {
        // Ahead of every update sent under it.
        const auto m = wire::decode<wire::MonitorWindow>(r);
        grantCount = m.count / 2 + m.count % 2;
        grantBytes = m.bytes / 2 + m.bytes % 2;
        return;
    }
    if (command != wire::cmdMonitorUpdate || !current)
        throw wire::DecodeError("unexpected answer to a monitor");
    const std::uint64_t frameBytes = wire::headerSize + r.remaining();
    wire::decodeHead<wire::MonitorUpdate>(r);  // its id, which routed it here
    const auto [changed, overrun] = wire::MonitorUpdate::readData(r, *current);
    taken(frameBytes);
    if (!started) return;  // sent before the server had our stop
    // Only the update that finds the queue empty signals: the user polls until it is empty
    // again, so it takes those that join it meanwhile.
    if (!enqueue(*changed, *overrun)) return;
    if (auto req = requester.get()) req->monitorEvent(self());
}

MonitorElementPtr TcpMonitor::take() {
    Lock guard(mutex);
    if (queued == 0) return MonitorElementPtr();
    MonitorElementPtr e = std::move(ring[head]);
    head = (head + 1) % ring.size();
    --queued;
    readyCount.store(queued, std::memory_order_relaxed);
    return e;
}

MonitorElementPtr TcpMonitor::poll() {
    if (MonitorElementPtr e = take()) return e;
    // While updates stream in, the next is usually less than a microsecond away: a caller
    // that found the queue empty would park and be woken for it, which costs it tens of
    // microseconds, in which the queue fills and merges. So a poll that finds nothing waits a
    // few microseconds for an update, but only while one came very recently: an idle monitor
    // returns at once.
    const auto now = Clock::now();
    const auto last =
        Clock::time_point(Clock::duration(lastArrival.load(std::memory_order_relaxed)));
    if (now - last > streamingGap) return MonitorElementPtr();
    const auto deadline = now + pollSpin;
    do {
        if (readyCount.load(std::memory_order_relaxed) > 0)
            if (MonitorElementPtr e = take()) return e;
        os::cpuRelax();
    } while (Clock::now() < deadline);
    return MonitorElementPtr();
}

void TcpMonitor::release(const MonitorElementPtr& element) {
    if (!element) return;
    bool wake = false;
    {
        Lock guard(mutex);
        if (pendingFull && !ring.empty()) {
            ring[(head + queued) % ring.size()] = std::move(pending);
            wake = queued++ == 0;
            readyCount.store(queued, std::memory_order_relaxed);
            pending = element;
            pendingFull = false;
        } else {
            freeElements.push_back(element);
        }
    }
    if (!wake) return;
    if (auto req = requester.get()) req->monitorEvent(self());
}

MonitorPtr TcpChannel::createMonitor(const MonitorRequesterPtr& r,
                                     const PVStructurePtr& pvRequest) {
    return startOp<TcpMonitor>(shared_from_this(), r, pvRequest);
}

}  // namespace quarn::tessil::tcpclient
