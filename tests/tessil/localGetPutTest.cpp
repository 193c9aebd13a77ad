// Channel get change marks, channel put into the record, and the zero-copy path of arrays.
#include <gtest/gtest.h>

#include <functional>

#include "localTestSupport.h"

namespace quarn::test {
namespace {

// Puts one leaf outside any group put, so the change posted names that leaf alone: offset 4 in the
// long array record, which a get of the full layout reports as {4}.
void setNanoseconds(TestRecord& record, int ns) {
    record.get()->lock();
    record.pv()->getSubField<lumet::PVInt>("timeStamp.nanoseconds")->put(ns);
    record.get()->unlock();
}

// Attaches to the record's timeStamp and keeps the current seconds but substitutes ns, so the
// nanoseconds are predictable. A failed ASSERT_TRUE returns from this helper only; the calling
// test carries on.
void stampRecord(TestRecord& record, int ns) {
    lumet::PVTimeStamp stamp;
    ASSERT_TRUE(stamp.attach(record.pv()->getSubField("timeStamp")));
    lumet::TimeStamp now;
    now.getCurrent();
    now.put(now.getSecondsPastEpoch(), ns);
    record.get()->lock();
    stamp.set(now);  // posts the whole timeStamp structure
    record.get()->unlock();
}

// Each step writes, gets, and compares the marks with the expected text. Bits count offsets in the
// requested structure, not in the record: nanoseconds is 4 in the first case and 2 in the second.
TEST(LocalChannelGet, MarksTheSelectedFieldsChangedSinceTheLastGet) {
    using Write = std::function<void(TestRecord&)>;
    const Write none = [](TestRecord&) {};
    // Stores the same four sevens every time, yet each use expects the value bit: a mark follows
    // the write, not a difference in content.
    const Write array = [](TestRecord& r) { r.writeArray(4, 7); };
    const Write nanoseconds = [](TestRecord& r) { setNanoseconds(r, 5); };
    const Write wholeStamp = [](TestRecord& r) { stampRecord(r, 6); };
    // Severity is offset 7 in the record. The second request leaves alarm out, so there this write
    // must yield {}.
    const Write alarmOnly = [](TestRecord& r) {
        r.get()->lock();
        r.pv()->getSubField<lumet::PVInt>("alarm.severity")->put(2);
        r.get()->unlock();
    };
    // Several writes between two gets merge into one set of marks, and the repeated nanoseconds
    // write still gives a single bit: {1, 4}. The captured lambdas are locals that outlive the
    // steps.
    const Write arrayAndStampTwice = [&](TestRecord& r) {
        array(r);
        nanoseconds(r);
        nanoseconds(r);
    };
    struct Step {
        Write write;
        const char* marks;  // of the get that follows the write
    };
    struct Case {
        const char* request;
        // Steps run in order on one get, so each expectation depends on those before it. The first
        // get marks everything selected: a fully selected structure by its own bit, a partly
        // selected one by its chosen leaves, hence {2, 3} rather than {1, 3}.
        std::vector<Step> steps;
    };
    // "value,timeStamp,alarm" is the record's own layout: value 1, timeStamp 2 (3..5), alarm 6.
    // "timeStamp.nanoseconds,value": timeStamp 1, its nanoseconds 2, value 3.
    const Case cases[] = {
        {"value,timeStamp,alarm",
         {{none, "{1, 2, 6}"}, {none, "{}"}, {array, "{1}"}, {nanoseconds, "{4}"}, {wholeStamp, "{2}"},
          {arrayAndStampTwice, "{1, 4}"}, {none, "{}"}}},
        {"timeStamp.nanoseconds,value",
         {{none, "{2, 3}"}, {alarmOnly, "{}"}, {wholeStamp, "{2}"}, {nanoseconds, "{2}"}, {array, "{3}"}}},
        {"", {{none, "{1, 2, 6}"}, {alarmOnly, "{7}"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        TestRecord record = TestRecord::longArray("marks");
        // A new requester for each case is required, because connectChannel expects exactly one
        // channelCreated call on it.
        auto channelRequester = std::make_shared<TestChannelRequester>();
        ChannelPtr channel = connectChannel(record.name(), channelRequester);
        auto requester = std::make_shared<TestGetRequester>();
        auto get = channel->createChannelGet(requester, request(c.request));
        ASSERT_TRUE(requester->last("channelGetConnect").isOK());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            c.steps[i].write(record);
            get->get();
            // Nothing waits here, so getDone has to arrive before get() returns.
            ASSERT_TRUE(requester->last("getDone").isOK());
            EXPECT_EQ(bitText(*requester->bitSet), c.steps[i].marks) << "step " << i;
        }
        channel->destroy();
    }
}

TEST(LocalChannelGet, DeliversTheRecordsValuesSharingItsArray) {
    TestRecord record = TestRecord::longArray("getValues");
    auto channelRequester = std::make_shared<TestChannelRequester>();
    ChannelPtr channel = connectChannel(record.name(), channelRequester);
    auto requester = std::make_shared<TestGetRequester>();
    auto get = channel->createChannelGet(requester, request("timeStamp.nanoseconds,value"));
    // Holding the returned buffer keeps its memory alive, so the address comparison below can't
    // match a reused allocation.
    const auto written = record.writeArray(1000, 42);
    setNanoseconds(record, 123);
    get->get();
    const PVStructurePtr& got = requester->pvStructure;
    ASSERT_TRUE(got);
    EXPECT_EQ(got->getSubField<lumet::PVInt>("timeStamp.nanoseconds")->get(), 123);
    auto value = got->getSubField<lumet::PVLongArray>("value");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->view().data(), written.data());  // no element was copied
    EXPECT_EQ(value->view().size(), 1000u);
    channel->destroy();
}

TEST(LocalChannelPut, PutIsOneMonitorUpdateSharingThePutsBuffer) {
    TestRecord record = TestRecord::longArray("put");
    auto channelRequester = std::make_shared<TestChannelRequester>();
    ChannelPtr channel = connectChannel(record.name(), channelRequester);
    auto monitorRequester = std::make_shared<TestMonitorRequester>();
    auto monitor = channel->createMonitor(monitorRequester, request("record[queueSize=3]field(value,timeStamp,alarm)"));
    ASSERT_TRUE(monitor->start().isOK());
    // Takes the element queued by start and hands it back, so the next poll can only return what
    // the put caused.
    monitor->release(monitor->poll());  // the first element
    auto putRequester = std::make_shared<TestPutRequester>();
    auto put = channel->createChannelPut(putRequester, request("value,timeStamp"));
    ASSERT_TRUE(putRequester->last("channelPutConnect").isOK());

    // The put data is built from the structure delivered at channelPutConnect; its offsets are
    // value 1, timeStamp 2, nanoseconds 4 and userTag 5.
    PVStructurePtr data = lumet::getLumetCreate()->createPVStructure(putRequester->structure);
    auto bits = std::make_shared<lumet::BitSet>(data->getNumberFields());
    lumet::shared_vector<lumet::int64> fresh(500, 9);
    auto frozen = lumet::freeze(fresh);
    data->getSubField<lumet::PVLongArray>("value")->replace(frozen);
    data->getSubField<lumet::PVInt>("timeStamp.nanoseconds")->put(77);
    // Set in the data but left unmarked, to show that a put copies marked fields only. The later
    // put of the whole timeStamp relies on this 3 still being there.
    data->getSubField<lumet::PVInt>("timeStamp.userTag")->put(3);
    bits->set(data->getSubField("value")->getFieldOffset());
    bits->set(data->getSubField("timeStamp.nanoseconds")->getFieldOffset());
    const int eventsBefore = monitorRequester->events.load();
    put->put(data, bits);
    ASSERT_TRUE(putRequester->last("putDone").isOK());

    // Two fields changed but one event is expected, so the put must reach the monitor as a single
    // group.
    EXPECT_EQ(monitorRequester->events.load(), eventsBefore + 1);
    auto element = monitor->poll();
    ASSERT_TRUE(element);
    EXPECT_FALSE(monitor->poll());  // one put, one update
    EXPECT_EQ(bitText(*element->changedBitSet), "{1, 4}");
    EXPECT_EQ(bitText(*element->overrunBitSet), "{}");
    EXPECT_EQ(element->pvStructurePtr->getSubField<lumet::PVLongArray>("value")->view().data(), frozen.data());
    EXPECT_EQ(record.pv()->getSubField<lumet::PVLongArray>("value")->view().data(), frozen.data());
    EXPECT_EQ(record.pv()->getSubField<lumet::PVInt>("timeStamp.nanoseconds")->get(), 77);
    EXPECT_EQ(record.pv()->getSubField<lumet::PVInt>("timeStamp.userTag")->get(), 0);  // its bit was clear
    monitor->release(element);

    // Reading back through the put.
    put->get();
    ASSERT_TRUE(putRequester->last("getDone").isOK());
    EXPECT_EQ(putRequester->readBack->getSubField<lumet::PVLongArray>("value")->view().data(), frozen.data());
    // Reading back marks the whole timeStamp as 2, unlike the monitor's 4 for the one leaf that
    // was put.
    EXPECT_EQ(bitText(*putRequester->readBackBits), "{1, 2}");

    // A structure bit puts all of it; a foreign structure is refused.
    bits->clear();
    // Bit 2 stands for offsets 3 to 5, so userTag is now written without bit 5 being set.
    bits->set(data->getSubField("timeStamp")->getFieldOffset());
    put->put(data, bits);
    EXPECT_EQ(record.pv()->getSubField<lumet::PVInt>("timeStamp.userTag")->get(), 3);
    // Same field names as the record's, but value holds doubles instead of longs, so the element
    // type alone makes the structure foreign.
    auto foreign = lumet::getStandardPVField()->scalarArray(lumet::pvDouble, "timeStamp");
    put->put(foreign, std::make_shared<lumet::BitSet>(foreign->getNumberFields()));
    EXPECT_FALSE(putRequester->last("putDone").isOK());
    EXPECT_NE(putRequester->last("putDone").getMessage().find("does not match"), std::string::npos);
    put->put(data, BitSetPtr());
    EXPECT_FALSE(putRequester->last("putDone").isOK());
    channel->destroy();
}

}  // namespace
}  // namespace quarn::test
