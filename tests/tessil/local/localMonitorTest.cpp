// The monitor queue: elements, merges into the newest queued element, the pending slot, and
// the changed and overrun marks each one carries.
#include <gtest/gtest.h>

#include <deque>

#include "localTestSupport.h"

namespace quarn::test {
namespace {

// One step of a monitor sequence on a record { x int, y int } monitored as "x,y" (x is bit 1,
// y bit 2).
struct Step {
    enum Kind { start, stop, write, poll, pollNothing, releaseOldest, releaseNewest } kind;
    int x = -1, y = -1;             // write: values (-1: not written); poll: expected values
    const char* changed = nullptr;  // poll: expected marks
    const char* overrun = nullptr;
    int events = -1;  // expected monitorEvent calls so far (-1: not checked)
};
Step Start(int events) { return {Step::start, -1, -1, nullptr, nullptr, events}; }
Step Stop() { return {Step::stop}; }
Step Write(int x, int y, int events = -1) { return {Step::write, x, y, nullptr, nullptr, events}; }
Step Poll(int x, int y, const char* changed, const char* overrun) {
    return {Step::poll, x, y, changed, overrun};
}
Step PollNothing() { return {Step::pollNothing}; }
Step Release(int events = -1) { return {Step::releaseOldest, -1, -1, nullptr, nullptr, events}; }
Step ReleaseNewest(int events = -1) {
    return {Step::releaseNewest, -1, -1, nullptr, nullptr, events};
}

struct Sequence {
    const char* name;
    int queueSize;
    std::vector<Step> steps;
};

const Sequence sequences[] = {
    {"one element: merge while queued, pending while polled",
     1,
     {Start(1), Write(1, -1, 1), Poll(1, 0, "{1, 2}", "{1}"), PollNothing(), Write(-1, 5, 1),
      Write(2, 6, 1), PollNothing(), Release(2), Poll(2, 6, "{1, 2}", "{2}"), Release(2),
      Write(3, -1, 3), Poll(3, 6, "{1}", "{}")}},
    {"two elements: fill, merge into the newest, pending enters at release",
     2,
     {Start(1), Write(1, -1, 2), Write(2, -1, 2), Write(-1, 7, 2), Poll(0, 0, "{1, 2}", "{}"),
      Poll(2, 7, "{1, 2}", "{1}"), PollNothing(), Write(3, -1, 2), ReleaseNewest(3),
      Write(4, -1, 3), Poll(4, 7, "{1}", "{1}"), Release(), Release(), Write(-1, 8, 4),
      Poll(4, 8, "{2}", "{}")}},
    {"three elements: order kept, stop queues nothing, restart waits for a release",
     3,
     {Start(1), Write(1, -1, 2), Write(2, -1, 3), Write(3, -1, 3), Poll(0, 0, "{1, 2}", "{}"),
      Poll(1, 0, "{1}", "{}"), Release(), Write(-1, 4, 4), Poll(3, 0, "{1}", "{1}"),
      Poll(3, 4, "{2}", "{}"), PollNothing(), Stop(), Write(5, -1, 4), PollNothing(), Start(4),
      PollNothing(), Release(5), Poll(5, 4, "{1, 2}", "{}"), PollNothing()}},
    {"a write that changes nothing selected is no update",
     2,
     {Start(1), Poll(0, 0, "{1, 2}", "{}"), Write(-1, -1, 1), PollNothing()}},
};

TEST(LocalMonitor, QueueSequences) {
    for (const Sequence& sequence : sequences) {
        SCOPED_TRACE(sequence.name);
        TestRecord record = TestRecord::twoInts("sequence");
        auto channelRequester = std::make_shared<TestChannelRequester>();
        ChannelPtr channel = connectChannel(record.name(), channelRequester);
        auto requester = std::make_shared<TestMonitorRequester>();
        auto monitor = channel->createMonitor(
            requester,
            request("record[queueSize=" + std::to_string(sequence.queueSize) + "]field(x,y)"));
        ASSERT_TRUE(requester->last("monitorConnect").isOK());
        std::deque<tessil::MonitorElementPtr> held;
        for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
            const Step& step = sequence.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            switch (step.kind) {
                case Step::start:
                    ASSERT_TRUE(monitor->start().isOK());
                    break;
                case Step::stop:
                    ASSERT_TRUE(monitor->stop().isOK());
                    break;
                case Step::write:
                    record.writeInts({{"x", step.x}, {"y", step.y}});
                    break;
                case Step::poll: {
                    auto element = monitor->poll();
                    ASSERT_TRUE(element);
                    EXPECT_EQ(element->pvStructurePtr->getSubField<lumet::PVInt>("x")->get(),
                              step.x);
                    EXPECT_EQ(element->pvStructurePtr->getSubField<lumet::PVInt>("y")->get(),
                              step.y);
                    EXPECT_EQ(bitText(*element->changedBitSet), step.changed);
                    EXPECT_EQ(bitText(*element->overrunBitSet), step.overrun);
                    held.push_back(element);
                    break;
                }
                case Step::pollNothing:
                    EXPECT_FALSE(monitor->poll());
                    break;
                case Step::releaseOldest:
                    ASSERT_FALSE(held.empty());
                    monitor->release(held.front());
                    held.pop_front();
                    break;
                case Step::releaseNewest:
                    ASSERT_FALSE(held.empty());
                    monitor->release(held.back());
                    held.pop_back();
                    break;
            }
            if (step.events >= 0) {
                EXPECT_EQ(requester->events.load(), step.events);
            }
        }
        channel->destroy();
    }
}

TEST(LocalMonitor, ElementsShareTheRecordsArrayAndLetGoOfItOnRelease) {
    TestRecord record = TestRecord::longArray("monitorArray");
    auto channelRequester = std::make_shared<TestChannelRequester>();
    ChannelPtr channel = connectChannel(record.name(), channelRequester);
    auto requester = std::make_shared<TestMonitorRequester>();
    auto monitor = channel->createMonitor(requester, request("value"));  // default queue: 2
    ASSERT_TRUE(monitor->start().isOK());
    monitor->release(monitor->poll());
    auto written = record.writeArray(2000, 5);
    const long holdersWithRecordOnly = 2;  // `written` and the record's field
    auto element = monitor->poll();
    ASSERT_TRUE(element);
    EXPECT_EQ(element->pvStructurePtr->getSubField<lumet::PVLongArray>("value")->view().data(),
              written.data());
    EXPECT_EQ(written.use_count(), holdersWithRecordOnly + 1);
    monitor->release(element);
    EXPECT_EQ(written.use_count(), holdersWithRecordOnly);

    // Two elements, then a third update merges: still no element holds a copy.
    record.writeArray(10, 1);
    auto last = record.writeArray(10, 2);
    record.writeArray(10, 3);
    auto latest = record.pv()->getSubField<lumet::PVLongArray>("value")->view();
    monitor->poll();
    auto merged = monitor->poll();
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->pvStructurePtr->getSubField<lumet::PVLongArray>("value")->view().data(),
              latest.data());
    EXPECT_EQ(last.use_count(), 1);  // replaced by the merge: nobody else holds it
    channel->destroy();
}

}  // namespace
}  // namespace quarn::test
