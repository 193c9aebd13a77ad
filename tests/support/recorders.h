// Requesters that record what they are told (and on which thread), for tests that drive a
// provider themselves; request parsing; a channel on "local"; and the summary of a monitor's
// array updates.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarn/lumet/createRequest.h"
#include "quarn/lumet/data.h"
#include "quarn/lumet/fieldTypes.h"
#include "quarn/lumet/sync.h"
#include "quarn/lumet/timeStamp.h"
#include "quarn/tessil/channel.h"

namespace quarn::test {

using lumet::BitSetPtr;
using lumet::PVStructurePtr;
using lumet::Status;
using lumet::StructureConstPtr;
using tessil::Channel;
using tessil::ChannelPtr;

inline PVStructurePtr request(const std::string& text) {
    auto parser = lumet::CreateRequest::create();
    PVStructurePtr pv = parser->createRequest(text);
    EXPECT_TRUE(pv) << text << ": " << parser->getMessage();
    return pv;
}

inline tessil::ChannelProviderPtr localProvider() {
    auto provider = tessil::getChannelProviderRegistry()->getProvider("local");
    EXPECT_TRUE(provider);
    return provider;
}

// Remembers how each callback was called. Callbacks may come from any thread.
class Recorder {
public:
    // Counts one call of `what` and notes whether it ran on `expectedThread`.
    void note(const std::string& what, const Status& status = Status()) {
        std::lock_guard<std::mutex> guard(mutex);
        calls.push_back(what);
        statuses.push_back(status);
        if (std::this_thread::get_id() != owner) offThread.push_back(what);
    }
    int count(const std::string& what) const {
        std::lock_guard<std::mutex> guard(mutex);
        int n = 0;
        for (const auto& c : calls) n += (c == what);
        return n;
    }
    // Status of the latest call of `what`.
    Status last(const std::string& what) const {
        std::lock_guard<std::mutex> guard(mutex);
        for (std::size_t i = calls.size(); i > 0; --i)
            if (calls[i - 1] == what) return statuses[i - 1];
        return Status::error("no call of " + what);
    }
    std::vector<std::string> callsOffThread() const {
        std::lock_guard<std::mutex> guard(mutex);
        return offThread;
    }

private:
    mutable std::mutex mutex;
    const std::thread::id owner = std::this_thread::get_id();
    std::vector<std::string> calls;  // guarded by mutex
    std::vector<Status> statuses;
    std::vector<std::string> offThread;
};

struct TestChannelRequester : tessil::ChannelRequester, Recorder {
    std::string getRequesterName() override { return "testChannel"; }
    void channelCreated(const Status& status, const ChannelPtr&) override {
        note("channelCreated", status);
    }
    void channelStateChange(const ChannelPtr&, Channel::ConnectionState state) override {
        note(std::string("state ") + Channel::ConnectionStateNames[state]);
    }
};

struct TestGetRequester : tessil::ChannelGetRequester, Recorder {
    StructureConstPtr structure;
    PVStructurePtr pvStructure;
    BitSetPtr bitSet;
    std::string getRequesterName() override { return "testGet"; }
    void channelGetConnect(const Status& status, const tessil::ChannelGetPtr&,
                           const StructureConstPtr& s) override {
        structure = s;
        note("channelGetConnect", status);
    }
    void getDone(const Status& status, const tessil::ChannelGetPtr&, const PVStructurePtr& pv,
                 const BitSetPtr& bits) override {
        pvStructure = pv;
        bitSet = bits;
        note("getDone", status);
    }
};

struct TestPutRequester : tessil::ChannelPutRequester, Recorder {
    StructureConstPtr structure;
    PVStructurePtr readBack;
    BitSetPtr readBackBits;
    std::string getRequesterName() override { return "testPut"; }
    void channelPutConnect(const Status& status, const tessil::ChannelPutPtr&,
                           const StructureConstPtr& s) override {
        structure = s;
        note("channelPutConnect", status);
    }
    void putDone(const Status& status, const tessil::ChannelPutPtr&) override {
        note("putDone", status);
    }
    void getDone(const Status& status, const tessil::ChannelPutPtr&, const PVStructurePtr& pv,
                 const BitSetPtr& bits) override {
        readBack = pv;
        readBackBits = bits;
        note("getDone", status);
    }
};

struct TestMonitorRequester : tessil::MonitorRequester, Recorder {
    StructureConstPtr structure;
    std::atomic<int> events{0};
    lumet::Event event;
    std::string getRequesterName() override { return "testMonitor"; }
    void monitorConnect(const Status& status, const tessil::MonitorPtr&,
                        const StructureConstPtr& s) override {
        structure = s;
        note("monitorConnect", status);
    }
    // Only signals, as a monitor requester must (the record may be locked).
    void monitorEvent(const tessil::MonitorPtr&) override {
        ++events;
        event.signal();
    }
    void unlisten(const tessil::MonitorPtr&) override { note("unlisten"); }
};

// A connected channel to `name`; fails the test when it does not connect.
inline ChannelPtr connectChannel(const std::string& name,
                                 const std::shared_ptr<TestChannelRequester>& requester) {
    ChannelPtr channel = localProvider()->createChannel(name, requester);
    EXPECT_TRUE(channel);
    EXPECT_EQ(requester->count("channelCreated"), 1);
    EXPECT_TRUE(requester->last("channelCreated").isOK())
        << requester->last("channelCreated").getMessage();
    return channel;
}

// One monitor update of a `value` array, as the tests check it.
struct ArraySeen {
    std::size_t size = 0;
    lumet::int64 first = 0;  // 0 for an empty array
    bool allEqual = true;
    bool overrun = false;        // some field changed more than once since the element was queued
    bool valueOverrun = false;   // `value` did
    lumet::TimeStamp timeStamp;  // when the element has a time stamp
};

inline ArraySeen seeArray(const tessil::MonitorElement& element) {
    ArraySeen seen;
    if (auto value = element.pvStructurePtr->getSubField<lumet::PVLongArray>("value")) {
        const auto& data = value->view();
        seen.size = data.size();
        if (!data.empty()) seen.first = data[0];
        for (lumet::int64 v : data) seen.allEqual = seen.allEqual && v == seen.first;
        seen.valueOverrun = element.overrunBitSet->get(value->getFieldOffset());
    }
    seen.overrun = !element.overrunBitSet->isEmpty();
    lumet::PVTimeStamp pvTimeStamp;
    if (pvTimeStamp.attach(element.pvStructurePtr->getSubField("timeStamp")))
        pvTimeStamp.get(seen.timeStamp);
    return seen;
}

// Polls every element that waits, releasing each, and appends what it saw to `seen`.
inline void pollAll(const tessil::MonitorPtr& monitor, std::vector<ArraySeen>& seen) {
    while (tessil::MonitorElementPtr element = monitor->poll()) {
        seen.push_back(seeArray(*element));
        monitor->release(element);
    }
}

}  // namespace quarn::test
