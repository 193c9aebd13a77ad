// Helpers for the "local" provider tests: records in the database, requesters that record
// what they are told (and on which thread), request parsing.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quarn/lumet/createRequest.h"
#include "quarn/lumet/fieldTypes.h"
#include "quarn/lumet/data.h"
#include "quarn/lumet/standardField.h"
#include "quarn/lumet/sync.h"
#include "quarn/lumet/timeStamp.h"
#include "quarn/sorvend/record.h"
#include "quarn/tessil/channel.h"

namespace quarn::test {

using lumet::BitSetPtr;
using lumet::PVStructurePtr;
using lumet::Status;
using lumet::StructureConstPtr;
using tessil::Channel;
using tessil::ChannelPtr;

inline std::string bitText(const lumet::BitSet& bits) {
    std::ostringstream out;
    out << bits;
    return out.str();
}

// A record name no other test uses (the database is one per process).
inline std::string uniqueName(const std::string& prefix) {
    static std::atomic<int> counter{0};
    return prefix + std::to_string(++counter);
}

// A record added to the database; destroyed (and so removed) with the holder.
class TestRecord {
public:
    // value long[], timeStamp { secondsPastEpoch, nanoseconds, userTag }, alarm {...}:
    // offsets value 1, timeStamp 2 (its fields 3..5), alarm 6 (7..9).
    static TestRecord longArray(const std::string& prefix) {
        return TestRecord(uniqueName(prefix),
                          lumet::getStandardPVField()->scalarArray(lumet::pvLong, "timeStamp,alarm"));
    }
    // x int (offset 1), y int (offset 2).
    static TestRecord twoInts(const std::string& prefix) {
        return TestRecord(uniqueName(prefix),
                          lumet::getLumetCreate()->createPVStructure(
                              lumet::FieldBuilder().add("x", lumet::pvInt).add("y", lumet::pvInt).createStructure()));
    }

    TestRecord(TestRecord&&) = default;
    ~TestRecord() {
        if (record) record->destroy();
    }
    const std::string& name() const { return record->getRecordName(); }
    const sorvend::PVRecordPtr& get() const { return record; }
    const PVStructurePtr& pv() const { return record->getPVStructure(); }

    // Writes, as one group put under the record lock, the int fields whose values are >= 0.
    void writeInts(const std::vector<std::pair<std::string, int>>& values) {
        record->lock();
        record->beginGroupPut();
        for (const auto& [field, value] : values)
            if (value >= 0) pv()->getSubField<lumet::PVInt>(field)->put(value);
        record->endGroupPut();
        record->unlock();
    }
    // Replaces `value` with `count` copies of `element`, as a writer does; returns the buffer.
    lumet::shared_vector<const lumet::int64> writeArray(std::size_t count, lumet::int64 element) {
        lumet::shared_vector<lumet::int64> fresh(count, element);
        lumet::shared_vector<const lumet::int64> frozen = lumet::freeze(fresh);
        record->lock();
        record->beginGroupPut();
        pv()->getSubField<lumet::PVLongArray>("value")->replace(frozen);
        record->endGroupPut();
        record->unlock();
        return frozen;
    }

private:
    TestRecord(const std::string& name, const PVStructurePtr& pv)
        : record(std::make_shared<sorvend::PVRecord>(name, pv)) {
        EXPECT_TRUE(record->init());
        EXPECT_TRUE(sorvend::getRecordDatabase()->addRecord(record));
    }
    sorvend::PVRecordPtr record;
};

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
    void channelCreated(const Status& status, const ChannelPtr&) override { note("channelCreated", status); }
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
    void putDone(const Status& status, const tessil::ChannelPutPtr&) override { note("putDone", status); }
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
    void monitorConnect(const Status& status, const tessil::MonitorPtr&, const StructureConstPtr& s) override {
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
inline ChannelPtr connectChannel(const std::string& name, const std::shared_ptr<TestChannelRequester>& requester) {
    ChannelPtr channel = localProvider()->createChannel(name, requester);
    EXPECT_TRUE(channel);
    EXPECT_EQ(requester->count("channelCreated"), 1);
    EXPECT_TRUE(requester->last("channelCreated").isOK()) << requester->last("channelCreated").getMessage();
    return channel;
}

}  // namespace quarn::test
