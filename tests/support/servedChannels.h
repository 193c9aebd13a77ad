// What the tests of channels over "tcp" share on top of the kit: a server on 127.0.0.1 with a
// free port that the "tcp" provider points at, a channel on a named provider, one requester
// that records every callback in order, and the elements a monitor hands out, whole.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "coutCapture.h"
#include "quarn/lumet/lumet.h"
#include "quarn/tessil/channel.h"
#include "quarn/tessil/channelServer.h"
#include "quarn/tessil/tcp.h"
#include "recorders.h"
#include "testRecord.h"

namespace quarn::test {

using namespace quarn::lumet;
using namespace quarn::tessil;
using sorvend::PVRecord;
using sorvend::PVRecordPtr;

// Channel, get, put and monitor requester in one, keeping every callback in order: each get's
// answer is copied out as it arrives (the next answer may reuse the structure), so a test can
// compare the answers one by one. The recorders of recorders.h keep only counts and the latest
// answer. Waits block on a condition variable with a deadline. Thread-safe.
class CallbackRecorder : public ChannelRequester,
                         public ChannelGetRequester,
                         public ChannelPutRequester,
                         public MonitorRequester {
public:
    std::string getRequesterName() override { return "test"; }
    void message(const std::string&, MessageType) override {}

    void channelCreated(const Status& s, const ChannelPtr&) override {
        note([&] { created.push_back(s); });
    }
    void channelStateChange(const ChannelPtr&, Channel::ConnectionState st) override {
        note([&] { states.push_back(st); });
    }
    void channelGetConnect(const Status& s, const ChannelGetPtr&,
                           const StructureConstPtr&) override {
        note([&] { connects.push_back(s); });
    }
    void getDone(const Status& s, const ChannelGetPtr&, const PVStructurePtr& pv,
                 const BitSetPtr& b) override {
        onGet(s, pv, b);
    }
    void channelPutConnect(const Status& s, const ChannelPutPtr&,
                           const StructureConstPtr& st) override {
        note([&] {
            connects.push_back(s);
            putStructure = st;
        });
    }
    void putDone(const Status& s, const ChannelPutPtr&) override {
        note([&] { puts.push_back(s); });
    }
    void getDone(const Status& s, const ChannelPutPtr&, const PVStructurePtr& pv,
                 const BitSetPtr& b) override {
        onGet(s, pv, b);
    }
    void monitorConnect(const Status& s, const MonitorPtr&, const StructureConstPtr&) override {
        note([&] { connects.push_back(s); });
    }
    void monitorEvent(const MonitorPtr&) override {
        note([&] { ++events; });
    }
    void unlisten(const MonitorPtr&) override {
        note([&] { ++unlistens; });
    }

    struct GetResult {
        Status status;
        std::vector<int64> value;
        BitSet bits;
    };

    // Waits until pred() holds (called with the lock held).
    template <typename P>
    bool waitFor(P pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, pred);
    }
    Status waitCreated() {
        EXPECT_TRUE(waitFor([&] { return !created.empty(); }));
        std::lock_guard<std::mutex> g(mutex);
        return created.empty() ? Status::error("no channelCreated") : created.front();
    }
    Status waitConnect() {
        EXPECT_TRUE(waitFor([&] { return !connects.empty(); }));
        std::lock_guard<std::mutex> g(mutex);
        return connects.empty() ? Status::error("no connect") : connects.front();
    }
    GetResult waitGet(std::size_t index) {
        EXPECT_TRUE(waitFor([&] { return gets.size() > index; }));
        std::lock_guard<std::mutex> g(mutex);
        return gets.size() > index ? gets[index] : GetResult{Status::error("no getDone"), {}, {}};
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Status> created, connects, puts;
    std::vector<Channel::ConnectionState> states;
    std::vector<GetResult> gets;
    StructureConstPtr putStructure;
    int events = 0, unlistens = 0;

private:
    template <typename F>
    void note(F f) {
        {
            std::lock_guard<std::mutex> g(mutex);
            f();
        }
        changed.notify_all();
    }
    void onGet(const Status& s, const PVStructurePtr& pv, const BitSetPtr& b) {
        GetResult r{s, {}, b ? *b : BitSet()};
        if (s.isOK() && pv)
            if (auto v = pv->getSubField<PVLongArray>("value"))
                r.value.assign(v->view().begin(), v->view().end());
        note([&] { gets.push_back(std::move(r)); });
    }
};
using CallbackRecorderPtr = std::shared_ptr<CallbackRecorder>;

// A server on 127.0.0.1 with a free port, and the "tcp" provider pointed at it with short
// time-outs.
struct ServedProcess {
    ChannelServerPtr server;
    unsigned short port = 0;
    explicit ServedProcess(ChannelServerConfig config = ChannelServerConfig()) {
        config.bindAddress = "127.0.0.1";
        if (config.port == 7311) config.port = 0;
        Status error;
        server = ChannelServer::create(config, &error);
        EXPECT_TRUE(server) << error.getMessage();
        if (server) port = server->getPort();
        point(port);
    }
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

// A channel to `name` on `provider`, its callbacks to `recorder`; destroyed with the fixture.
struct ChannelFixture {
    CallbackRecorderPtr recorder = std::make_shared<CallbackRecorder>();
    ChannelPtr channel;
    ChannelFixture(const std::string& provider, const std::string& name) {
        channel =
            getChannelProviderRegistry()->getProvider(provider)->createChannel(name, recorder);
        EXPECT_TRUE(channel);
    }
    ~ChannelFixture() {
        if (channel) channel->destroy();
    }
};

// A monitor element as the tests compare it: every value, and the changed and overrun bits
// (seeArray of recorders.h keeps only a summary of the array).
struct Seen {
    std::vector<int64> value;
    BitSet changed, overrun;
};

// Polls every element that waits, releasing each; returns what each held.
inline std::vector<Seen> drain(const MonitorPtr& monitor) {
    std::vector<Seen> out;
    while (MonitorElementPtr e = monitor->poll()) {
        Seen s;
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
    const bool met = waitUntil(
        [&] {
            bool done = false;
            for (auto& s : drain(monitor)) {
                done = done || last(s);
                out.push_back(std::move(s));
            }
            return done;
        },
        timeout);
    if (!met) ADD_FAILURE() << "no element met the condition in time";
    return out;
}

}  // namespace quarn::test
