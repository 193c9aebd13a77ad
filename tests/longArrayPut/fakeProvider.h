// A scriptable channel provider for the put client's tests: it serves one long-array channel
// (or the structure a test asks for), records every put it is handed, and can fail a given
// creation, never complete a put, vanish from the registry, or deliver every callback from a
// thread of its own so that callbacks race the creating calls.
//
// Thread-safe. The provider keeps only weak references to the requesters it has served, so a
// test can see whether the client let go of them; its channels and puts hold strong ones until
// destroyed, as the real providers do. Destroying a channel destroys its puts.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarn/lumet/lumet.h"
#include "quarn/tessil/channel.h"

namespace quarn::test {

class FakeChannel;

class FakeProvider : public tessil::ChannelProvider {
public:
    struct Settings {
        bool async = false;               // callbacks from the provider's thread
        bool completePuts = true;         // false: put() never leads to putDone
        bool reportStateChanges = false;  // after channelCreated: CONNECTED, then DISCONNECTED
        int failChannelCreation = 0;      // this creation (1-based) and later ones fail; 0 never
        int failPutConnect = 0;           // this put connect and later ones fail; 0 never
        int illegalPutConnect = 0;        // this put connect and later ones report illegalStructure
        lumet::StructureConstPtr illegalStructure;
        bool vanishOnFirstPut = false;    // unregister itself when the first put arrives
    };
    // What one put carried.
    struct PutSeen {
        std::size_t size;
        bool allEqual;
        lumet::int64 first;  // 0 for an empty array
        bool onlyValueMarked;
    };

    FakeProvider(std::string name, Settings settings);
    ~FakeProvider() override;

    std::string getProviderName() override { return name; }
    tessil::ChannelPtr createChannel(const std::string& channelName,
                                     const tessil::ChannelRequesterPtr& channelRequester,
                                     short priority) override;

    // Registers / unregisters this provider.
    void registerSelf();
    void unregisterSelf();
    // Waits until every queued asynchronous callback has been delivered.
    void drain();

    std::vector<PutSeen> puts() const;
    std::size_t putCount() const;
    int channelsCreated() const;
    int channelsDestroyed() const;
    int putsCreated() const;
    int putsDestroyed() const;
    // Names the requesters gave, one per creating call.
    std::vector<std::string> requesterNames() const;
    // True when no requester handed to this provider is alive any more.
    bool requestersReleased() const;

    // Used by the fake channel and put.
    void deliver(std::function<void()> callback);
    tessil::ChannelPutPtr createChannelPut(const std::shared_ptr<FakeChannel>& channel,
                                           const tessil::ChannelPutRequesterPtr& requester);
    void putArrived(const lumet::PVStructurePtr& pvStructure, const lumet::BitSetPtr& bitSet);
    bool completesPuts() const { return settings.completePuts; }
    void channelDestroyed();
    void putDestroyed();

    // The structure the fake serves when nothing else is asked for.
    static lumet::StructureConstPtr longArrayStructure();

private:
    void executorLoop();

    const std::string name;
    const Settings settings;

    mutable std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex:
    std::deque<std::function<void()>> pending;
    bool delivering = false;
    bool stopping = false;
    std::vector<PutSeen> seen;
    std::vector<std::weak_ptr<lumet::Requester>> requesters;
    std::vector<std::string> names;
    int nChannelsCreated = 0;
    int nChannelsDestroyed = 0;
    int nPutsCreated = 0;
    int nPutsDestroyed = 0;
    bool vanished = false;

    std::thread executor;  // only when settings.async; last, started after the members above
};

}  // namespace quarn::test
