/*
 * Plays the server side for a put client in tests: it hands out channels and puts, reports the
 * outcomes its settings choose, and records what arrives. A client's createChannel leads to a
 * channel, whose createChannelPut goes back to the provider, and each put reports its data there
 * before any completion is sent. Requester callbacks pass through deliver, which runs them on the
 * spot or queues them for one executor thread, in order. The provider's mutex guards the counters,
 * records and queue, and is not held while a callback runs, so a callback may call back into the
 * provider.
 */
#include "fakeProvider.h"

#include <algorithm>

namespace quarn::test {

// Declared early because the channel keeps weak pointers to its puts. FakeChannel::destroy is
// defined below this class, since it needs the complete type to call into a put.
class FakeChannelPut;

using lumet::Status;
using tessil::Channel;

// A channel of the fake provider. Holds its requester until destroyed; destroying it destroys
// the puts made on it.
class FakeChannel : public Channel, public std::enable_shared_from_this<FakeChannel> {
public:
    FakeChannel(FakeProvider* provider, std::string channelName,
                tessil::ChannelRequesterPtr requester)
        : provider(provider), channelName(std::move(channelName)), requester(std::move(requester)) {}

    void destroy() override;
    const std::string& getChannelName() const override { return channelName; }
    std::string getProviderName() const override { return provider->getProviderName(); }
    ConnectionState getConnectionState() override {
        std::lock_guard<std::mutex> guard(mutex);
        return destroyed ? DESTROYED : CONNECTED;
    }
    tessil::ChannelGetPtr createChannelGet(const tessil::ChannelGetRequesterPtr&,
                                           const lumet::PVStructurePtr&) override {
        return nullptr;  // the put client never gets
    }
    tessil::ChannelPutPtr createChannelPut(const tessil::ChannelPutRequesterPtr& putRequester,
                                           const lumet::PVStructurePtr&) override {
        return provider->createChannelPut(shared_from_this(), putRequester);
    }
    tessil::MonitorPtr createMonitor(const tessil::MonitorRequesterPtr&,
                                     const lumet::PVStructurePtr&) override {
        return nullptr;  // the put client never monitors
    }

    // Keeps only a weak pointer: a put owns its channel, so a strong one here would form a cycle
    // that keeps both alive.
    void addPut(const std::shared_ptr<FakeChannelPut>& put) {
        std::lock_guard<std::mutex> guard(mutex);
        puts.push_back(put);
    }

private:
    FakeProvider* const provider;  // outlives its channels in every test
    const std::string channelName;
    mutable std::mutex mutex;
    bool destroyed = false;                          // guarded by mutex
    tessil::ChannelRequesterPtr requester;           // guarded by mutex
    std::vector<std::weak_ptr<FakeChannelPut>> puts;  // guarded by mutex
};

// One put operation on a channel. An empty requester doubles as the destroyed flag, so no separate
// state has to be kept in step with it.
class FakeChannelPut : public tessil::ChannelPut, public std::enable_shared_from_this<FakeChannelPut> {
public:
    FakeChannelPut(FakeProvider* provider, std::shared_ptr<FakeChannel> channel,
                   tessil::ChannelPutRequesterPtr requester)
        : provider(provider), channel(std::move(channel)), requester(std::move(requester)) {}

    void destroy() override {
        {
            std::lock_guard<std::mutex> guard(mutex);
            // A put can be destroyed both directly and through its channel; the second call stops
            // here, so the provider counts it once.
            if (!requester) return;
            requester.reset();
        }
        provider->putDestroyed();
    }
    void put(const lumet::PVStructurePtr& pvPutStructure, const lumet::BitSetPtr& putBitSet) override {
        tessil::ChannelPutRequesterPtr target;
        {
            std::lock_guard<std::mutex> guard(mutex);
            // The copy keeps the requester alive through the callback even if destroy runs
            // meanwhile, and lets the callback run without this mutex, so putDone may itself call
            // destroy.
            target = requester;
        }
        // Recorded before the completion goes out, so a client that has seen putDone can rely on
        // the put being in the records. A put on a destroyed object is recorded too, but gets no
        // completion.
        provider->putArrived(pvPutStructure, putBitSet);
        if (!target || !provider->completesPuts()) return;
        auto self = shared_from_this();
        provider->deliver([target, self] { target->putDone(Status(), self); });
    }
    void get() override {}
    tessil::ChannelPtr getChannel() override { return channel; }

private:
    FakeProvider* const provider;
    const std::shared_ptr<FakeChannel> channel;
    std::mutex mutex;
    tessil::ChannelPutRequesterPtr requester;  // guarded by mutex; empty once destroyed
};

void FakeChannel::destroy() {
    std::vector<std::weak_ptr<FakeChannelPut>> toDestroy;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (destroyed) return;
        destroyed = true;
        requester.reset();
        // Taking the list out lets the puts be destroyed after the mutex is released. Puts that
        // have already expired are skipped below and do not add to the destroyed count.
        toDestroy.swap(puts);
    }
    for (auto& weak : toDestroy)
        if (auto put = weak.lock()) put->destroy();
    provider->channelDestroyed();
}

