// Tests of the ArrayPerformance record and its writer: the rate line, what a monitor of the
// record sees, the trace lines, the counting behind the reports, and the tear-down.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "arrayPerformanceDetail.h"
#include "coutCapture.h"
#include "quarn/sorvendExample/arrayPerformance.h"
#include "quarn/tessil/channel.h"
#include "recorders.h"

namespace quarn::sorvend {
namespace {

using lumet::int32;
using lumet::int64;
using lumet::PVLongArray;
using lumet::PVLongArrayPtr;
using lumet::PVTimeStamp;
using lumet::TimeStamp;
using std::chrono::seconds;

// The record's current array and time stamp, read under the record lock.
struct Snapshot {
    lumet::shared_vector<const int64> value;
    TimeStamp timeStamp;
};

Snapshot snapshot(const ArrayPerformancePtr& record) {
    Snapshot s;
    PVTimeStamp pvTimeStamp;
    pvTimeStamp.attach(record->getPVStructure()->getSubField("timeStamp"));
    record->lock();
    s.value = record->getPVStructure()->getSubField<PVLongArray>("value")->view();
    pvTimeStamp.get(s.timeStamp);
    record->unlock();
    return s;
}

// Waits until the writer has stamped the record at least once.
bool waitForFirstPass(const ArrayPerformancePtr& record) {
    return test::waitUntil([&] { return snapshot(record).timeStamp != TimeStamp(); }, seconds(10));
}

// ---------------------------------------------------------------------------------------------
// The rate line.

TEST(ArrayPerformanceReport, FormatsValueTimeAndScaledRates) {
    struct Case {
        int64 value;
        int32 passes;
        double seconds;
        size_t size;
        const char* line;
    };
    const Case cases[] = {
        {500, 500, 1.25, 50,
         "arrayPerformance value 500 time 1.25 Iterations/sec 400 kiloElements/sec 20"},
        // First report of a writer that sleeps a second or more: nothing written yet.
        {0, 0, 1.00025, 1000,
         "arrayPerformance value 0 time 1.00025 Iterations/sec 0 Elements/sec 0"},
        {20, 20, 1.5, 0,
         "arrayPerformance value 20 time 1.5 Iterations/sec 13.3333 Elements/sec 0"},
        // Exactly at a threshold stays in the row below; just above moves up.
        {10000, 10000, 1.0, 1,
         "arrayPerformance value 10000 time 1 Iterations/sec 10000 Elements/sec 10000"},
        {10001, 10001, 1.0, 1,
         "arrayPerformance value 10001 time 1 kiloIterations/sec 10.001 kiloElements/sec 10.001"},
        {100, 100, 1.0, 100000,
         "arrayPerformance value 100 time 1 Iterations/sec 100 kiloElements/sec 10000"},
        {100, 100, 1.0, 100001,
         "arrayPerformance value 100 time 1 Iterations/sec 100 megaElements/sec 10.0001"},
        {1000, 1000, 1.0, 10000000,
         "arrayPerformance value 1000 time 1 Iterations/sec 1000 megaElements/sec 10000"},
        {1000, 1000, 1.0, 10000001,
         "arrayPerformance value 1000 time 1 Iterations/sec 1000 gigaElements/sec 10"},
        {40000, 40000, 1.0, 1000000,
         "arrayPerformance value 40000 time 1 kiloIterations/sec 40 gigaElements/sec 40"},
        // A later report: value counts every array so far, the rates only the last interval.
        {123456789012, 7, 2.0, 3,
         "arrayPerformance value 123456789012 time 2 Iterations/sec 3.5 Elements/sec 10.5"},
        // The stream's default format, exponent notation included.
        {5, 5, 1234567.0, 2,
         "arrayPerformance value 5 time 1.23457e+06 Iterations/sec 4.05e-06 Elements/sec "
         "8.10001e-06"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::arrayPerformanceReport(c.value, c.seconds, c.passes, c.size), c.line)
            << "passes " << c.passes << " seconds " << c.seconds << " size " << c.size;
    }
}

// ---------------------------------------------------------------------------------------------
// What a monitor of the "local" provider sees.

TEST(ArrayPerformanceMonitor, UpdatesCarryConsecutiveEqualArraysWithRisingTimeStamps) {
    struct Case {
        size_t size;
        double delay;
    };
    const Case cases[] = {{16, 0.0}, {0, 0.0}, {1000, 0.001}};
    const size_t wanted = 40;
    int caseNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " delay " + std::to_string(c.delay));
        const std::string name = "arrayPerformanceMonitorTest" + std::to_string(caseNumber++);
        ArrayPerformancePtr record = ArrayPerformance::create(name, c.size, c.delay);
        ASSERT_TRUE(record);
        ASSERT_TRUE(getRecordDatabase()->addRecord(record));
        record->start();
        // Start the monitor on a record that already holds an array of its own.
        ASSERT_TRUE(waitForFirstPass(record));

