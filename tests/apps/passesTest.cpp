// The passes a monitor saw and never saw, as the summary reads them from the monitor's lines,
// against an independent count: a listener on the record that notes every pass written.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarn/lumet/lumet.h"
#include "quarn/os/outputTap.h"
#include "quarn/sorvend/record.h"
#include "quarn/sorvendExample/arrayPerformance.h"
#include "quarn/sorvendExample/longArrayMonitor.h"
#include "summary.h"

namespace quarn::perf {
namespace {

using namespace std::chrono_literals;

// Notes the number every pass wrote into the record's array (its first element), on the
// writing thread with the record locked, as every listener is called.
class PassCounter : public sorvend::PVListener {
public:
    explicit PassCounter(lumet::PVLongArrayPtr value) : value(std::move(value)) {}
    void dataPut(const lumet::BitSet&) override {
        if (value->view().empty()) return;
        std::lock_guard<std::mutex> guard(mutex);
        numbers.push_back(value->view()[0]);
    }
    void unlisten() override {}
    // Passes whose number lies in [from, to).
    std::uint64_t between(std::int64_t from, std::int64_t to) const {
        std::lock_guard<std::mutex> guard(mutex);
        return static_cast<std::uint64_t>(std::count_if(
            numbers.begin(), numbers.end(), [&](std::int64_t n) { return n >= from && n < to; }));
    }

private:
    const lumet::PVLongArrayPtr value;
    mutable std::mutex mutex;
    std::vector<std::int64_t> numbers;
};

// The summary fed with what is printed, each line with the thread that printed it, as
// sorvend-perf feeds it. The lines are kept too, once the summary has them, so that the test
// can wait for one and then read the summary.
class Watch {
public:
    RunSummary summary{{Component::longArrayMonitor}};

    bool waitForReport(std::int64_t first) {
        const std::string key = " first " + std::to_string(first) + " ";
        return waitFor(
            [&](const std::string& l) {
                return l.rfind(" monitors/sec ", 0) == 0 && l.find(key) != std::string::npos;
            },
            1);
    }
    bool waitForReports(std::size_t n) {
        return waitFor([](const std::string& l) { return l.rfind(" monitors/sec ", 0) == 0; }, n);
    }
    std::size_t countStartingWith(const std::string& prefix) const {
        std::lock_guard<std::mutex> guard(mutex);
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }

private:
    bool waitFor(const std::function<bool(const std::string&)>& match, std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s, [&] {
            return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), match)) >= n;
        });
    }

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;  // guarded by mutex
    os::OutputTap tap{std::cout,
                      [this](const std::string& line) {
                          summary.addLine(line, 0,
                                          std::hash<std::thread::id>()(std::this_thread::get_id()));
                          std::lock_guard<std::mutex> guard(mutex);
                          lines.push_back(line);
                          changed.notify_all();
                      },
                      false};
};

