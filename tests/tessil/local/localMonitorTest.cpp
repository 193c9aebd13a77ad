// The monitor queue: elements, merges into the newest queued element, the pending slot, and
// the changed and overrun marks each one carries.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "coutCapture.h"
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

// The expected monitorEvent counts follow the rule that an element entering the queue is told
// only to an idle client (its last poll gave nothing, or its last release left it holding
// nothing with the queue empty, or it has not polled yet).
const Sequence sequences[] = {
    {"one element: merge while queued, pending while polled",
     1,
     {Start(1), Write(1, -1, 1), Poll(1, 0, "{1, 2}", "{1}"), PollNothing(), Write(-1, 5, 1),
      Write(2, 6, 1), PollNothing(), Release(2), Poll(2, 6, "{1, 2}", "{2}"), Release(2),
      Write(3, -1, 3), Poll(3, 6, "{1}", "{}")}},
    {"two elements: fill, merge into the newest, pending enters at release",
     2,
     {Start(1), Write(1, -1, 1), Write(2, -1, 1), Write(-1, 7, 1), Poll(0, 0, "{1, 2}", "{}"),
      Poll(2, 7, "{1, 2}", "{1}"), PollNothing(), Write(3, -1, 1), ReleaseNewest(2),
      Write(4, -1, 2), Poll(4, 7, "{1}", "{1}"), Release(), Release(), Write(-1, 8, 3),
      Poll(4, 8, "{2}", "{}")}},
    {"three elements: order kept, stop queues nothing, restart waits for a release",
     3,
     {Start(1), Write(1, -1, 1), Write(2, -1, 1), Write(3, -1, 1), Poll(0, 0, "{1, 2}", "{}"),
      Poll(1, 0, "{1}", "{}"), Release(), Write(-1, 4, 1), Poll(3, 0, "{1}", "{1}"),
      Poll(3, 4, "{2}", "{}"), PollNothing(), Stop(), Write(5, -1, 1), PollNothing(), Start(1),
      PollNothing(), Release(2), Poll(5, 4, "{1, 2}", "{}"), PollNothing()}},
    {"a write that changes nothing selected is no update",
     2,
     {Start(1), Poll(0, 0, "{1, 2}", "{}"), Write(-1, -1, 1), PollNothing()}},
    {"a client busy with an element is not told; idle again after its last release, it is",
     2,
     {Start(1), Poll(0, 0, "{1, 2}", "{}"), Write(1, -1, 1), Poll(1, 0, "{1}", "{}"),
      Write(2, -1, 1), Release(1), Release(1), Poll(2, 0, "{1}", "{}"), Release(1), Write(3, -1, 2),
      Poll(3, 0, "{1}", "{}"), Release(2), PollNothing(), Write(4, -1, 3), Write(5, -1, 3),
      Poll(4, 0, "{1}", "{}"), Poll(5, 0, "{1}", "{}")}},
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
    // Large enough that a release lets go of it at once (LocalMonitor::largeArrayBytes).
    auto written = record.writeArray(10000, 5);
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

    // A small array stays with its released element only until the producer takes the
    // element's buffer again: after as many updates as the queue has elements, nobody holds it.
    monitor->release(merged);
    auto small = record.writeArray(10, 4);
    for (auto e = monitor->poll(); e; e = monitor->poll()) monitor->release(e);
    record.writeArray(10, 5);
    record.writeArray(10, 6);
    EXPECT_EQ(small.use_count(), 1);
    channel->destroy();
}