        auto channelRequester = std::make_shared<test::TestChannelRequester>();
        tessil::ChannelPtr channel = test::connectChannel(name, channelRequester);
        ASSERT_TRUE(channelRequester->last("channelCreated").isOK());
        auto monitorRequester = std::make_shared<test::TestMonitorRequester>();
        lumet::PVStructurePtr pvRequest =
            test::request("record[queueSize=2]field(value,timeStamp)");
        ASSERT_TRUE(pvRequest);
        tessil::MonitorPtr monitor = channel->createMonitor(monitorRequester, pvRequest);
        ASSERT_TRUE(monitorRequester->last("monitorConnect").isOK());
        ASSERT_TRUE(monitor->start().isOK());
        if (c.size > 0) {
            // Let the writer run ten arrays ahead before the first poll, so the queue of two
            // has to merge updates.
            const int64 atStart = snapshot(record).value[0];
            ASSERT_TRUE(test::waitUntil([&] { return snapshot(record).value[0] >= atStart + 10; },
                                        seconds(10)));
        }

        std::vector<test::ArraySeen> updates;
        const auto deadline = std::chrono::steady_clock::now() + seconds(15);
        while (updates.size() < wanted && std::chrono::steady_clock::now() < deadline) {
            monitorRequester->event.wait(0.1);
            test::pollAll(monitor, updates);
        }
        monitor->stop();
        monitor->destroy();
        channel->destroy();
        record->destroy();

        ASSERT_GE(updates.size(), wanted);
        bool sawMerge = false;
        for (size_t i = 0; i < updates.size(); ++i) {
            const test::ArraySeen& u = updates[i];
            SCOPED_TRACE("update " + std::to_string(i));
            EXPECT_EQ(u.size, c.size);
            EXPECT_TRUE(u.allEqual);
            if (i == 0) continue;
            const test::ArraySeen& before = updates[i - 1];
            EXPECT_LT(before.timeStamp, u.timeStamp);
            if (c.size == 0) continue;
            // The next number, or a later one when updates were merged, which says so.
            EXPECT_GT(u.first, before.first);
            if (u.first != before.first + 1) {
                EXPECT_TRUE(u.valueOverrun) << u.first;
                sawMerge = true;
            }
        }
        EXPECT_EQ(sawMerge, c.size > 0);
    }
}