// Passes written by the test itself with record times it chooses, so that it knows which
// passes each report covers: a monitor report comes at the first update at least one second of
// record time after the previous one. The monitor is stopped while some passes are written;
// those it never sees.
TEST(SorvendPerfPasses, MatchAListenersCountWhenTheTestWritesThePasses) {
    const std::string name = "passesByTest";
    auto record = std::make_shared<sorvend::PVRecord>(
        name, lumet::getStandardPVField()->scalarArray(lumet::pvLong, "timeStamp,alarm"));
    ASSERT_TRUE(record->init());
    ASSERT_TRUE(sorvend::getRecordDatabase()->addRecord(record));
    const auto value = record->getPVStructure()->getSubField<lumet::PVLongArray>("value");
    lumet::PVTimeStamp stamp;
    ASSERT_TRUE(stamp.attach(record->getPVStructure()->getSubField("timeStamp")));
    auto counter = std::make_shared<PassCounter>(value);
    ASSERT_TRUE(record->addListener(counter));

    // Record time far ahead of the clock, so that the first pass is a report at once.
    lumet::TimeStamp base;
    base.getCurrent();
    base += 100;
    auto write = [&](std::int64_t pass, double at) {
        lumet::shared_vector<lumet::int64> buffer(10, pass);
        lumet::TimeStamp when = base;
        when += at;
        record->lock();
        record->beginGroupPut();
        value->replace(lumet::freeze(buffer));
        stamp.set(when);
        record->endGroupPut();
        record->unlock();
    };

    Watch watch;
    // Room for every update of a period: none merges while the monitor is started.
    auto monitor = sorvend::LongArrayMonitor::create("local", name, 8, 0);
    ASSERT_TRUE(monitor);
    monitor->start();

    write(0, 0);
    ASSERT_TRUE(watch.waitForReport(0));  // counts nothing: the monitor's start
    for (int pass = 1; pass <= 4; ++pass) write(pass, 0.25 * pass);
    ASSERT_TRUE(watch.waitForReport(4));  // passes 0..3 seen
    monitor->stop();
    write(5, 1.25);  // never queued
    write(6, 1.5);   // never queued
    write(7, 1.6);   // the record's content when the monitor starts again: delivered then
    monitor->start();
    write(8, 1.75);
    write(9, 2.0);
    ASSERT_TRUE(watch.waitForReport(9));  // passes 4, 7 and 8 seen
    for (int pass = 10; pass <= 13; ++pass) write(pass, 2.0 + 0.25 * (pass - 9));
    ASSERT_TRUE(watch.waitForReport(13));  // passes 9..12 seen

    const auto passes = watch.summary.passes();
    ASSERT_EQ(passes.size(), 1u);
    const PassCount& p = passes[0];
    EXPECT_EQ(p.reports, 4u);
    EXPECT_EQ(p.from, 0);
    EXPECT_EQ(p.to, 13);
    EXPECT_EQ(p.written, counter->between(p.from, p.to));
    EXPECT_EQ(p.written, 13u);
    EXPECT_EQ(p.seen, 11u);
    EXPECT_EQ(p.missed(), 2u);  // 5 and 6
    EXPECT_EQ(p.dropped, 0u);
    EXPECT_EQ(watch.countStartingWith("error first="), 0u);

    monitor->stop();
    monitor->destroy();
    record->removeListener(counter);
    record->destroy();
}

// The record's own writer at full speed against a monitor that takes 5 ms per update: the
// lines' count of passes matches the listener's, and the monitor misses most of them.
TEST(SorvendPerfPasses, MatchAListenersCountBehindTheRecordsWriter) {
    const std::string name = "passesByWriter";
    auto record = sorvend::ArrayPerformance::create(name, 10, 0);
    ASSERT_TRUE(record);
    ASSERT_TRUE(sorvend::getRecordDatabase()->addRecord(record));
    auto counter = std::make_shared<PassCounter>(
        record->getPVStructure()->getSubField<lumet::PVLongArray>("value"));
    ASSERT_TRUE(record->addListener(counter));

    Watch watch;
    auto monitor = sorvend::LongArrayMonitor::create("local", name, 1, 0.005);
    ASSERT_TRUE(monitor);
    monitor->start();
    record->start();
    ASSERT_TRUE(watch.waitForReports(3));
    monitor->stop();
    monitor->destroy();
    record->removeListener(counter);
    record->destroy();

    const auto passes = watch.summary.passes();
    ASSERT_EQ(passes.size(), 1u);
    const PassCount& p = passes[0];
    ASSERT_GE(p.reports, 3u);
    EXPECT_EQ(p.dropped, 0u);
    EXPECT_EQ(p.written, counter->between(p.from, p.to));
    EXPECT_GT(p.written, 0u);
    // Every interval holds at least the update of the report that opens it.
    EXPECT_GE(p.seen, p.reports - 1);
    EXPECT_GT(p.missed(), 0u);
    EXPECT_EQ(watch.countStartingWith("error first="), 0u);
}

}  // namespace
}  // namespace quarn::perf
