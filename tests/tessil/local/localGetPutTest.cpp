// Channel get change marks, channel put into the record, and the zero-copy path of arrays.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "localTestSupport.h"

namespace quarn::test {
namespace {

// Posts one leaf under the record's lock, so a get that selects the whole timeStamp marks bit 4
// alone. stampRecord posts the parent structure instead and produces bit 2; the tests below depend
// on that difference.
void setNanoseconds(TestRecord& record, int ns) {
    record.get()->lock();
    record.pv()->getSubField<lumet::PVInt>("timeStamp.nanoseconds")->put(ns);
    record.get()->unlock();
}

// ASSERT_TRUE returns from the enclosing function, so this helper has to return void; a failed
// attach leaves the record unlocked and unwritten, and the calling test goes on.
void stampRecord(TestRecord& record, int ns) {
    lumet::PVTimeStamp stamp;
    ASSERT_TRUE(stamp.attach(record.pv()->getSubField("timeStamp")));
    lumet::TimeStamp now;
    now.getCurrent();
    // Keeps the current seconds but replaces the nanoseconds with the caller's number.
    now.put(now.getSecondsPastEpoch(), ns);
    record.get()->lock();
    stamp.set(now);  // posts the whole timeStamp structure
    record.get()->unlock();
}

// Each case gets its own record, channel and get, and its steps run in order on that one get, so
// every expected mark set depends on the steps before it. Inserting or reordering a step changes
// what the following ones must expect.
TEST(LocalChannelGet, MarksTheSelectedFieldsChangedSinceTheLastGet) {
    using Write = std::function<void(TestRecord&)>;
    const Write none = [](TestRecord&) {};
    const Write array = [](TestRecord& r) { r.writeArray(4, 7); };
    const Write nanoseconds = [](TestRecord& r) { setNanoseconds(r, 5); };
    const Write wholeStamp = [](TestRecord& r) { stampRecord(r, 6); };
    const Write alarmOnly = [](TestRecord& r) {
        r.get()->lock();
        r.pv()->getSubField<lumet::PVInt>("alarm.severity")->put(2);
        r.get()->unlock();
    };
    // Two posts of nanoseconds between gets still give one bit: the expected marks are {1, 4}, the
    // same as for a single post. The lambda holds references to the two writes above, which
    // outlive it in this scope.
    const Write arrayAndStampTwice = [&](TestRecord& r) {
        array(r);
        nanoseconds(r);
        nanoseconds(r);
    };
    struct Step {
        Write write;
        const char* marks;  // of the get that follows the write
    };
    // An empty request selects the whole record, so its first get marks {1, 2, 6} as the full
    // field list does. In the second case an alarm write gives {} because alarm is not selected,
    // and a whole timeStamp post gives {2}, the selected nanoseconds, not bit 1 of its parent.
    struct Case {
        const char* request;
        std::vector<Step> steps;
    };
    // "value,timeStamp,alarm" is the record's own layout: value 1, timeStamp 2 (3..5), alarm 6.
    // "timeStamp.nanoseconds,value": timeStamp 1, its nanoseconds 2, value 3.
    const Case cases[] = {
        {"value,timeStamp,alarm",
         {{none, "{1, 2, 6}"},
          {none, "{}"},
          {array, "{1}"},
          {nanoseconds, "{4}"},
          {wholeStamp, "{2}"},
          {arrayAndStampTwice, "{1, 4}"},
          {none, "{}"}}},
        {"timeStamp.nanoseconds,value",
         {{none, "{2, 3}"},
          {alarmOnly, "{}"},
          {wholeStamp, "{2}"},
          {nanoseconds, "{2}"},
          {array, "{3}"}}},
        {"", {{none, "{1, 2, 6}"}, {alarmOnly, "{7}"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        TestRecord record = TestRecord::longArray("marks");
        auto channelRequester = std::make_shared<TestChannelRequester>();
        ChannelPtr channel = connectChannel(record.name(), channelRequester);
        auto requester = std::make_shared<TestGetRequester>();
        auto get = channel->createChannelGet(requester, request(c.request));
        ASSERT_TRUE(requester->last("channelGetConnect").isOK());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            // The write comes before the get, so with `none` as step 0 the first get shows what a
            // fresh get marks by itself: a fully selected structure by its own bit, without the
            // bits of its members.
            c.steps[i].write(record);
            get->get();
            ASSERT_TRUE(requester->last("getDone").isOK());
            EXPECT_EQ(bitText(*requester->bitSet), c.steps[i].marks) << "step " << i;
        }
        channel->destroy();
    }
}

// Several gets on one record, made at different times, with different selections, some
// destroyed on the way, while writes touch different fields: each get marks exactly what its
// own selection saw change since its own previous get (its first get: every selected field,
// and inside them what changed after it was made, nothing from before). A model keeps, per
// get, the marks due; the record offsets each write posts map through a table per request.
TEST(LocalChannelGet, EachOfManyGetsMarksWhatChangedSinceItsOwnPreviousGet) {
    // Record offsets: value 1, timeStamp 2 (secondsPastEpoch 3, nanoseconds 4, userTag 5),
    // alarm 6 (severity 7, status 8, message 9).
    struct Selection {
        const char* request;
        // A structure selected whole counts as its own bit, so bits 3 to 5 are absent from {1, 2,
        // 6}. One selected in part counts as its chosen leaves, which is why
        // "timeStamp.nanoseconds,value" starts with {2, 3} and not with 1.
        std::set<int> first;                   // the marks of a first get with nothing since
        // An offset with no entry is a write this selection can't see: severity, offset 7, has no
        // entry under "value", so it must leave that get's marks alone.
        std::map<int, std::set<int>> targets;  // record offset posted -> the get's bits
    };
    const Selection selections[] = {
        {"value,timeStamp,alarm", {1, 2, 6}, {{1, {1}}, {2, {2}}, {4, {4}}, {7, {7}}}},
        // timeStamp 1, its nanoseconds 2, value 3: a posted timeStamp stands for nanoseconds.
        {"timeStamp.nanoseconds,value", {2, 3}, {{1, {3}}, {2, {2}}, {4, {2}}}},
        // alarm 1 (severity 2, status 3, message 4).
        {"alarm", {1}, {{7, {2}}}},
        // timeStamp 1, userTag 2: only a whole timeStamp reaches it.
        {"timeStamp.userTag", {2}, {{2, {2}}}},
        {"value", {1}, {{1, {1}}}},
    };
    struct Write {
        const char* name;
        std::function<void(TestRecord&)> apply;
        // Must list exactly what `apply` posts, since the model trusts it: an offset left out
        // makes a later comparison fail. It is empty for the empty group, which must cause no
        // marks at all.
        std::set<int> posted;  // record offsets, over one or more updates
    };
    const auto severity = [](TestRecord& r, int level) {
        r.get()->lock();
        r.pv()->getSubField<lumet::PVInt>("alarm.severity")->put(level);
        r.get()->unlock();
    };
    const Write writes[] = {
        {"array", [](TestRecord& r) { r.writeArray(3, 1); }, {1}},
        {"nanoseconds", [](TestRecord& r) { setNanoseconds(r, 11); }, {4}},
        {"wholeStamp", [](TestRecord& r) { stampRecord(r, 12); }, {2}},
        {"severity", [&](TestRecord& r) { severity(r, 1); }, {7}},
        {"arrayAndSeverityInOneGroup",
         [](TestRecord& r) {
             lumet::shared_vector<lumet::int64> fresh(2, 5);
             r.get()->lock();
             // Both puts fall inside one group, and the model still expects a mark for each: {1,
             // 7} on the full selection, only {1} on "value" and only {2} on "alarm".
             r.get()->beginGroupPut();
             r.pv()->getSubField<lumet::PVLongArray>("value")->replace(lumet::freeze(fresh));
             r.pv()->getSubField<lumet::PVInt>("alarm.severity")->put(2);
             r.get()->endGroupPut();
             r.get()->unlock();
         },
         {1, 7}},
        // Changed and changed back, in two updates or within one: changed all the same.
        {"severityAndBack",
         [&](TestRecord& r) {
             severity(r, 3);
             severity(r, 0);
         },
         {7}},
        {"nanosecondsAndBackInOneGroup",
         [](TestRecord& r) {
             auto ns = r.pv()->getSubField<lumet::PVInt>("timeStamp.nanoseconds");
             r.get()->lock();
             r.get()->beginGroupPut();
             // The group ends with the value it began with, so a get that compared old and new
             // values would miss it. The expected mark comes from the post itself.
             const int was = ns->get();
             ns->put(was + 1);
             ns->put(was);
             r.get()->endGroupPut();
             r.get()->unlock();
         },
         {4}},
        {"emptyGroup",
         [](TestRecord& r) {
             r.get()->lock();
             r.get()->beginGroupPut();
             r.get()->endGroupPut();
             r.get()->unlock();
         },
         {}},
    };
    // `selection` points into the `selections` array, which outlives every entry here. `due`
    // collects bits from each write until the get is called, then is emptied; `gets` only serves
    // the failure message.
    struct Live {
        const Selection* selection;
        std::shared_ptr<TestGetRequester> requester;
        tessil::ChannelGetPtr get;
        std::set<int> due;  // the model
        int gets = 0;
    };
    // Gives the same form as bitText, "{1, 4}" or "{}", so the two can be compared as strings. The
    // set supplies ascending order without duplicates, and the size passes 1 once a bit has been
    // added, which is when a separator is needed.
    const auto text = [](const std::set<int>& bits) {
        std::string out = "{";
        for (int bit : bits) out += (out.size() > 1 ? ", " : "") + std::to_string(bit);
        return out + "}";
    };

    TestRecord record = TestRecord::longArray("manyGets");
    auto channelRequester = std::make_shared<TestChannelRequester>();
    ChannelPtr channel = connectChannel(record.name(), channelRequester);
    std::vector<Live> live;
    std::size_t made = 0;
    const auto make = [&] {
        // Takes the selections in turn: the first five calls use each once, and the sixth starts
        // again with "value,timeStamp,alarm".
        const Selection& selection = selections[made++ % std::size(selections)];
        // The model starts with the first-get marks already due, and writes made before that first
        // get add to them: a nanoseconds write on the full selection turns {1, 2, 6} into {1, 2,
        // 4, 6}.
        Live l{&selection, std::make_shared<TestGetRequester>(), nullptr, selection.first};
        l.get = channel->createChannelGet(l.requester, request(selection.request));
        ASSERT_TRUE(l.requester->last("channelGetConnect").isOK());
        live.push_back(std::move(l));
    };
    // Changes made before a get exists reach none of its gets.
    for (const Write& w : writes) w.apply(record);
    // All five gets exist before any is called, and no write falls in between, so each first get
    // must show exactly `first`. A mark left over from the writes above would appear as an extra
    // bit such as 4 or 7.
    for (std::size_t i = 0; i < std::size(selections); ++i) make();
    for (Live& l : live) {
        l.get->get();
        ASSERT_TRUE(l.requester->last("getDone").isOK());
        EXPECT_EQ(bitText(*l.requester->bitSet), text(l.selection->first)) << l.selection->request;
        l.due.clear();
        ++l.gets;
    }

    // The fixed seed makes a failing step repeatable with the same standard library. The
    // distribution's algorithm is left to the library, so another one may walk through different
    // steps.
    std::mt19937 random(5077);
    // n must be at least 1, because n - 1 wraps around at zero. The branches that pick from `live`
    // therefore check its size first.
    const auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    int checked = 0;
    for (int step = 0; step < 2000; ++step) {
        // Of 20 equally likely kinds, 9 write, 9 get, 1 makes a get and 1 destroys one. The size
        // checks keep `live` between 2 and 12 entries; a kind whose check fails does nothing in
        // that step.
        const std::size_t kind = pick(20);
        if (kind < 9) {
            const Write& w = writes[pick(std::size(writes))];
            w.apply(record);
            for (Live& l : live)
                for (int offset : w.posted) {
                    // The record is written once, then every live get's model learns of it. After
                    // a severity write, the full selection owes 7, "alarm" owes 2 and the other
                    // three owe nothing new.
                    auto found = l.selection->targets.find(offset);
                    if (found != l.selection->targets.end())
                        l.due.insert(found->second.begin(), found->second.end());
                }
        } else if (kind < 18 && !live.empty()) {
            Live& l = live[pick(live.size())];
            l.get->get();
            ASSERT_TRUE(l.requester->last("getDone").isOK());
            // Stops the test at the first difference, so the message names the step where model
            // and get parted. Calling one get clears only its own `due`; the other gets still owe
            // their marks.
            ASSERT_EQ(bitText(*l.requester->bitSet), text(l.due))
                << "step " << step << ", get " << l.selection->request << " call " << l.gets;
            l.due.clear();
            ++l.gets;
            ++checked;
        } else if (kind == 18 && live.size() < 12) {
            make();
        } else if (kind == 19 && live.size() > 2) {
            const std::size_t at = pick(live.size());
            // A destroyed get must still answer a call, with a failed status in getDone. The
            // remaining gets stay in the model, so later steps also check that destroying one did
            // not disturb their marks.
            live[at].get->destroy();
            live[at].get->get();
            EXPECT_FALSE(live[at].requester->last("getDone").isOK());
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    // About 900 of the 2000 steps should be gets, so 500 leaves room for chance while still
    // catching a run that checked little.
    EXPECT_GT(checked, 500);
    EXPECT_GT(made, std::size(selections) + 5);  // gets made between writes were checked too
    channel->destroy();
}

TEST(LocalChannelGet, DeliversTheRecordsValuesSharingItsArray) {
    TestRecord record = TestRecord::longArray("getValues");
    auto channelRequester = std::make_shared<TestChannelRequester>();
    ChannelPtr channel = connectChannel(record.name(), channelRequester);
    auto requester = std::make_shared<TestGetRequester>();
    // The get is made before the writes, so 123 and the array address can only be right if the
    // values are taken when get() is called.
    auto get = channel->createChannelGet(requester, request("timeStamp.nanoseconds,value"));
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
    auto monitor = channel->createMonitor(
        monitorRequester, request("record[queueSize=3]field(value,timeStamp,alarm)"));
    ASSERT_TRUE(monitor->start().isOK());
    // Start queues an element with the current values. Taking and releasing it empties the queue
    // and leaves the client idle, which the put needs: only an idle client is told of a new
    // element, and the event count below expects that call.
    monitor->release(monitor->poll());  // the first element
    auto putRequester = std::make_shared<TestPutRequester>();
    auto put = channel->createChannelPut(putRequester, request("value,timeStamp"));
    ASSERT_TRUE(putRequester->last("channelPutConnect").isOK());

    // Built from the structure handed over at connect, because put refuses data of another
    // structure. Its offsets are value 1, timeStamp 2, nanoseconds 4 and userTag 5.
    PVStructurePtr data = lumet::getLumetCreate()->createPVStructure(putRequester->structure);
    auto bits = std::make_shared<lumet::BitSet>(data->getNumberFields());
    lumet::shared_vector<lumet::int64> fresh(500, 9);
    auto frozen = lumet::freeze(fresh);
    data->getSubField<lumet::PVLongArray>("value")->replace(frozen);
    data->getSubField<lumet::PVInt>("timeStamp.nanoseconds")->put(77);
    // Set in the data but left without a bit, so the first put must not carry it to the record.
    // The later put with the timeStamp bit does, and the record's userTag goes from 0 to 3.
    data->getSubField<lumet::PVInt>("timeStamp.userTag")->put(3);
    bits->set(data->getSubField("value")->getFieldOffset());
    bits->set(data->getSubField("timeStamp.nanoseconds")->getFieldOffset());
    const int eventsBefore = monitorRequester->events.load();
    put->put(data, bits);
    ASSERT_TRUE(putRequester->last("putDone").isOK());

    EXPECT_EQ(monitorRequester->events.load(), eventsBefore + 1);
    auto element = monitor->poll();
    ASSERT_TRUE(element);
    EXPECT_FALSE(monitor->poll());  // one put, one update
    // Both fields arrive in a single element, and nanoseconds appears as leaf 4 because only its
    // bit was set in the put. The overrun set is empty since neither field was updated twice.
    EXPECT_EQ(bitText(*element->changedBitSet), "{1, 4}");
    EXPECT_EQ(bitText(*element->overrunBitSet), "{}");
    EXPECT_EQ(element->pvStructurePtr->getSubField<lumet::PVLongArray>("value")->view().data(),
              frozen.data());
    EXPECT_EQ(record.pv()->getSubField<lumet::PVLongArray>("value")->view().data(), frozen.data());
    EXPECT_EQ(record.pv()->getSubField<lumet::PVInt>("timeStamp.nanoseconds")->get(), 77);
    EXPECT_EQ(record.pv()->getSubField<lumet::PVInt>("timeStamp.userTag")->get(),
              0);  // its bit was clear
    monitor->release(element);

    // Reading back through the put.
    put->get();
    ASSERT_TRUE(putRequester->last("getDone").isOK());
    EXPECT_EQ(putRequester->readBack->getSubField<lumet::PVLongArray>("value")->view().data(),
              frozen.data());
    // Reading back marks the whole selection, with timeStamp as its structure bit 2, and not just
    // the leaf that was put before.
    EXPECT_EQ(bitText(*putRequester->readBackBits), "{1, 2}");

    // A structure bit puts all of it; a foreign structure is refused.
    bits->clear();
    bits->set(data->getSubField("timeStamp")->getFieldOffset());
    put->put(data, bits);
    EXPECT_EQ(record.pv()->getSubField<lumet::PVInt>("timeStamp.userTag")->get(), 3);
    // The names are value and timeStamp again, but the elements are doubles where the record holds
    // 64-bit integers. The put is refused even though its bit set is empty, so the structure is
    // checked whatever the bits say.
    auto foreign = lumet::getStandardPVField()->scalarArray(lumet::pvDouble, "timeStamp");
    put->put(foreign, std::make_shared<lumet::BitSet>(foreign->getNumberFields()));
    EXPECT_FALSE(putRequester->last("putDone").isOK());
    EXPECT_NE(putRequester->last("putDone").getMessage().find("does not match"), std::string::npos);
    // A null bit set is reported through putDone as a failed status.
    put->put(data, BitSetPtr());
    EXPECT_FALSE(putRequester->last("putDone").isOK());
    channel->destroy();
}

}  // namespace
}  // namespace quarn::test
