// A scripted channel provider for the component tests: every call a client makes is logged in
// order; the script chooses, by call number, which calls are answered with an error, which are
// held until the test answers them, and which connects offer another structure; answers come
// inside the call (as from "local") or from the provider's own thread, racing the call (as from
// "tcp"); and the provider can tell whether the client let go of everything it was handed.
//
// Calls are named as the client's methods: "createChannel", "createChannelGet",
// "createChannelPut", "createMonitor", "get", "put", "start", "stop" and the destroys
// "destroyChannel", "destroyChannelGet", "destroyChannelPut", "destroyMonitor". Each kind is
// counted from 1. Destroying a channel ends its operations, as the real providers do; that end
// is the provider's own doing and not logged as a call.
//
// Thread-safe: the client calls it from its threads, the test from its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quarn/lumet/lumet.h"
#include "quarn/tessil/channel.h"

namespace quarn::test {

using Fill = std::function<void(lumet::PVStructure&, lumet::BitSet&)>;

// What a fake provider does; fixed before the provider is made.
struct Script {
    // Offered by every connect callback unless a rule offers another (default: value long[],
    // timeStamp, alarm).
    lumet::StructureConstPtr structure;
    // Writes the data of one get (default: fillValue({5, 5, 5, 5}, true)).
    Fill fill;
    // Every answer from the provider's own thread, in call order, racing the call that caused
    // it; otherwise each answer comes inside its call.
    bool answerFromOwnThread = false;
    // Sent to a channel's requester right after its successful channelCreated, in this order.
    std::vector<tessil::Channel::ConnectionState> statesAfterConnect;
    // What a monitor's start and stop return.
    lumet::Status startStopStatus;

    // From call number `from` of `call` on, the answer carries an error status of `text` (and
    // no structure).
    Script& fail(const std::string& call, std::size_t from, const std::string& text);
    // From call number `from` of `call` on, the answer waits for FakeProvider::answerHeld.
    Script& hold(const std::string& call, std::size_t from);
    // From connect number `from` of `call` on, `offered` is offered in place of `structure`.
    Script& offer(const std::string& call, std::size_t from, lumet::StructureConstPtr offered);

    struct Rule {
        enum class Kind { fail, hold, offer } kind;
        std::string call;
        std::size_t from;
        std::string text;
        lumet::StructureConstPtr structure;
    };
    std::vector<Rule> rules;
};

// Writes `values` into the structure's `value` array and marks `value` (only when markValue)
// and `timeStamp` (when there is one) in the bit set, clearing it first.
Fill fillValue(std::vector<lumet::int64> values, bool markValue);

// What one put carried in its `value` array.
struct PutSeen {
    std::size_t size = 0;
    bool allEqual = true;
    lumet::int64 first = 0;        // 0 for an empty array
    bool onlyValueMarked = false;  // the put's bit set marks `value` and nothing else
};

struct FakeState;

// A monitor of the fake provider, as the test sees it. Its elements come from the test.
class FakeMonitor : public tessil::Monitor {
public:
    // Queues an element and calls monitorEvent, from the calling thread.
    virtual void push(const tessil::MonitorElementPtr& element) = 0;
    // From now on every poll gives `element`: a queue that never runs dry.
    virtual void pourEndlessly(const tessil::MonitorElementPtr& element) = 0;
    // Calls the requester's unlisten, from the calling thread.
    virtual void sendUnlisten() = 0;
    // Elements polled and released so far.
    virtual int polled() const = 0;
    virtual int released() const = 0;
};
using FakeMonitorPtr = std::shared_ptr<FakeMonitor>;

class FakeProvider : public tessil::ChannelProvider {
public:
    FakeProvider(std::string name, Script script);
    ~FakeProvider() override;

    std::string getProviderName() override;
    tessil::ChannelPtr createChannel(const std::string& channelName,
                                     const tessil::ChannelRequesterPtr& channelRequester,
                                     short priority) override;

    // The client's calls so far, in order (a destroy once per object).
    std::vector<std::string> log() const;
    std::size_t count(const std::string& call) const;
    // When the latest call of that kind came.
    std::chrono::steady_clock::time_point lastCallTime(const std::string& call) const;
    // The names the requesters gave, one per creating call, in order.
    std::vector<std::string> requesterNames() const;
    // The requester handed to the latest creating call of that kind (empty once dropped).
    template <typename R>
    std::shared_ptr<R> lastRequester(const std::string& call) const {
        return std::dynamic_pointer_cast<R>(lastRequesterOf(call));
    }
    // The request structure handed to the latest creating call of that kind.
    lumet::PVStructurePtr lastRequest(const std::string& call) const;
    // The latest monitor made (empty once freed).
    FakeMonitorPtr lastMonitor() const;
    // What every put carried, in order.
    std::vector<PutSeen> puts() const;

    // Answers the oldest held call of that kind from the calling thread. False when none is
    // held, or its object has been destroyed or freed since (then nothing is called).
    bool answerHeld(const std::string& call);
    // Calls channelStateChange on the latest channel's requester, from the calling thread.
    void sendStateChange(tessil::Channel::ConnectionState state);
    // Waits until every answer queued for the provider's thread has been given.
    void drain();

    // Every channel and operation made so far has been destroyed, by the client or by the
    // destroy of its channel.
    bool allDestroyed() const;
    // Every channel, operation and get structure made so far has been freed.
    bool dataReleased() const;
    // dataReleased, and every requester handed over has been freed as well.
    bool allReleased() const;

private:
    std::shared_ptr<lumet::Requester> lastRequesterOf(const std::string& call) const;

    const std::string name;
    const std::shared_ptr<FakeState> state;
    std::thread answerer;  // only with Script::answerFromOwnThread
};

// A fake provider registered under a name of its own while this lives. Its end unregisters
// the provider and waits for the answers still queued.
class InstalledProvider {
public:
    explicit InstalledProvider(Script script = Script());
    ~InstalledProvider();
    InstalledProvider(const InstalledProvider&) = delete;
    InstalledProvider& operator=(const InstalledProvider&) = delete;

    const std::string& name() const { return providerName; }
    FakeProvider* operator->() const { return provider.get(); }
    FakeProvider& operator*() const { return *provider; }
    // Unregisters the provider now, as a provider that goes away while clients use it.
    void uninstall();

private:
    const std::string providerName;
    const std::shared_ptr<FakeProvider> provider;
};

}  // namespace quarn::test
