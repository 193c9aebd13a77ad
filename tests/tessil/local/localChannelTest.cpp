// The "local" provider: connection, callbacks on the calling thread, errors, record removal,
// and what destroy lets go of.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "localTestSupport.h"

namespace quarn::test {
namespace {

// No wait stands between a call and the check of its callback, so an answer that came later would
// already fail the count. The thread is checked once at the end for all four requesters.
TEST(LocalChannel, EveryAnswerComesOnTheCallingThreadBeforeTheCallReturns) {
    TestRecord record = TestRecord::longArray("callbacks");
    auto channelRequester = std::make_shared<TestChannelRequester>();
    ChannelPtr channel = connectChannel(record.name(), channelRequester);
    EXPECT_EQ(channel->getConnectionState(), Channel::CONNECTED);
    EXPECT_EQ(channel->getChannelName(), record.name());
    EXPECT_EQ(channel->getProviderName(), "local");

    auto getRequester = std::make_shared<TestGetRequester>();
    tessil::ChannelGetPtr get = channel->createChannelGet(getRequester, request("value,timeStamp"));
    ASSERT_TRUE(get);
    ASSERT_EQ(getRequester->count("channelGetConnect"), 1);
    ASSERT_TRUE(getRequester->last("channelGetConnect").isOK());
    EXPECT_EQ(getRequester->structure->getFieldNames(), (lumet::StringArray{"value", "timeStamp"}));
    EXPECT_EQ(get->getChannel(), channel);
    get->get();
    EXPECT_EQ(getRequester->count("getDone"), 1);
    EXPECT_TRUE(getRequester->last("getDone").isOK());

    auto putRequester = std::make_shared<TestPutRequester>();
    tessil::ChannelPutPtr put = channel->createChannelPut(putRequester, request("value"));
    ASSERT_EQ(putRequester->count("channelPutConnect"), 1);
    ASSERT_TRUE(putRequester->last("channelPutConnect").isOK());
    PVStructurePtr putData = lumet::getLumetCreate()->createPVStructure(putRequester->structure);
    // The bit set has room for all fields but none is set. A put that changes nothing must still
    // be answered by one successful putDone.
    put->put(putData, std::make_shared<lumet::BitSet>(putData->getNumberFields()));
    EXPECT_EQ(putRequester->count("putDone"), 1);
    EXPECT_TRUE(putRequester->last("putDone").isOK());

    auto monitorRequester = std::make_shared<TestMonitorRequester>();
    tessil::MonitorPtr monitor = channel->createMonitor(monitorRequester, request("value"));
    ASSERT_EQ(monitorRequester->count("monitorConnect"), 1);
    ASSERT_TRUE(monitorRequester->last("monitorConnect").isOK());
    EXPECT_TRUE(monitor->start().isOK());
    EXPECT_EQ(monitorRequester->events.load(), 1);  // the first element, at once

    // The list's type is spelled out because the four pointers have different types, from which
    // the loop could not deduce one. It stands before the destroy, so it covers the callbacks of
    // creation, get, put and monitor.
    for (const Recorder* r :
         std::initializer_list<const Recorder*>{channelRequester.get(), getRequester.get(),
                                                putRequester.get(), monitorRequester.get()})
        EXPECT_TRUE(r->callsOffThread().empty());
    channel->destroy();
    // The state can still be asked for after destroy, as the test holds the channel itself.
    EXPECT_EQ(channel->getConnectionState(), Channel::DESTROYED);
}

// A requested field the record lacks is left out of the operation's structure; the client sees
// it missing and decides (the array clients then refuse the structure themselves).
TEST(LocalChannel, RequestedFieldsTheRecordLacksAreLeftOut) {
    TestRecord record = TestRecord::longArray("leftOut");
    auto channelRequester = std::make_shared<TestChannelRequester>();
    ChannelPtr channel = connectChannel(record.name(), channelRequester);
    // timeStamp stays when at least one of its requested members exists, as userTag does; with
    // "timeStamp.nosuch" alone it goes too, not even left as an empty structure. In "value.x" the
    // array has no members, so value is dropped and alarm remains.
    struct Case {
        const char* request;
        std::vector<std::string> fields;  // top-level fields of the structure delivered
    };
    const Case cases[] = {
        {"value,nosuch", {"value"}},
        {"timeStamp.nosuch", {}},
        {"timeStamp.nosuch,timeStamp.userTag", {"timeStamp"}},
        {"value.x,alarm", {"alarm"}},
        {"nosuch", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        auto getter = std::make_shared<TestGetRequester>();
        // The returned operation is dropped at once. That does no harm here, because the connect
        // callback has come before the call returned.
        channel->createChannelGet(getter, request(c.request));
        ASSERT_EQ(getter->count("channelGetConnect"), 1);
        // A request of which nothing is left still connects successfully and delivers a structure
        // without fields.
        EXPECT_TRUE(getter->last("channelGetConnect").isOK());
        ASSERT_TRUE(getter->structure);
        EXPECT_EQ(getter->structure->getFieldNames(), c.fields);
        auto monitorRequester = std::make_shared<TestMonitorRequester>();
        // The same request goes through a monitor, so that both kinds of operation must select
        // fields alike.
        channel->createMonitor(monitorRequester, request(c.request));
        ASSERT_EQ(monitorRequester->count("monitorConnect"), 1);
        EXPECT_TRUE(monitorRequester->last("monitorConnect").isOK());
        ASSERT_TRUE(monitorRequester->structure);
        EXPECT_EQ(monitorRequester->structure->getFieldNames(), c.fields);
    }
    channel->destroy();
}

TEST(LocalChannel, FailuresAreErrorStatusesThatSayWhy) {
    TestRecord record = TestRecord::longArray("errors");
    auto channelRequester = std::make_shared<TestChannelRequester>();
    ChannelPtr channel = connectChannel(record.name(), channelRequester);

    enum Kind { getOp, putOp, monitorOp };
    struct Case {
        Kind kind;
        // The null pointer becomes a null request structure below. That differs from a request
        // text that names no existing field, which is no error.
        const char* request;  // nullptr: no request structure
        const char* message;  // expected part of the error
    };
    const Case cases[] = {
        {putOp, nullptr, "no request structure"},
        {monitorOp, "record[queueSize=0]field(value)", "queueSize must be at least 1, got 0"},
        {monitorOp, "record[queueSize=-1]field(value)", "queueSize must be at least 1, got -1"},
        {monitorOp, "record[queueSize=two]field(value)", "queueSize must be a number, got \"two\""},
        {monitorOp, "record[queueSize=1000000000]field(value)", "queueSize must be at most"},
    };
    for (const Case& c : cases) {
        // A null text cannot be streamed into the trace, so it is replaced by a word.
        SCOPED_TRACE(c.request ? c.request : "(none)");
        const PVStructurePtr pvRequest = c.request ? request(c.request) : PVStructurePtr();
        // Each branch copies its outcome into these three variables, so the checks after the
        // branches are the same for all kinds.
        Status status;
        StructureConstPtr structure;
        bool returned = false;
        if (c.kind == getOp) {
            auto requester = std::make_shared<TestGetRequester>();
            returned = static_cast<bool>(channel->createChannelGet(requester, pvRequest));
            ASSERT_EQ(requester->count("channelGetConnect"), 1);
            status = requester->last("channelGetConnect");
            structure = requester->structure;
        } else if (c.kind == putOp) {
            auto requester = std::make_shared<TestPutRequester>();
            returned = static_cast<bool>(channel->createChannelPut(requester, pvRequest));
            ASSERT_EQ(requester->count("channelPutConnect"), 1);
            status = requester->last("channelPutConnect");
            structure = requester->structure;
        } else {
            auto requester = std::make_shared<TestMonitorRequester>();
            returned = static_cast<bool>(channel->createMonitor(requester, pvRequest));
            ASSERT_EQ(requester->count("monitorConnect"), 1);
            status = requester->last("monitorConnect");
            structure = requester->structure;
        }
        // Even a failed creation returns an object, so a client can call or destroy it without
        // testing for null first.
        EXPECT_TRUE(returned);
        EXPECT_FALSE(status.isOK());
        // Part of the message is enough: for the huge queue size this leaves the actual upper
        // limit open, so changing that limit doesn't break the case unless it reaches 1000000000.
        EXPECT_NE(status.getMessage().find(c.message), std::string::npos) << status.getMessage();
        // No structure may come with an error, or a client could take it for a usable one.
        EXPECT_FALSE(structure);
    }

    // An unknown channel still gives a channel, and one error that names it.
    auto lostRequester = std::make_shared<TestChannelRequester>();
    ChannelPtr lost = localProvider()->createChannel("nosuch", lostRequester);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lostRequester->count("channelCreated"), 1);
    EXPECT_EQ(lostRequester->last("channelCreated").getMessage(), "channel nosuch not found");
    // Distinct from DISCONNECTED, which a channel reports after it has lost a record it was
    // connected to.
    EXPECT_EQ(lost->getConnectionState(), Channel::NEVER_CONNECTED);
    auto getRequester = std::make_shared<TestGetRequester>();
    tessil::ChannelGetPtr get = lost->createChannelGet(getRequester, request("value"));
    // Creating an operation on the lost channel doesn't throw or return null; the failure comes
    // through the usual connect callback.
    EXPECT_FALSE(getRequester->last("channelGetConnect").isOK());
    get->get();  // a get that never connected answers with an error too
    EXPECT_FALSE(getRequester->last("getDone").isOK());
    lost->destroy();

    // An unknown provider is reported by a null pointer, unlike an unknown channel, for which an
    // object is returned.
    EXPECT_FALSE(tessil::getChannelProviderRegistry()->getProvider("nosuch"));
    channel->destroy();
}

TEST(LocalChannel, RecordLeavingWhileInUseDisconnectsEverything) {
    // Both ways a record goes away: taken out of the database, or destroyed.
    for (bool destroyRecord : {false, true}) {
        SCOPED_TRACE(destroyRecord ? "destroy" : "removeRecord");
        // Made anew in each pass, because the pass before has taken its record out of use.
        TestRecord record = TestRecord::longArray("removed");
        auto channelRequester = std::make_shared<TestChannelRequester>();
        ChannelPtr channel = connectChannel(record.name(), channelRequester);
        auto getRequester = std::make_shared<TestGetRequester>();
        auto get = channel->createChannelGet(getRequester, request("value"));
        auto putRequester = std::make_shared<TestPutRequester>();
        auto put = channel->createChannelPut(putRequester, request("value"));
        auto monitorRequester = std::make_shared<TestMonitorRequester>();
        auto monitor = channel->createMonitor(monitorRequester, request("value"));
        ASSERT_TRUE(monitor->start().isOK());
        // The put reads no updates and so adds no listener, which is why three operations give 2.
        EXPECT_EQ(record.get()->getNumberListeners(), 2u);  // the get and the monitor

        if (destroyRecord)
            record.get()->destroy();
        else
            ASSERT_TRUE(sorvend::getRecordDatabase()->removeRecord(record.get()));

        // Checked directly after the removal without a wait: the disconnect callbacks must have
        // run before removeRecord or destroy returned.
        EXPECT_EQ(channelRequester->count("state DISCONNECTED"), 1);
        EXPECT_EQ(channel->getConnectionState(), Channel::DISCONNECTED);
        EXPECT_EQ(monitorRequester->count("unlisten"), 1);
        // The operation object outlives the record. Its get must answer exactly once, with an
        // error, and not stay silent.
        get->get();
        EXPECT_EQ(getRequester->count("getDone"), 1);
        EXPECT_FALSE(getRequester->last("getDone").isOK());
        PVStructurePtr putData =
            lumet::getLumetCreate()->createPVStructure(putRequester->structure);
        auto bits = std::make_shared<lumet::BitSet>(putData->getNumberFields());
        // With a bit set the put really asks for a write, so the error is owed to the missing
        // record and not to an empty put.
        bits->set(1);
        put->put(putData, bits);
        EXPECT_EQ(putRequester->count("putDone"), 1);
        EXPECT_FALSE(putRequester->last("putDone").isOK());
        auto lateRequester = std::make_shared<TestGetRequester>();
        // The channel is disconnected but not destroyed, and an operation created on it now must
        // fail at its connect.
        channel->createChannelGet(lateRequester, request("value"));
        EXPECT_FALSE(lateRequester->last("channelGetConnect").isOK());
        // The element queued before the removal can still be taken and handed back.
        auto element = monitor->poll();
        ASSERT_TRUE(element);
        monitor->release(element);

        auto again = std::make_shared<TestChannelRequester>();
        // The name is gone from the database in both variants, so a new channel must not find the
        // record again.
        localProvider()->createChannel(record.name(), again);
        EXPECT_FALSE(again->last("channelCreated").isOK());
        channel->destroy();
        EXPECT_EQ(channelRequester->count("state DISCONNECTED"), 1);  // destroy tells nothing more
    }
}

TEST(LocalChannel, ClientMayDestroyFromTheDisconnectCallbacks) {
    // Tear-down from inside channelStateChange and unlisten must neither deadlock nor crash.
    struct DestroyingChannelRequester : TestChannelRequester {
        ChannelPtr channel;
        void channelStateChange(const ChannelPtr& c, Channel::ConnectionState state) override {
            // The base class records the call first, so the count is right even though the
            // tear-down follows within the same callback.
            TestChannelRequester::channelStateChange(c, state);
            // The member is set only in the pass that tests this tear-down; in the other pass the
            // callback just records. It is cleared afterwards, since requester and channel would
            // otherwise hold each other.
            if (channel) channel->destroy();
            channel.reset();
        }
    };
    // The same for monitors: destroy is called on the very monitor whose unlisten is running.
    struct DestroyingMonitorRequester : TestMonitorRequester {
        tessil::MonitorPtr monitor;
        void unlisten(const tessil::MonitorPtr& m) override {
            TestMonitorRequester::unlisten(m);
            if (monitor) monitor->destroy();
            monitor.reset();
        }
    };
    for (bool destroyChannel : {true, false}) {
        SCOPED_TRACE(destroyChannel ? "channel destroyed in channelStateChange"
                                    : "monitor destroyed in unlisten");
        TestRecord record = TestRecord::longArray("callbackTearDown");
        auto channelRequester = std::make_shared<DestroyingChannelRequester>();
        ChannelPtr channel = connectChannel(record.name(), channelRequester);
        auto monitorRequester = std::make_shared<DestroyingMonitorRequester>();
        auto monitor = channel->createMonitor(monitorRequester, request("value"));
        ASSERT_TRUE(monitor->start().isOK());
        if (destroyChannel)
            channelRequester->channel = channel;
        else
            monitorRequester->monitor = monitor;
        // The callbacks run inside this call, so a deadlock in a tear-down would show as the test
        // hanging here.
        ASSERT_TRUE(sorvend::getRecordDatabase()->removeRecord(record.get()));
        EXPECT_EQ(channelRequester->count("state DISCONNECTED"), 1);
        // When the callback destroyed the channel, DESTROYED must remain; the disconnect still in
        // progress must not overwrite it.
        EXPECT_EQ(channel->getConnectionState(),
                  destroyChannel ? Channel::DESTROYED : Channel::DISCONNECTED);
        // The 0 also fixes an order: the channel's requester is told before the monitors are, so
        // destroying the channel there still silences them.
        EXPECT_EQ(monitorRequester->count("unlisten"),
                  destroyChannel ? 0 : 1);  // a destroyed monitor is told nothing
        // Holds in both passes: the monitor was destroyed with its channel in one, and by its own
        // requester in the other.
        EXPECT_FALSE(monitor->start().isOK());
        channel->destroy();
    }
}

TEST(LocalChannel, DestroyLetsGoOfEveryRequester) {
    TestRecord record = TestRecord::longArray("released");
    auto channelRequester = std::make_shared<TestChannelRequester>();
    auto getRequester = std::make_shared<TestGetRequester>();
    auto putRequester = std::make_shared<TestPutRequester>();
    auto monitorRequester = std::make_shared<TestMonitorRequester>();
    // Weak pointers show when the library has dropped its references without keeping the
    // requesters alive. There is none for the get requester, as it is kept to hear the answer of a
    // destroyed get.
    std::weak_ptr<TestChannelRequester> weakChannel = channelRequester;
    std::weak_ptr<TestPutRequester> weakPut = putRequester;
    std::weak_ptr<TestMonitorRequester> weakMonitor = monitorRequester;

    ChannelPtr channel = connectChannel(record.name(), channelRequester);
    auto get = channel->createChannelGet(getRequester, request("value"));
    auto put = channel->createChannelPut(putRequester, request("value"));
    auto monitor = channel->createMonitor(monitorRequester, request("value"));
    ASSERT_TRUE(monitor->start().isOK());
    record.writeArray(10, 1);
    // Kept across the destroy on purpose, so that releasing it to a destroyed monitor is tried
    // further down.
    auto held = monitor->poll();  // an element the client still holds
    ASSERT_TRUE(held);
    // The first getDone; the get after the destroy brings the count to 2.
    get->get();

    channel->destroy();
    // The record must drop the channel and its listeners on destroy, although the test still holds
    // the channel and all three operations.
    EXPECT_EQ(record.get()->getNumberClients(), 0u);
    EXPECT_EQ(record.get()->getNumberListeners(), 0u);

    // Calls on destroyed objects answer whoever still listens, and never crash.
    get->get();
    // The get requester is still alive, so it must be answered, with an error that says the object
    // was destroyed.
    EXPECT_EQ(getRequester->count("getDone"), 2);
    EXPECT_NE(getRequester->last("getDone").getMessage().find("destroyed"), std::string::npos);
    EXPECT_FALSE(monitor->start().isOK());
    EXPECT_FALSE(monitor->poll());
    // The held element comes back late, and then a second time; both calls must be harmless.
    monitor->release(held);
    monitor->release(held);
    auto lateMonitor = std::make_shared<TestMonitorRequester>();
    channel->createMonitor(lateMonitor, request("value"));
    EXPECT_NE(lateMonitor->last("monitorConnect").getMessage().find("destroyed"),
              std::string::npos);

    channelRequester.reset();
    putRequester.reset();
    monitorRequester.reset();
    // The test still holds the channel, the put and the monitor, so it is destroy, and not their
    // destructors, that must have let go of the requesters.
    EXPECT_TRUE(weakChannel.expired());
    EXPECT_TRUE(weakPut.expired());
    EXPECT_TRUE(weakMonitor.expired());
    // The put requester is gone and both arguments are null, so this call must neither look at the
    // data nor try to answer.
    put->put(PVStructurePtr(), BitSetPtr());  // nobody left to answer: nothing happens

    // Destroying an operation alone lets go of its requester, too.
    auto channel2Requester = std::make_shared<TestChannelRequester>();
    ChannelPtr channel2 = connectChannel(record.name(), channel2Requester);
    auto getRequester2 = std::make_shared<TestGetRequester>();
    std::weak_ptr<TestGetRequester> weakGet2 = getRequester2;
    auto get2 = channel2->createChannelGet(getRequester2, request("value"));
    // The channel and the get object stay alive here, so the release of the requester and the
    // listener can come only from this destroy.
    get2->destroy();
    getRequester2.reset();
    EXPECT_TRUE(weakGet2.expired());
    EXPECT_EQ(record.get()->getNumberListeners(), 0u);
    channel2->destroy();
}

// Many channels on one record, as a server holds them for one busy connection: destroyed (some
// twice), dropped without destroy, kept, and new ones made in between, in a shuffled order.
// The record counts the live ones, and its removal disconnects exactly those, once each.
TEST(LocalChannel, ManyChannelsOnOneRecordComeAndGoInAnyOrder) {
    TestRecord record = TestRecord::twoInts("manyChannels");
    // Runs parallel to `channels` by index. Requesters are kept after their channel is gone, so
    // that the end of the test can prove they were told nothing.
    std::vector<std::shared_ptr<TestChannelRequester>> requesters;
    std::vector<ChannelPtr> channels;  // empty once destroyed or dropped
    auto open = [&] {
        requesters.push_back(std::make_shared<TestChannelRequester>());
        channels.push_back(connectChannel(record.name(), requesters.back()));
    };
    for (int i = 0; i < 300; ++i) open();
    // Holds just the first 300 indices. Channels opened during the loop are not visited, so they
    // stay alive until the removal.
    std::vector<std::size_t> order(channels.size());
    std::iota(order.begin(), order.end(), 0);
    // The fixed seed repeats the same order on each run with the same library, so a failing step
    // can be reproduced.
    std::shuffle(order.begin(), order.end(), std::mt19937(1729));
    std::size_t alive = channels.size();
    for (std::size_t k = 0; k < order.size(); ++k) {
        // A reference into the vector. open() may move the vector's contents, so `channel` must
        // not be used after case 2 has called it.
        ChannelPtr& channel = channels[order[k]];
        switch (k % 4) {
            case 0:
                channel->destroy();
                // Half of these steps destroy twice, at k = 0, 8, 16 and so on. The record must
                // count the channel out once, or the check after the switch sees one client too
                // few.
                if (k % 8 == 0) channel->destroy();
                channel.reset();
                --alive;
                break;
            case 1:
                channel.reset();  // the program lets go without destroying it
                --alive;
                break;
            case 2:
                open();
                ++alive;
                break;
            default:
                break;  // kept
        }
        // Each case comes up 75 times in 300 steps, so the count ends at 300 - 75 - 75 + 75 = 225.
        // Checking at each step names the first one that goes wrong.
        ASSERT_EQ(record.get()->getNumberClients(), alive) << "step " << k;
    }
    ASSERT_TRUE(sorvend::getRecordDatabase()->removeRecord(record.get()));
    for (std::size_t i = 0; i < channels.size(); ++i) {
        SCOPED_TRACE(i);
        // The 225 channels still held are told once each. The 150 destroyed or dropped ones must
        // hear nothing, although their requesters still exist.
        EXPECT_EQ(requesters[i]->count("state DISCONNECTED"), channels[i] ? 1 : 0);
        if (channels[i]) {
            EXPECT_EQ(channels[i]->getConnectionState(), Channel::DISCONNECTED);
        }
    }
    // The removal itself detaches the clients; the channels are destroyed only after this check.
    EXPECT_EQ(record.get()->getNumberClients(), 0u);
    for (const ChannelPtr& channel : channels)
        if (channel) channel->destroy();
}

// Gets, puts and monitors of one channel: destroyed one by one (some twice) in a shuffled
// order, let go of without destroy, or kept, with new ones made in between. Each destroy lets
// go of its requester and stops its feed at once; destroying the channel ends the rest, and
// then no requester is held anywhere.
TEST(LocalChannel, OperationsEndInAnyOrderAndTheRestWithTheirChannel) {
    TestRecord record = TestRecord::longArray("manyOperations");
    auto channelRequester = std::make_shared<TestChannelRequester>();
    ChannelPtr channel = connectChannel(record.name(), channelRequester);
    struct Op {
        std::shared_ptr<tessil::Destroyable> op;  // empty once destroyed or let go of
        // Weak, because the test is to observe the requester's lifetime. Once create returns, only
        // the library can be holding it.
        std::weak_ptr<tessil::Requester> requester;
        bool fed;  // a get or a monitor: a listener of the record until destroyed
    };
    std::vector<Op> ops;
    std::size_t listeners = 0;  // the model: gets and monitors not destroyed
    auto create = [&] {
        // The number of operations so far picks the kind in turn: get, put, monitor. The 240 made
        // at the start are 80 of each, which makes 160 listeners.
        switch (ops.size() % 3) {
            case 0: {
                auto requester = std::make_shared<TestGetRequester>();
                ops.push_back(
                    {channel->createChannelGet(requester, request("value")), requester, true});
                EXPECT_TRUE(requester->last("channelGetConnect").isOK());
                break;
            }
            case 1: {
                auto requester = std::make_shared<TestPutRequester>();
                ops.push_back(
                    {channel->createChannelPut(requester, request("value")), requester, false});
                EXPECT_TRUE(requester->last("channelPutConnect").isOK());
                break;
            }
            default: {
                auto requester = std::make_shared<TestMonitorRequester>();
                auto monitor = channel->createMonitor(requester, request("value"));
                EXPECT_TRUE(requester->last("monitorConnect").isOK());
                // Started, so that the later write has running monitors to deliver to and not just
                // connected ones.
                EXPECT_TRUE(monitor->start().isOK());
                ops.push_back({monitor, requester, true});
                break;
            }
        }
        // The flag adds 1 for a get or a monitor and 0 for a put.
        listeners += ops.back().fed;
    };
    for (int i = 0; i < 240; ++i) create();
    std::vector<std::size_t> order(ops.size());
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(4242));
    for (std::size_t k = 0; k < order.size(); ++k) {
        // An index and not a reference, since create() can move the contents of `ops`.
        const std::size_t i = order[k];
        switch (k % 4) {
            case 0:
                ops[i].op->destroy();
                if (k % 8 == 0) ops[i].op->destroy();
                ops[i].op.reset();
                // Checked right after the destroy, while the channel lives on: the requester may
                // not be kept until the channel ends.
                EXPECT_TRUE(ops[i].requester.expired()) << "op " << i;
                // Lowered once even where destroy was called twice, so a second destroy that
                // removed another listener would show in the check below.
                listeners -= ops[i].fed;
                break;
            case 1:
                ops[i].op.reset();  // a get or monitor let go of is still fed until destroyed
                break;
            case 2:
                // The new operation lies beyond the shuffled indices. No later step touches it,
                // and it ends with the channel.
                create();
                break;
            default:
                break;
        }
        // Compares the record with the model after each step, so that a failure names the step
        // that caused it.
        ASSERT_EQ(record.get()->getNumberListeners(), listeners) << "step " << k;
    }
    // The listeners now include operations whose handle the test has given up; delivering to them
    // must work as well.
    record.writeArray(4, 7);  // a delivery to whatever is still fed
    channel->destroy();
    EXPECT_EQ(record.get()->getNumberListeners(), 0u);
    EXPECT_EQ(record.get()->getNumberClients(), 0u);
    // Covers operations that were kept, let go of and created in between. None of these was
    // destroyed on its own, so their requesters are released by the channel's destroy.
    for (std::size_t i = 0; i < ops.size(); ++i)
        EXPECT_TRUE(ops[i].requester.expired()) << "op " << i;
    // A destroyed channel still answers a new request, with an error that says so, because the
    // requester is owed its connect callback.
    auto late = std::make_shared<TestGetRequester>();
    channel->createChannelGet(late, request("value"));
    EXPECT_NE(late->last("channelGetConnect").getMessage().find("destroyed"), std::string::npos);
}

}  // namespace
}  // namespace quarn::test