// A monitor on { x int, y int } selecting "x,y" (x is bit 1, y bit 2), started, with its first
// element (the values at start) already polled and released.
struct IntsMonitor {
    explicit IntsMonitor(const std::string& prefix, int queueSize)
        : record(TestRecord::twoInts(prefix)),
          channelRequester(std::make_shared<TestChannelRequester>()),
          channel(connectChannel(record.name(), channelRequester)),
          requester(std::make_shared<TestMonitorRequester>()),
          monitor(channel->createMonitor(
              requester,
              request("record[queueSize=" + std::to_string(queueSize) + "]field(x,y)"))) {
        EXPECT_TRUE(requester->last("monitorConnect").isOK());
        EXPECT_TRUE(monitor->start().isOK());
        monitor->release(monitor->poll());
    }
    ~IntsMonitor() { channel->destroy(); }
    int x(const tessil::MonitorElement& e) const {
        return e.pvStructurePtr->getSubField<lumet::PVInt>("x")->get();
    }
    int y(const tessil::MonitorElement& e) const {
        return e.pvStructurePtr->getSubField<lumet::PVInt>("y")->get();
    }
    TestRecord record;
    std::shared_ptr<TestChannelRequester> channelRequester;
    ChannelPtr channel;
    std::shared_ptr<TestMonitorRequester> requester;
    tessil::MonitorPtr monitor;
};

// What one polled element carried.
struct Carried {
    int x, y;
    bool xChanged, yChanged, xOverrun, yOverrun;
};

// The writer writes x = 1..writes in a tight loop, and y = i on every third write; the checker
// is slow on purpose (it waits, holding elements or not, until the writer is some writes
// further), so updates merge into the newest queued element and into the pending slot. From
// the values each element carries, the writes it stands for are known exactly: those after
// the previous element's x up to its own. Each element's marks must say exactly that.
TEST(LocalMonitor, EveryWriteIsAccountedForByTheMarksOfTheElementItMergedInto) {
    constexpr int writes = 20000;
    for (int queueSize : {1, 2, 5}) {
        SCOPED_TRACE("queueSize " + std::to_string(queueSize));
        IntsMonitor m("accounted", queueSize);
        std::atomic<int> written{0};
        std::thread writer([&] {
            for (int i = 1; i <= writes; ++i) {
                m.record.writeInts({{"x", i}, {"y", i % 3 == 0 ? i : -1}});
                written.store(i);
            }
        });
        std::vector<Carried> seen;
        std::deque<tessil::MonitorElementPtr> held;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (int round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
            tessil::MonitorElementPtr e = m.monitor->poll();
            if (e) {
                const lumet::BitSet& changed = *e->changedBitSet;
                const lumet::BitSet& overrun = *e->overrunBitSet;
                seen.push_back({m.x(*e), m.y(*e), changed.get(1), changed.get(2), overrun.get(1),
                                overrun.get(2)});
                held.push_back(e);
                if (seen.back().x == writes) break;
            }
            // Slow: every few rounds wait for the writer to be further on, sometimes holding
            // every element (the updates then wait in the pending slot).
            const bool holdAll = round % 7 == 3;
            if (!holdAll || !e)
                while (!held.empty()) {
                    m.monitor->release(held.front());
                    held.pop_front();
                }
            if (round % 3 == 0) {
                const int target = std::min(writes, written.load() + 5);
                waitUntil([&] { return written.load() >= target; }, std::chrono::seconds(10));
            }
        }
        writer.join();
        for (auto& e : held) m.monitor->release(e);
        ASSERT_FALSE(seen.empty());
        ASSERT_EQ(seen.back().x, writes) << "the last write never arrived";

        int previousX = 0, previousY = 0, merged = 0, pendingOrMerged = 0;
        long accounted = 0;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            SCOPED_TRACE("element " + std::to_string(i));
            const Carried& c = seen[i];
            ASSERT_GT(c.x, previousX) << "elements out of order or repeated";
            const int xWrites = c.x - previousX;
            // Writes of y in (previousX, c.x]: the multiples of 3 there.
            const int yWrites = c.x / 3 - previousX / 3;
            EXPECT_TRUE(c.xChanged);
            EXPECT_EQ(c.xOverrun, xWrites > 1);
            EXPECT_EQ(c.yChanged, yWrites > 0);
            EXPECT_EQ(c.yOverrun, yWrites > 1);
            EXPECT_EQ(c.y, yWrites > 0 ? c.x / 3 * 3 : previousY);
            accounted += xWrites;
            merged += xWrites > 1;
            pendingOrMerged += xWrites > 1 ? xWrites - 1 : 0;
            previousX = c.x;
            previousY = c.y;
        }
        EXPECT_EQ(accounted, writes);
        // The slow checker must have made the queue merge, or the test proves little.
        EXPECT_GT(merged, 0);
        EXPECT_GT(pendingOrMerged, 0);
    }
}