FakeProvider::FakeProvider(std::string name, Settings settings)
    : name(std::move(name)), settings(std::move(settings)) {
    // Needs this-> because the parameter of the same name hides the member and has already been
    // moved from.
    if (this->settings.async) executor = std::thread([this] { executorLoop(); });
}

FakeProvider::~FakeProvider() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Set under the mutex so the executor cannot miss it between testing its condition and
        // going to sleep. Callbacks still queued are delivered before the join returns.
        stopping = true;
    }
    changed.notify_all();
    if (executor.joinable()) executor.join();
}

lumet::StructureConstPtr FakeProvider::longArrayStructure() {
    return lumet::getStandardField()->scalarArray(lumet::pvLong, "timeStamp,alarm");
}

void FakeProvider::registerSelf() {
    // shared_from_this requires the provider to be owned by a shared_ptr already, so this cannot
    // be called from the constructor.
    tessil::getChannelProviderRegistry()->add(shared_from_this());
}

void FakeProvider::unregisterSelf() {
    tessil::getChannelProviderRegistry()->remove(name);
}

void FakeProvider::executorLoop() {
    std::unique_lock<std::mutex> guard(mutex);
    while (true) {
        changed.wait(guard, [this] { return stopping || !pending.empty(); });
        if (pending.empty()) return;  // stopping, and nothing left to deliver
        std::function<void()> callback = std::move(pending.front());
        pending.pop_front();
        // Set under the same lock as the pop, so drain never finds the queue empty and nothing in
        // delivery while this callback has yet to run.
        delivering = true;
        guard.unlock();
        callback();
        callback = nullptr;  // let go of what it captured before taking the lock again
        guard.lock();
        delivering = false;
        changed.notify_all();
    }
}

void FakeProvider::deliver(std::function<void()> callback) {
    if (!settings.async) {
        callback();
        return;
    }
    {
        std::lock_guard<std::mutex> guard(mutex);
        pending.push_back(std::move(callback));
    }
    changed.notify_all();
}

// Waits until the queue is empty and the last callback has returned. Calling it from a callback on
// the executor would block forever, because delivering stays true until that callback ends.
// Without async nothing is queued, so it returns at once.
void FakeProvider::drain() {
    std::unique_lock<std::mutex> guard(mutex);
    changed.wait(guard, [this] { return pending.empty() && !delivering; });
}

tessil::ChannelPtr FakeProvider::createChannel(const std::string& channelName,
                                               const tessil::ChannelRequesterPtr& channelRequester,
                                               short) {
    const std::string requesterName = channelRequester->getRequesterName();
    int n;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // The number is copied under the lock, so each call decides by its own position even when
        // others create channels at the same time.
        n = ++nChannelsCreated;
        requesters.push_back(channelRequester);
        names.push_back(requesterName);
    }
    auto channel = std::make_shared<FakeChannel>(this, channelName, channelRequester);
    // Counts from 1, and 0 turns refusal off: with a setting of 2 the first channel succeeds and
    // the second and later ones are refused. A refused channel is still passed to the callback and
    // returned.
    const bool fail = settings.failChannelCreation != 0 && n >= settings.failChannelCreation;
    const Status status = fail ? Status::error("fake: channel refused") : Status();
    // Without async, channelCreated runs before createChannel has returned, so the client must
    // cope with that order.
    deliver([channelRequester, channel, status] { channelRequester->channelCreated(status, channel); });
    if (!fail && settings.reportStateChanges) {
        deliver([channelRequester, channel] {
            channelRequester->channelStateChange(channel, Channel::CONNECTED);
        });
        deliver([channelRequester, channel] {
            channelRequester->channelStateChange(channel, Channel::DISCONNECTED);
        });
    }
    return channel;
}

