// A scripted channel provider for the monitor client's tests: it answers channel and monitor
// creation with the status and structure a test chooses, optionally from another thread, and
// lets the test feed monitor elements by hand, so every path of the client can be driven
// without a record behind it.
//
// Threads: the test thread sets the script, creates the client and feeds elements; the client's
// checker thread polls and releases. Only the element queue and the counters cross threads.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "quarn/lumet/lumet.h"
#include "quarn/tessil/channel.h"

namespace quarn::test {

// What the fake answers; set by the test before the client is created.
struct FakeScript {
    lumet::Status channelStatus;          // given to channelCreated
    bool channelFromOtherThread = false;  // channelCreated from a thread of its own, racing the return
    lumet::Status monitorStatus;          // given to monitorConnect
    lumet::StructureConstPtr structure;   // offered to monitorConnect
    lumet::Status startStopStatus;        // returned by the monitor's start and stop
};

class FakeMonitor : public tessil::Monitor, public std::enable_shared_from_this<FakeMonitor> {
public:
    FakeMonitor(const tessil::MonitorRequesterPtr& requester, const lumet::Status& startStopStatus)
        : requester(requester), startStopStatus(startStopStatus) {}

    lumet::Status start() override { return startStopStatus; }
    lumet::Status stop() override { return startStopStatus; }
    tessil::MonitorElementPtr poll() override {
        std::lock_guard<std::mutex> guard(mutex);
        if (endless) {
            ++polled;
            return endless;
        }
        if (queue.empty()) return tessil::MonitorElementPtr();
        tessil::MonitorElementPtr element = queue.front();
        queue.pop_front();
        ++polled;
        return element;
    }
    void release(const tessil::MonitorElementPtr&) override { ++released; }
    void destroy() override {
        std::lock_guard<std::mutex> guard(mutex);
        requester.reset();
        destroyed = true;
    }

    // Queues an element and tells the requester.
    void push(const tessil::MonitorElementPtr& element) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            queue.push_back(element);
        }
        notify();
    }
    // From now on every poll gives `element`: a queue that never runs dry.
    void pourEndlessly(const tessil::MonitorElementPtr& element) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            endless = element;
        }
        notify();
    }
    void sendUnlisten() {
        tessil::MonitorRequesterPtr current = currentRequester();
        if (current) current->unlisten(shared_from_this());
    }

    std::atomic<int> polled{0};
    std::atomic<int> released{0};
    std::atomic<bool> destroyed{false};

private:
    tessil::MonitorRequesterPtr currentRequester() {
        std::lock_guard<std::mutex> guard(mutex);
        return requester;
    }
    void notify() {
        tessil::MonitorRequesterPtr current = currentRequester();
        if (current) current->monitorEvent(shared_from_this());
    }

    std::mutex mutex;
    tessil::MonitorRequesterPtr requester;  // guarded by mutex
    std::deque<tessil::MonitorElementPtr> queue;  // guarded by mutex
    tessil::MonitorElementPtr endless;            // guarded by mutex
    const lumet::Status startStopStatus;
};
using FakeMonitorPtr = std::shared_ptr<FakeMonitor>;

class FakeChannel : public tessil::Channel, public std::enable_shared_from_this<FakeChannel> {
public:
    FakeChannel(const std::string& name, const tessil::ChannelRequesterPtr& requester,
                const FakeScript& script)
        : name(name), requester(requester), script(script) {}
    ~FakeChannel() override { joinAnswerer(); }

    const std::string& getChannelName() const override { return name; }
    std::string getProviderName() const override { return "lamFake"; }
    ConnectionState getConnectionState() override { return destroyed ? DESTROYED : CONNECTED; }
    tessil::ChannelGetPtr createChannelGet(const tessil::ChannelGetRequesterPtr&,
                                           const lumet::PVStructurePtr&) override {
        return tessil::ChannelGetPtr();
    }
    tessil::ChannelPutPtr createChannelPut(const tessil::ChannelPutRequesterPtr&,
                                           const lumet::PVStructurePtr&) override {
        return tessil::ChannelPutPtr();
    }
    tessil::MonitorPtr createMonitor(const tessil::MonitorRequesterPtr& monitorRequester,
                                     const lumet::PVStructurePtr& pvRequest) override {
        lastRequest = pvRequest;
        monitor = std::make_shared<FakeMonitor>(monitorRequester, script.startStopStatus);
        monitorRequester->monitorConnect(script.monitorStatus, monitor, script.structure);
        return monitor;
    }
    void destroy() override {
        joinAnswerer();
        requester.reset();
        destroyed = true;
    }

    // Answers the creation as the script says; called by the provider before it returns.
    void answer() {
        auto self = shared_from_this();
        if (script.channelFromOtherThread) {
            answerer = std::thread([self] { self->requester->channelCreated(self->script.channelStatus, self); });
        } else {
            requester->channelCreated(script.channelStatus, self);
        }
    }
    void sendStateChange(ConnectionState state) { requester->channelStateChange(shared_from_this(), state); }

    // Test thread only, after the client's create has returned.
    lumet::PVStructurePtr lastRequest;
    FakeMonitorPtr monitor;
    std::atomic<bool> destroyed{false};

private:
    void joinAnswerer() {
        if (answerer.joinable()) answerer.join();
    }

    const std::string name;
    tessil::ChannelRequesterPtr requester;  // written at creation and by destroy (test thread)
    const FakeScript script;
    std::thread answerer;
};
using FakeChannelPtr = std::shared_ptr<FakeChannel>;

class FakeProvider : public tessil::ChannelProvider {
public:
    explicit FakeProvider(const FakeScript& script) : script(script) {}
    std::string getProviderName() override { return "lamFake"; }
    tessil::ChannelPtr createChannel(const std::string& channelName,
                                     const tessil::ChannelRequesterPtr& channelRequester,
                                     short) override {
        lastChannel = std::make_shared<FakeChannel>(channelName, channelRequester, script);
        lastChannel->answer();
        return lastChannel;
    }

    FakeChannelPtr lastChannel;  // test thread only

private:
    const FakeScript script;
};

}  // namespace quarn::test