// A client thread that drains and then parks on its requester's event, as a checker does.
// The test writes one update at a time and waits (with a deadline) for the client to see it;
// a lost wake-up leaves the client parked and the wait fails. Updates come at every phase of
// the client: while it is busy, while its empty poll watches, and after it has parked.
TEST(LocalMonitor, AParkedClientIsWokenForEveryUpdate) {
    for (int queueSize : {1, 2}) {
        SCOPED_TRACE("queueSize " + std::to_string(queueSize));
        IntsMonitor m("woken", queueSize);
        std::atomic<bool> stop{false};
        std::atomic<bool> parking{false};  // set just before the client waits on its event
        std::atomic<int> lastX{0};
        std::thread client([&] {
            while (!stop.load()) {
                while (tessil::MonitorElementPtr e = m.monitor->poll()) {
                    lastX.store(m.x(*e));
                    m.monitor->release(e);
                }
                parking.store(true);
                m.requester->event.wait();
                parking.store(false);
            }
        });
        constexpr int updates = 300;
        int lost = 0;
        for (int i = 1; i <= updates && lost == 0; ++i) {
            // Every third update after the client has said it parks; the others at once.
            if (i % 3 == 0) waitUntil([&] { return parking.load(); }, std::chrono::seconds(10));
            m.record.writeInts({{"x", i}});
            if (!waitUntil([&] { return lastX.load() == i; }, std::chrono::seconds(10))) ++lost;
        }
        EXPECT_EQ(lost, 0) << "the client missed an update: a wake-up was lost";
        stop.store(true);
        m.requester->event.signal();
        client.join();
    }
}

// Destroying the monitor (with its channel) while the writer runs and a client drains,
// watches in an empty poll, or is parked, ends every thread: the client's polls give nothing
// from then on, a release of a held element is accepted, and nothing is left behind
// (the sanitizer builds check the memory and the threads).
TEST(LocalMonitor, DestroyWhileTheClientWatchesOrIsParkedEndsCleanly) {
    enum class Phase { draining, watching, parked };
    for (Phase phase : {Phase::draining, Phase::watching, Phase::parked}) {
        SCOPED_TRACE("phase " + std::to_string(static_cast<int>(phase)));
        auto m = std::make_unique<IntsMonitor>("destroyed", 2);
        std::atomic<bool> stop{false}, writing{phase == Phase::draining};
        std::atomic<int> polls{0};
        std::atomic<bool> parked{false};
        tessil::MonitorPtr monitor = m->monitor;
        auto requester = m->requester;
        std::thread writer([&] {
            for (int i = 1; writing.load() && i < 1000000; ++i) m->record.writeInts({{"x", i}});
        });
        std::thread client([&] {
            tessil::MonitorElementPtr kept;
            while (!stop.load()) {
                while (tessil::MonitorElementPtr e = monitor->poll()) {
                    if (kept) monitor->release(kept);
                    kept = e;  // one element stays with the client across the destroy
                }
                ++polls;
                if (phase == Phase::parked) {
                    parked.store(true);
                    requester->event.wait();
                }
            }
            if (kept) monitor->release(kept);
        });
        if (phase == Phase::parked) {
            ASSERT_TRUE(waitUntil([&] { return parked.load(); }, std::chrono::seconds(10)));
        } else {
            const int seen = polls.load();
            ASSERT_TRUE(
                waitUntil([&] { return polls.load() > seen + 2; }, std::chrono::seconds(10)));
        }
        monitor->destroy();
        writing.store(false);
        writer.join();
        stop.store(true);
        requester->event.signal();
        client.join();
        m.reset();
        EXPECT_FALSE(monitor->poll());
        EXPECT_FALSE(monitor->start().isOK());
    }
}

}  // namespace
}  // namespace quarn::test
