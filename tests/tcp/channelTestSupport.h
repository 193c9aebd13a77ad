// Helpers of the channel tests: records in the process's database, a requester that records
// every callback, and a server on 127.0.0.1 with a free port that the "tcp" provider points at.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coutCapture.h"
#include "quarn/lumet/lumet.h"
#include "quarn/sorvend/record.h"
#include "quarn/tessil/channel.h"
#include "quarn/tessil/channelServer.h"
#include "quarn/tessil/tcp.h"

namespace quarn::test {

using namespace quarn::lumet;
using namespace quarn::tessil;
using sorvend::PVRecord;
using sorvend::PVRecordPtr;

// Offsets in scalarArray(pvLong, "timeStamp,alarm").
constexpr std::size_t offValue = 1, offTimeStamp = 2, offAlarm = 6;

// The counter belongs to the whole program, not to a stem, since a static local of an inline
// function is shared by the files that include it. If two names were made before,
// uniqueName("sizes") gives "sizes3". Names from one stem therefore don't repeat within a run,
// even when calls come from several threads.
inline std::string uniqueName(const std::string& stem) {
    static std::atomic<int> n{0};
    return stem + std::to_string(++n);
}

// A record with value long[], timeStamp and alarm, added to the database; removed and
// destroyed when the holder goes.
struct TestRecord {
    PVRecordPtr record;
    PVLongArrayPtr value;
    explicit TestRecord(const std::string& name) {
        record = std::make_shared<PVRecord>(name, getStandardPVField()->scalarArray(pvLong, "timeStamp,alarm"));
        record->init();
        // Looked up once here, so that each write reaches the array without a search by name.
        value = record->getPVStructure()->getSubField<PVLongArray>("value");
        EXPECT_TRUE(sorvend::getRecordDatabase()->addRecord(record));
    }
    // Runs for each holder object, so a copied TestRecord would destroy the record under the
    // original. Pass it by reference, as measure does.
    ~TestRecord() { record->destroy(); }
    // Writes `n` elements first+0, first+1, ... in one group put.
    void write(std::size_t n, int64 first) {
        // A fresh vector for each write, frozen before the record gets it, so nothing here changes
        // an array that readers may hold. With n = 3 and first = 5 the record gets 5, 6, 7; with n
        // = 0 it gets an empty array.
        shared_vector<int64> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = first + int64(i);
        // The group is opened and closed within one hold of the lock, so no other writer that
        // takes the lock can slip a change into it.
        record->lock();
        record->beginGroupPut();
        value->replace(freeze(v));
        record->endGroupPut();
        record->unlock();
    }
    // Touches the severity alone and leaves the value as it was. Tests use this as a marker update
    // that can be told apart from an array write.
    void writeAlarm(int32 severity) {
        record->lock();
        record->getPVStructure()->getSubField<PVInt>("alarm.severity")->put(severity);
        record->unlock();
    }
};

// Records every callback; waits for them with deadlines. Thread-safe.
class Recorder : public ChannelRequester,
                 public ChannelGetRequester,
                 public ChannelPutRequester,
                 public MonitorRequester {
public:
    std::string getRequesterName() override { return "test"; }
    void message(const std::string&, MessageType) override {}

    void channelCreated(const Status& s, const ChannelPtr&) override { note([&] { created.push_back(s); }); }
    void channelStateChange(const ChannelPtr&, Channel::ConnectionState st) override {
        note([&] { states.push_back(st); });
    }
    // The get, put and monitor connects all land in `connects`, and waitConnect returns the first
    // of them. A test that waits for two operations needs a recorder for each, or the second wait
    // is met by the first connect.
    void channelGetConnect(const Status& s, const ChannelGetPtr&, const StructureConstPtr&) override {
        note([&] { connects.push_back(s); });
    }
    void getDone(const Status& s, const ChannelGetPtr&, const PVStructurePtr& pv, const BitSetPtr& b) override {
        onGet(s, pv, b);
    }
    void channelPutConnect(const Status& s, const ChannelPutPtr&, const StructureConstPtr& st) override {
        note([&] {
            connects.push_back(s);
            putStructure = st;
        });
    }
    void putDone(const Status& s, const ChannelPutPtr&) override { note([&] { puts.push_back(s); }); }
    // Overload for the get of a put operation. Its result goes into the same `gets` list as that
    // of a ChannelGet, so waitGet numbers both kinds together.
    void getDone(const Status& s, const ChannelPutPtr&, const PVStructurePtr& pv, const BitSetPtr& b) override {
        onGet(s, pv, b);
    }
    void monitorConnect(const Status& s, const MonitorPtr&, const StructureConstPtr&) override {
        note([&] { connects.push_back(s); });
    }
    void monitorEvent(const MonitorPtr&) override { note([&] { ++events; }); }
    void unlisten(const MonitorPtr&) override { note([&] { ++unlistens; }); }

    struct GetResult {
        Status status;
        std::vector<int64> value;
        BitSet bits;
    };

    // Waits until pred() holds (called with the lock held).
    template <typename P>
    bool waitFor(P pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // The predicate is tested before the first sleep, so a callback that came earlier is not
        // missed. It runs with the mutex held and must not lock it again, which rules out calling
        // waitCreated and its like from inside it. On a time-out the result is the predicate's
        // last value.
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, pred);
    }
    Status waitCreated() {
        EXPECT_TRUE(waitFor([&] { return !created.empty(); }));
        // The lock was given up when waitFor returned and is taken again for the copy. After a
        // time-out the list may still be empty, so an error status stands in for the missing one
        // and the caller can go on.
        std::lock_guard<std::mutex> g(mutex);
        return created.empty() ? Status::error("no channelCreated") : created.front();
    }
    Status waitConnect() {
        EXPECT_TRUE(waitFor([&] { return !connects.empty(); }));
        std::lock_guard<std::mutex> g(mutex);
        return connects.empty() ? Status::error("no connect") : connects.front();
    }
    // The index counts from 0 in order of arrival: waitGet(1) waits until two answers are in and
    // returns the second, whatever its status.
    GetResult waitGet(std::size_t index) {
        EXPECT_TRUE(waitFor([&] { return gets.size() > index; }));
        std::lock_guard<std::mutex> g(mutex);
        return gets.size() > index ? gets[index] : GetResult{Status::error("no getDone"), {}, {}};
    }