// The writer's buffers come from storage that is reused once nobody holds a buffer any more (a
// per-thread cache of small blocks, a pool of large ones). An array a reader still holds (as a
// get's or a monitor's copy does) must keep its elements however far the writer goes on, and
// must never be handed back to the writer; arrays nobody holds any more may be.
TEST(ArrayPerformanceBuffers, AnArrayStillHeldKeepsItsValuesWhileTheWriterGoesOn) {
    const size_t sizes[] = {1, 10, 1000, 100000};  // small blocks of two sizes, then the pool
    int caseNumber = 0;
    for (size_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        ArrayPerformancePtr record = ArrayPerformance::create(
            "arrayPerformanceBufferTest" + std::to_string(caseNumber++), size, 0.0);
        ASSERT_TRUE(record);
        record->start();
        ASSERT_TRUE(waitForFirstPass(record));
        // Arrays taken at intervals and held, while the writer replaces (and frees) many more.
        std::vector<lumet::shared_vector<const int64>> held;
        for (int i = 0; i < 5; ++i) {
            held.push_back(snapshot(record).value);
            const int64 taken = held.back()[0];
            ASSERT_TRUE(test::waitUntil([&] { return snapshot(record).value[0] >= taken + 200; },
                                        seconds(10)));
        }
        const Snapshot now = snapshot(record);
        record->destroy();

        for (size_t i = 0; i < held.size(); ++i) {
            const lumet::shared_vector<const int64>& array = held[i];
            ASSERT_EQ(array.size(), size);
            EXPECT_EQ(std::count(array.begin(), array.end(), array[0]),
                      static_cast<std::ptrdiff_t>(size))
                << "array " << i << " changed under its holder";
            if (i > 0) {
                EXPECT_GE(array[0], held[i - 1][0] + 200) << "array " << i;
                EXPECT_NE(array.data(), held[i - 1].data()) << "array " << i;
            }
            EXPECT_NE(array.data(), now.value.data()) << "array " << i << " reused while held";
            EXPECT_LT(array[0], now.value[0]);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Trace lines and report counting, seen on standard output.

// Notes, for every array the record delivers, the array's number and how many trace lines
// had been printed by then. Called on the writer thread with the record locked.
class TraceWatcher : public PVListener {
public:
    TraceWatcher(PVLongArrayPtr pvValue, const test::CoutCapture& capture)
        : pvValue(std::move(pvValue)), capture(capture) {}
    void dataPut(const lumet::BitSet&) override {
        const auto& data = pvValue->view();
        if (data.empty()) return;
        size_t traced = capture.countStartingWith("arrayPerformance size ");
        std::lock_guard<std::mutex> guard(mutex);
        seen.push_back({data[0], traced});
    }
    void unlisten() override {}

    struct Seen {
        int64 value;
        size_t traceLines;
    };
    std::vector<Seen> snapshot() {
        std::lock_guard<std::mutex> guard(mutex);
        return seen;
    }

private:
    const PVLongArrayPtr pvValue;
    const test::CoutCapture& capture;
    std::mutex mutex;
    std::vector<Seen> seen;  // guarded by mutex
};

TEST(ArrayPerformanceTrace, OneLineBeforeEachArrayAboveLevelOne) {
    struct Case {
        int traceLevel;
        bool traced;
    };
    const Case cases[] = {{1, false}, {2, true}};
    int caseNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("trace level " + std::to_string(c.traceLevel));
        test::CoutCapture capture;
        ArrayPerformancePtr record = ArrayPerformance::create(
            "arrayPerformanceTraceTest" + std::to_string(caseNumber++), 3, 0.01);
        ASSERT_TRUE(record);
        record->setTraceLevel(c.traceLevel);
        auto watcher = std::make_shared<TraceWatcher>(
            record->getPVStructure()->getSubField<PVLongArray>("value"), capture);
        ASSERT_TRUE(record->addListener(watcher));
        record->start();
        EXPECT_TRUE(test::waitUntil([&] { return watcher->snapshot().size() >= 5; }, seconds(10)));
        record->destroy();

        std::vector<TraceWatcher::Seen> seen = watcher->snapshot();
        ASSERT_GE(seen.size(), 5u);
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].value, static_cast<int64>(i));
            // Array k is delivered after exactly k + 1 trace lines: its own came first.
            EXPECT_EQ(seen[i].traceLines, c.traced ? i + 1 : 0) << "array " << i;
        }
        std::vector<std::string> trace = capture.linesStartingWith("arrayPerformance size ");
        ASSERT_EQ(trace.size(), c.traced ? seen.size() : 0u);
        for (size_t i = 0; i < trace.size(); ++i)
            EXPECT_EQ(trace[i], "arrayPerformance size 3 value " + std::to_string(i + 1));
    }
}

// Parses "arrayPerformance value V time D Iterations/sec I Elements/sec E" (unscaled rates).
struct ParsedReport {
    int64 value = -1;
    double diff = 0, iterations = 0, elements = 0;
};

ParsedReport parseReport(const std::string& line) {
    ParsedReport r;
    std::istringstream in(line);
    std::string word[5];
    in >> word[0] >> word[1] >> r.value >> word[2] >> r.diff >> word[3] >> r.iterations >>
        word[4] >> r.elements;
    EXPECT_TRUE(in && word[0] == "arrayPerformance" && word[1] == "value" && word[2] == "time" &&
                word[3] == "Iterations/sec" && word[4] == "Elements/sec")
        << line;
    return r;
}