tessil::ChannelPutPtr FakeProvider::createChannelPut(const std::shared_ptr<FakeChannel>& channel,
                                                     const tessil::ChannelPutRequesterPtr& requester) {
    const std::string requesterName = requester->getRequesterName();
    int n;
    {
        std::lock_guard<std::mutex> guard(mutex);
        n = ++nPutsCreated;
        requesters.push_back(requester);
        names.push_back(requesterName);
    }
    auto put = std::make_shared<FakeChannelPut>(this, channel, requester);
    // Registered before the connect callback, so a client that destroys the channel from inside
    // that callback reaches this put as well.
    channel->addPut(put);
    Status status;
    lumet::StructureConstPtr structure = longArrayStructure();
    // Refusal wins over an illegal structure. With failPutConnect 3 and illegalPutConnect 2, put 1
    // connects normally, put 2 gets a success status with the illegal structure, and put 3 onwards
    // gets an error and no structure.
    if (settings.failPutConnect != 0 && n >= settings.failPutConnect) {
        status = Status::error("fake: put refused");
        structure = nullptr;
    } else if (settings.illegalPutConnect != 0 && n >= settings.illegalPutConnect) {
        structure = settings.illegalStructure;
    }
    deliver([requester, put, status, structure] { requester->channelPutConnect(status, put, structure); });
    return put;
}

void FakeProvider::putArrived(const lumet::PVStructurePtr& pvStructure,
                              const lumet::BitSetPtr& bitSet) {
    // These values stand when the structure has no long array field called value.
    PutSeen s{0, true, 0, false};
    if (auto array = pvStructure->getSubField<lumet::PVLongArray>("value")) {
        const auto& view = array->view();
        s.size = view.size();
        s.first = view.empty() ? 0 : view[0];
        // The values 7, 7, 8 give size 3, first 7 and allEqual false. An empty array gives first 0
        // and allEqual true, as all_of holds for an empty range.
        s.allEqual = std::all_of(view.begin(), view.end(), [&](lumet::int64 v) { return v == s.first; });
        // Exactly one bit may be set and it must be the array's own; marking a second field as
        // well makes this false.
        s.onlyValueMarked = bitSet->cardinality() == 1 && bitSet->get(array->getFieldOffset());
    }
    bool vanishNow = false;
    {
        std::lock_guard<std::mutex> guard(mutex);
        seen.push_back(s);
        // Decided and latched under the lock, so only one put triggers the removal. The registry
        // is called after the lock is released.
        vanishNow = settings.vanishOnFirstPut && !vanished;
        vanished = vanished || vanishNow;
    }
    changed.notify_all();
    if (vanishNow) unregisterSelf();
}

void FakeProvider::channelDestroyed() {
    std::lock_guard<std::mutex> guard(mutex);
    ++nChannelsDestroyed;
}

void FakeProvider::putDestroyed() {
    std::lock_guard<std::mutex> guard(mutex);
    ++nPutsDestroyed;
}

std::vector<FakeProvider::PutSeen> FakeProvider::puts() const {
    std::lock_guard<std::mutex> guard(mutex);
    return seen;
}

std::size_t FakeProvider::putCount() const {
    std::lock_guard<std::mutex> guard(mutex);
    return seen.size();
}

int FakeProvider::channelsCreated() const {
    std::lock_guard<std::mutex> guard(mutex);
    return nChannelsCreated;
}

int FakeProvider::channelsDestroyed() const {
    std::lock_guard<std::mutex> guard(mutex);
    return nChannelsDestroyed;
}

int FakeProvider::putsCreated() const {
    std::lock_guard<std::mutex> guard(mutex);
    return nPutsCreated;
}

int FakeProvider::putsDestroyed() const {
    std::lock_guard<std::mutex> guard(mutex);
    return nPutsDestroyed;
}

std::vector<std::string> FakeProvider::requesterNames() const {
    std::lock_guard<std::mutex> guard(mutex);
    return names;
}

// True once no recorded requester is alive, and also when none was ever recorded. Queued callbacks
// hold their requesters, so with async call drain first.
bool FakeProvider::requestersReleased() const {
    std::lock_guard<std::mutex> guard(mutex);
    return std::all_of(requesters.begin(), requesters.end(),
                       [](const std::weak_ptr<lumet::Requester>& weak) { return weak.expired(); });
}

}  // namespace quarn::test