    // Held by note while it changes the lists and counters below, and by waitFor while it tests
    // them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Status> created, connects, puts;
    std::vector<Channel::ConnectionState> states;
    std::vector<GetResult> gets;
    // Set by channelPutConnect, so wait for the connect before building put data from it.
    StructureConstPtr putStructure;
    int events = 0, unlistens = 0;

private:
    template <typename F>
    void note(F f) {
        {
            std::lock_guard<std::mutex> g(mutex);
            f();
        }
        // Sent after the lock is released, so a woken thread can take the mutex at once. All
        // waiters are woken because each may wait for a different condition.
        changed.notify_all();
    }
    void onGet(const Status& s, const PVStructurePtr& pv, const BitSetPtr& b) {
        // The result is copied before note takes the mutex, so a large array is not copied under
        // the lock. Missing bits become an empty set, and the value stays empty when the status is
        // an error or there is no long array named value.
        GetResult r{s, {}, b ? *b : BitSet()};
        if (s.isOK() && pv)
            if (auto v = pv->getSubField<PVLongArray>("value")) r.value.assign(v->view().begin(), v->view().end());
        note([&] { gets.push_back(std::move(r)); });
    }
};
using RecorderPtr = std::shared_ptr<Recorder>;

inline PVStructurePtr request(const std::string& text) {
    PVStructurePtr r = CreateRequest::create()->createRequest(text);
    EXPECT_TRUE(r) << text;
    return r;
}

// A server on 127.0.0.1 with a free port, and the "tcp" provider pointed at it with short
// time-outs.
struct ServedProcess {
    ChannelServerPtr server;
    unsigned short port = 0;
    explicit ServedProcess(ChannelServerConfig config = ChannelServerConfig()) {
        config.bindAddress = "127.0.0.1";
        // A config whose port is 7311 gets port 0, which lets the system pick a free one; getPort
        // then tells which. Another port number set by the test is kept.
        if (config.port == 7311) config.port = 0;
        Status error;
        server = ChannelServer::create(config, &error);
        EXPECT_TRUE(server) << error.getMessage();
        if (server) port = server->getPort();
        point(port);
    }
    // The client configuration belongs to the process, so the last call wins. With two
    // ServedProcess objects alive, "tcp" reaches the one built last unless the test sets the
    // configuration again.
    static void point(unsigned short port, double requestTimeout = 2.0) {
        TcpClientConfig c;
        c.servers = {"127.0.0.1:" + std::to_string(port)};
        c.connectTimeout = 1.0;
        c.requestTimeout = requestTimeout;
        setTcpClientConfig(c);
    }
    ~ServedProcess() {
        if (server) server->destroy();
    }
};

// Polls every element that waits, releasing each; returns them as (first value, changed, overrun).
struct Seen {
    // The whole array, copied, not just its first value. It is empty, too, when the element has no
    // value field.
    std::vector<int64> value;
    BitSet changed, overrun;
};
inline std::vector<Seen> drain(const MonitorPtr& monitor) {
    std::vector<Seen> out;
    while (MonitorElementPtr e = monitor->poll()) {
        Seen s;
        // Everything needed is copied before release, because afterwards the element is the
        // monitor's again. A null from poll ends the loop and means that nothing waits now, not
        // that nothing will come.
        auto v = e->pvStructurePtr->getSubField<PVLongArray>("value");
        if (v) s.value.assign(v->view().begin(), v->view().end());
        s.changed = *e->changedBitSet;
        s.overrun = *e->overrunBitSet;
        monitor->release(e);
        out.push_back(std::move(s));
    }
    return out;
}

// Polls until an element satisfies `last` or the deadline passes; collects all of them.
template <typename P>
std::vector<Seen> drainUntil(const MonitorPtr& monitor, P last,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::vector<Seen> out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto batch = drain(monitor);
        bool done = false;
        for (auto& s : batch) {
            // Once one element matches, `last` is not called again, but the rest of the batch is
            // still collected. The matching element is therefore not necessarily the last one
            // returned.
            done = done || last(s);
            out.push_back(std::move(s));
        }
        if (done) return out;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A time-out is a non-fatal failure and the elements seen so far are returned, so callers
    // check for an empty result before they index it.
    ADD_FAILURE() << "no element met the condition in time";
    return out;
}

}  // namespace quarn::test