TEST(ArrayPerformanceRun, ReportsCountEveryArrayOnceAcrossReports) {
    test::CoutCapture capture;
    const size_t size = 5;
    ArrayPerformancePtr record = ArrayPerformance::create("arrayPerformanceReportTest", size, 0.01);
    ASSERT_TRUE(record);
    record->start();
    bool two = capture.waitForCount("arrayPerformance value ", 2, seconds(10));
    record->destroy();
    ASSERT_TRUE(two);

    std::vector<std::string> lines = capture.linesStartingWith("arrayPerformance value ");
    ParsedReport first = parseReport(lines[0]);
    ParsedReport second = parseReport(lines[1]);
    int64 previousValue = 0;
    for (const ParsedReport& r : {first, second}) {
        EXPECT_GE(r.diff, 1.0);
        // Arrays written in the interval: the first report counts all before it, a later one
        // everything since the previous report, that report's own pass included.
        EXPECT_EQ(std::llround(r.iterations * r.diff), r.value - previousValue);
        EXPECT_NEAR(r.elements, r.iterations * size, r.elements * 1e-5);
        previousValue = r.value;
    }
    EXPECT_GT(second.value, first.value);
}

// ---------------------------------------------------------------------------------------------
// Tear-down.

TEST(ArrayPerformanceDestroy, StopsWriterFreesRecordAndIgnoresRepeats) {
    struct Case {
        const char* what;
        bool started;
        double delay;
    };
    const Case cases[] = {
        {"never started", false, 0.0},
        {"destroyed during passes", true, 0.0},
        {"destroyed while the writer sleeps", true, 0.05},
    };
    int caseNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "arrayPerformanceDestroyTest" + std::to_string(caseNumber++);
        ArrayPerformancePtr record = ArrayPerformance::create(name, 100, c.delay);
        ASSERT_TRUE(record);
        ASSERT_TRUE(getRecordDatabase()->addRecord(record));
        std::weak_ptr<ArrayPerformance> watch = record;
        if (c.started) {
            record->start();
            ASSERT_TRUE(
                test::waitUntil([&] { return snapshot(record).value.size() == 100; }, seconds(10)));
        } else {
            // Untouched before start: what the factory put there.
            Snapshot before = snapshot(record);
            EXPECT_TRUE(before.value.empty());
            EXPECT_EQ(before.timeStamp, TimeStamp());
        }

        record->destroy();
        // The writer has stopped and left the record unlocked, with a whole array in place.
        if (!record->tryLock()) FAIL() << "the writer left the record locked";
        record->unlock();
        Snapshot after = snapshot(record);
        EXPECT_EQ(after.value.size(), c.started ? 100u : 0u);
        for (int64 v : after.value) EXPECT_EQ(v, after.value[0]);
        EXPECT_TRUE(std::static_pointer_cast<PVRecord>(record)->isDestroyed());
        EXPECT_FALSE(getRecordDatabase()->findRecord(name));

        record->destroy();
        record->start();  // after destroy: nothing happens
        EXPECT_EQ(snapshot(record).value.dataPtr(), after.value.dataPtr());

        record.reset();
        EXPECT_TRUE(watch.expired());
    }
}

// A listener that throws from inside the writer's group put, once it has seen a few arrays.
class ThrowingListener : public PVListener {
public:
    void dataPut(const lumet::BitSet&) override {
        if (++calls == 3) throw std::runtime_error("listener failure");
    }
    void unlisten() override {}
    std::atomic<int> calls{0};
};

TEST(ArrayPerformanceDestroy, FinishesAfterAnExceptionEndedTheWriter) {
    ArrayPerformancePtr record = ArrayPerformance::create("arrayPerformanceThrowTest", 10, 0.0);
    ASSERT_TRUE(record);
    std::weak_ptr<ArrayPerformance> watch = record;
    auto listener = std::make_shared<ThrowingListener>();
    ASSERT_TRUE(record->addListener(listener));
    record->start();
    ASSERT_TRUE(test::waitUntil([&] { return listener->calls >= 3; }, seconds(10)));
    // The exception leaves the record unlocked on its way out of the writer.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            if (!record->tryLock()) return false;
            record->unlock();
            return true;
        },
        seconds(5)));
    // Returns although run never got to its normal way out.
    record->destroy();
    // No pass followed the one that threw.
    EXPECT_EQ(listener->calls, 3);
    record.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace quarn::sorvend
