// Tests of the monitor client: the report line, the connection checks and failures, the
// checker's counting against a record on the "local" provider, and tear-down.

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coutCapture.h"
#include "fakeProvider.h"
#include "longArrayMonitorDetail.h"
#include "quarn/lumet/lumet.h"
#include "quarn/sorvendExample/longArrayMonitor.h"
#include "quarn/tessil/channel.h"
#include "testRecord.h"

namespace quarn::sorvend {
namespace {

using lumet::BitSet;
using lumet::int64;
using lumet::PVStructurePtr;
using lumet::Status;
using lumet::StructureConstPtr;
using lumet::TimeStamp;
using test::CoutCapture;
using test::InstalledProvider;
using test::Script;
using test::TestRecord;
using test::threadCount;
using test::waitUntil;

// Prefix of the client's message lines. Tests match on it where the wording after it comes from
// elsewhere, and compare whole lines where the text is fixed.
const char* const kMessage = "longArrayMonitor message ";
// A report line begins with this text, leading space included, so the tests look for it at
// position 0 and count reports by it.
const char* const kReport = " monitors/sec ";

// An empty list gives an empty set, which the report line prints as "{}".
BitSet bits(std::initializer_list<std::size_t> indices) {
    BitSet set;
    for (std::size_t index : indices) set.set(index);
    return set;
}

// Passes the connection check: `value` is an array of longs and a `timeStamp` field is present.
// The "local" tests create their records from it as well.
StructureConstPtr standardLongArray() {
    return lumet::getStandardField()->scalarArray(lumet::pvLong, "timeStamp,alarm");
}

// A structure's fields filled in: `value` (when it is a long array) and `timeStamp` (when it
// is a time stamp structure).
PVStructurePtr makeData(const StructureConstPtr& structure, std::vector<int64> values,
                        const TimeStamp& timeStamp) {
    // Fields that do not fit are skipped, not treated as errors: the typed lookup yields null when
    // `value` is not a long array, and attach() fails when `timeStamp` is not a time stamp
    // structure. This lets the unreadable time stamp test build its data here too.
    PVStructurePtr pv = lumet::getLumetCreate()->createPVStructure(structure);
    if (auto value = pv->getSubField<lumet::PVLongArray>("value")) {
        // The values go into a fresh buffer that is frozen and handed to the field whole. An empty
        // `values` gives an array of size 0, which is what draws the "size = 0" line.
        lumet::shared_vector<int64> buffer(values.size());
        std::copy(values.begin(), values.end(), buffer.begin());
        value->replace(lumet::freeze(buffer));
    }
    lumet::PVTimeStamp pvTimeStamp;
    if (pvTimeStamp.attach(pv->getSubField("timeStamp"))) pvTimeStamp.set(timeStamp);
    return pv;
}

// The element refers to `pv` and does not copy it. The changed set is fixed at {1} and the overrun
// set is empty, whatever the structure holds, so tests that care about real offsets use a record
// instead.
tessil::MonitorElementPtr makeElement(const PVStructurePtr& pv) {
    auto element = std::make_shared<tessil::MonitorElement>();
    element->pvStructurePtr = pv;
    element->changedBitSet = std::make_shared<BitSet>(bits({1}));
    element->overrunBitSet = std::make_shared<BitSet>();
    return element;
}

TimeStamp secondsFromNow(int64 seconds, int32_t nanoseconds = 0) {
    TimeStamp now;
    now.getCurrent();
    return TimeStamp(now.getSecondsPastEpoch() + seconds, nanoseconds);
}

// ---------------------------------------------------------------------------------------------
// The report line.

TEST(LongArrayMonitorReport, LineForEachRateUnit) {
    // `elements` is the total over the period and `seconds` its length; the printed rate is their
    // quotient. `count` takes no part in the rate, which is why a case may pair a count of 0 with
    // 1000 elements.
    struct Case {
        int count;
        int64 first, last;
        BitSet changed, overrun;
        std::size_t elements;
        double seconds;
        const char* line;
    };
    // A rate moves to the next unit only above 10000 of the current one: 10000 stays in Elements,
    // 10000000 prints as 10000 kiloElements and 10000000000 as 10000 megaElements, while
    // 25000000000 becomes 25 gigaElements. With other periods, 1000 / 3.0 prints as 333.333 and
    // 10001 / 1.25 as 8000.8.
    const Case cases[] = {
        {4, 7, 7, bits({1, 2}), bits({}), 4000, 1.0,
         " monitors/sec 4 first 7 last 7 changed {1, 2} overrun {} Elements/sec 4000"},
        // Each threshold selects the smaller unit when the rate equals it exactly.
        {1, 0, 0, bits({1}), bits({}), 10000, 1.0,
         " monitors/sec 1 first 0 last 0 changed {1} overrun {} Elements/sec 10000"},
        {1, 0, 0, bits({1}), bits({}), 10000000, 1.0,
         " monitors/sec 1 first 0 last 0 changed {1} overrun {} kiloElements/sec 10000"},
        {1, 0, 0, bits({1}), bits({}), 10000000000ULL, 1.0,
         " monitors/sec 1 first 0 last 0 changed {1} overrun {} megaElements/sec 10000"},
        {3, 9, 9, bits({1}), bits({1}), 25000000000ULL, 1.0,
         " monitors/sec 3 first 9 last 9 changed {1} overrun {1} gigaElements/sec 25"},
        // The count is printed as it is; the rate divides by the period and keeps six digits.
        {0, -5, 12, bits({1, 2, 6}), bits({2}), 1000, 3.0,
         " monitors/sec 0 first -5 last 12 changed {1, 2, 6} overrun {2} Elements/sec 333.333"},
        {2, 1, 1, bits({}), bits({}), 10001, 1.25,
         " monitors/sec 2 first 1 last 1 changed {} overrun {} Elements/sec 8000.8"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.line, detail::monitorReportLine(c.count, c.first, c.last, c.changed, c.overrun,
                                                    c.elements, c.seconds));
    }
}

// ---------------------------------------------------------------------------------------------
// Against the scripted provider.

// A script whose connects offer `structure`.
Script offering(const StructureConstPtr& structure) {
    // The other settings of the script keep their defaults, so the structure is the only thing
    // that varies between cases.
    Script script;
    script.structure = structure;
    return script;
}

// The check looks at the type of `value` but only at the presence of `timeStamp`: a plain long
// under that name is accepted here and dealt with later, element by element.
TEST(LongArrayMonitorFake, ConnectAcceptsOnlyALongArrayValueWithATimeStamp) {
    auto standard = lumet::getStandardField();
    struct Case {
        const char* what;
        StructureConstPtr structure;
        bool accepted;
    };
    const Case cases[] = {
        {"standard long array", standardLongArray(), true},
        {"timeStamp of any type",
         lumet::FieldBuilder()
             .addArray("value", lumet::pvLong)
             .add("timeStamp", lumet::pvLong)
             .createStructure(),
         true},
        {"no timeStamp",
         lumet::FieldBuilder()
             .addArray("value", lumet::pvLong)
             .add("alarm", standard->alarm())
             .createStructure(),
         false},
        {"value missing",
         lumet::FieldBuilder()
             .add("timeStamp", standard->timeStamp())
             .add("alarm", standard->alarm())
             .createStructure(),
         false},
        {"value a scalar", standard->scalar(lumet::pvLong, "timeStamp,alarm"), false},
        {"value an array of doubles", standard->scalarArray(lumet::pvDouble, "timeStamp,alarm"),
         false},
    };
    // Read once before the loop, so a thread left behind by one case shows up in that case's
    // comparison.
    const std::size_t threadsBefore = threadCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InstalledProvider fake(offering(c.structure));
        // Must exist before create(), because the refusal is printed while create() runs.
        CoutCapture capture;
        LongArrayMonitorPtr client = LongArrayMonitor::create(fake.name(), "rec", 2, 0.0);
        // An accepted client is torn down by the explicit destroy(); a refused one must have been
        // torn down inside create(), since the test gets no pointer to do it with. The counts
        // below are the same for both paths.
        if (c.accepted) {
            ASSERT_TRUE(client);
            EXPECT_TRUE(capture.lines().empty());
            client->destroy();
        } else {
            EXPECT_FALSE(client);
            EXPECT_EQ(
                std::vector<std::string>{
                    "longArrayMonitor message monitorConnect: illegal structure"},
                capture.lines());
        }
        // Whether or not it was accepted, the client is torn down completely.
        EXPECT_EQ(1u, fake->count("destroyChannel"));
        EXPECT_EQ(1u, fake->count("destroyMonitor"));
        EXPECT_EQ(threadsBefore, threadCount());
    }
}

TEST(LongArrayMonitorFake, RequestCarriesTheQueueSizeUnchanged) {
    // The fake provider takes any size, so the values a real server would refuse show that the
    // client neither clamps nor rejects them itself. INT_MIN also covers the longest negative
    // number in the conversion to text.
    for (int queueSize : {2, 0, -1, INT_MIN}) {
        SCOPED_TRACE(queueSize);
        InstalledProvider fake;
        LongArrayMonitorPtr client = LongArrayMonitor::create(fake.name(), "rec", queueSize, 0.0);
        ASSERT_TRUE(client);
        PVStructurePtr request = fake->lastRequest("createMonitor");
        ASSERT_TRUE(request);
        // The option travels as a string, so the lookup is for a string field and the comparison
        // is with std::to_string, for example "-1".
        auto option = request->getSubField<lumet::PVString>("record._options.queueSize");
        ASSERT_TRUE(option);
        EXPECT_EQ(std::to_string(queueSize), option->get());
        // The request must name all three fields: without `field.timeStamp`, for instance, the
        // offered structure could lack what the connection check demands.
        for (const char* field : {"field.value", "field.timeStamp", "field.alarm"})
            EXPECT_TRUE(request->getSubField(field)) << field;
        client->destroy();
    }
}

TEST(LongArrayMonitorFake, FailedConnectionsPrintTheStatusOnceAndLeaveNothing) {
    struct Case {
        const char* what;
        Script script;
        const char* line;  // nullptr: the client is created
    };
    // Takes the script by value, so the flag is set on a copy and each case stays independent of
    // the others.
    auto fromOwnThread = [](Script script) {
        script.answerFromOwnThread = true;
        return script;
    };
    const Case cases[] = {
        {"channel refused", Script().fail("createChannel", 1, "no such channel"),
         "longArrayMonitor message no such channel"},
        {"channel refused from another thread",
         fromOwnThread(Script().fail("createChannel", 1, "late refusal")),
         "longArrayMonitor message late refusal"},
        {"monitor refused", Script().fail("createMonitor", 1, "queue too small"),
         "longArrayMonitor message queue too small"},
        {"channel answered from another thread", fromOwnThread(Script()), nullptr},
    };
    // With an answer from another thread, create() still has to hand back the final outcome:
    // either a connected client or null with the status already printed. That is why the checks
    // follow directly, with no waiting.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InstalledProvider fake(c.script);
        // Counted with the fake in place: its own thread, when it has one, is not the client's.
        const std::size_t threadsBefore = threadCount();
        CoutCapture capture;
        LongArrayMonitorPtr client = LongArrayMonitor::create(fake.name(), "rec", 2, 0.0);
        // A weak pointer does not keep the client alive. Once the test drops its own reference,
        // expiry proves that neither the provider nor a callback still holds one.
        std::weak_ptr<LongArrayMonitor> watch = client;
        if (c.line) {
            EXPECT_FALSE(client);
            EXPECT_EQ(std::vector<std::string>{c.line}, capture.lines());
        } else {
            ASSERT_TRUE(client);
            EXPECT_TRUE(capture.lines().empty());
            client->destroy();
            client.reset();
            EXPECT_TRUE(watch.expired());
        }
        // One destroyChannel is expected even where the channel was refused. Calls to
        // destroyMonitor are not checked here, because some cases end before a monitor is created.
        EXPECT_EQ(1u, fake->count("destroyChannel"));
        EXPECT_EQ(threadsBefore, threadCount());
    }
}

TEST(LongArrayMonitorFake, NotificationsPrintOneLineEachAndStartStopPrintNothing) {
    Script script;
    // Both start() and stop() get an error status from the provider, and the test expects the
    // client to print nothing about it.
    script.startStopStatus = Status::error("monitor cannot start");
    InstalledProvider fake(script);
    CoutCapture capture;
    LongArrayMonitorPtr client = LongArrayMonitor::create(fake.name(), "rec", 2, 0.0);
    ASSERT_TRUE(client);
    client->start();
    client->stop();
    client->start();
    EXPECT_TRUE(capture.lines().empty());

    // The state itself does not affect the output: each of the four notifications yields the same
    // line.
    for (auto state : {tessil::Channel::NEVER_CONNECTED, tessil::Channel::CONNECTED,
                       tessil::Channel::DISCONNECTED, tessil::Channel::DESTROYED})
        fake->sendStateChange(state);
    test::FakeMonitorPtr monitor = fake->lastMonitor();
    monitor->sendUnlisten();
    // After unlisten the checker still handles what arrives.
    monitor->push(makeElement(makeData(standardLongArray(), {}, secondsFromNow(0))));
    // The checker prints from its own thread, so the test waits for the last expected line before
    // comparing the complete list. Comparing at once could miss "size = 0".
    ASSERT_TRUE(capture.waitForCount("size = 0", 1));
    EXPECT_EQ((std::vector<std::string>{"longArrayMonitor message channelStateChange",
                                        "longArrayMonitor message channelStateChange",
                                        "longArrayMonitor message channelStateChange",
                                        "longArrayMonitor message channelStateChange",
                                        "longArrayMonitor message unlisten called", "size = 0"}),
              capture.lines());
    client->destroy();
}

TEST(LongArrayMonitorFake, ElementWithUnreadableTimeStampIsReleasedAndLeftOut) {
    // Passes the connection check (a field named timeStamp exists) but is no time stamp.
    StructureConstPtr structure = lumet::FieldBuilder()
                                      .addArray("value", lumet::pvLong)
                                      .add("timeStamp", lumet::pvLong)
                                      .createStructure();
    InstalledProvider fake(offering(structure));
    CoutCapture capture;
    LongArrayMonitorPtr client = LongArrayMonitor::create(fake.name(), "rec", 2, 0.0);
    ASSERT_TRUE(client);
    client->start();
    test::FakeMonitorPtr monitor = fake->lastMonitor();
    // The values 5 and 6 differ, so this element would draw an error line if its array were
    // checked. The second element is uniform, so between them they show that the content makes no
    // difference.
    monitor->push(makeElement(makeData(structure, {5, 6}, TimeStamp())));
    monitor->push(makeElement(makeData(structure, {7, 7}, TimeStamp())));
    // Release and message are waited for separately, as seeing one does not prove the other has
    // happened yet.
    ASSERT_TRUE(test::waitUntil([&] { return monitor->released() == 2; }));
    ASSERT_TRUE(capture.waitForCount(kMessage, 2));
    EXPECT_EQ(2u, capture.count(
                      "longArrayMonitor message element ignored: timeStamp cannot be attached"));
    EXPECT_EQ(2u, capture.lines().size());  // neither checked nor counted nor reported
    client->destroy();
}

TEST(LongArrayMonitorFake, DestroyReturnsWhileTheQueueNeverRunsDry) {
    InstalledProvider fake;
    CoutCapture capture;
    LongArrayMonitorPtr client = LongArrayMonitor::create(fake.name(), "rec", 2, 0.0);
    ASSERT_TRUE(client);
    std::weak_ptr<LongArrayMonitor> watch = client;
    client->start();
    test::FakeMonitorPtr monitor = fake->lastMonitor();
    // The same element is offered again and again, so a checker that looked for a stop request
    // only once the queue was empty would keep destroy() from returning.
    monitor->pourEndlessly(
        makeElement(makeData(standardLongArray(), {3, 3, 3}, secondsFromNow(100))));
    // More than 100 polls show that the checker is well inside its loop when destroy() is called,
    // not still waiting for its first element.
    ASSERT_TRUE(test::waitUntil([&] { return monitor->polled() > 100; }));
    client->destroy();
    // Every element polled was handed back, the last one included.
    EXPECT_EQ(monitor->polled(), monitor->released());
    EXPECT_EQ(1u, fake->count("destroyMonitor"));
    client.reset();
    EXPECT_TRUE(watch.expired());
    // The stamp lies 100 s ahead, so the first element ends the first period and is reported. Each
    // later one is 0 s after that report and so does not end another.
    EXPECT_EQ(1u, capture.countStartingWith(kReport));  // the same time stamp reports once
}

// ---------------------------------------------------------------------------------------------
// Against records on the "local" provider.

std::string testName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// State change lines come from the provider's connection handling, not from the steps under test,
// so they are dropped before lines are counted or compared by position.
std::vector<std::string> withoutStateChanges(const std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    for (const auto& line : lines)
        if (line != "longArrayMonitor message channelStateChange") kept.push_back(line);
    return kept;
}

// Periods are measured by the time stamps in the record, not by the clock, so the test runs
// through several seconds of record time without sleeping and can expect exact rates.
TEST(LongArrayMonitorLocal, ReportsOncePerSecondOfRecordTime) {
    TestRecord record(testName(), standardLongArray());
    // Whatever the record holds when the monitor starts lies before the checker's start.
    record.write({0}, secondsFromNow(-50));
    CoutCapture capture;
    // A queue of 16 has room for the initial update and the eight writes that follow even if the
    // checker lags behind. A smaller queue could overrun, which would change the counts and the
    // "overrun {}" text.
    LongArrayMonitorPtr client = LongArrayMonitor::create("local", testName(), 16, 0.0);
    ASSERT_TRUE(client);
    client->start();

    // Far enough ahead that the first write is more than a second past the checker's start,
    // however slowly the test runs. Its nanoseconds are 0, so the later stamps can be written as
    // offsets from `s`.
    const TimeStamp base = secondsFromNow(100);
    const int64 s = base.getSecondsPastEpoch();
    auto filled = [](int64 v) { return std::vector<int64>(8, v); };
    record.write(filled(1), base);                     // the first period ends: report
    record.write(filled(2), TimeStamp(s, 250000000));  // counted
    record.write({}, TimeStamp(s + 5, 0));             // "size = 0": not counted, no report
    std::vector<int64> uneven = filled(3);
    // Makes first and last differ, which gives "error first=3 last=4".
    uneven.back() = 4;
    record.write(uneven, TimeStamp(s, 500000000));     // error line, still counted
    record.write(filled(5), TimeStamp(s, 750000000));  // counted
    record.write(filled(6), TimeStamp(s + 1, 0));      // exactly one second: report of 4
    record.write(filled(7), TimeStamp(s + 1, 500000000));
    record.write(filled(8), TimeStamp(s + 2, 250000000));  // 1.25 s: report of 2
    // The third report belongs to the last write, so when it appears the earlier lines are there
    // too. The second covers four arrays of 8 over 1 s, 32 / 1 = 32; the third covers two over
    // 1.25 s, 16 / 1.25 = 12.8.
    ASSERT_TRUE(capture.waitForCount(kReport, 3));

    // The offsets are asked of the record, not written as numbers, since they depend on the layout
    // of the structure. The set prints in ascending order, so this relies on `value` coming before
    // `timeStamp`.
    const std::string changed = "{" + std::to_string(record.offsetOf("value")) + ", " +
                                std::to_string(record.offsetOf("timeStamp")) + "}";
    std::vector<std::string> lines = withoutStateChanges(capture.lines());
    // Three reports, the "size = 0" line and the error line. It is an ASSERT because the checks
    // below index into the vector.
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ(0u, lines[0].find(kReport));
    // Only part of the first report is compared: its period runs from the checker's start to
    // `base`, so its length, and with it the rate, depends on the clock.
    EXPECT_NE(std::string::npos, lines[0].find(" first 1 last 1 changed "));
    EXPECT_EQ("size = 0", lines[1]);
    EXPECT_EQ("error first=3 last=4", lines[2]);
    EXPECT_EQ(" monitors/sec 4 first 6 last 6 changed " + changed + " overrun {} Elements/sec 32",
              lines[3]);
    EXPECT_EQ(" monitors/sec 2 first 8 last 8 changed " + changed + " overrun {} Elements/sec 12.8",
              lines[4]);
    client->destroy();
}

// Repeats the structure check with real records, where the record's own client and listener counts
// can show whether the server side was released as well.
TEST(LongArrayMonitorLocal, RecordStructures) {
    auto standard = lumet::getStandardField();
    struct Case {
        const char* what;
        StructureConstPtr structure;
        bool accepted;
        const char* line;  // the one line printed for a refused structure
    };
    const Case cases[] = {
        {"standard long array", standardLongArray(), true, nullptr},
        {"no timeStamp",
         lumet::FieldBuilder()
             .addArray("value", lumet::pvLong)
             .add("alarm", standard->alarm())
             .createStructure(),
         false, "longArrayMonitor message monitorConnect: illegal structure"},
        {"value missing",
         lumet::FieldBuilder()
             .add("timeStamp", standard->timeStamp())
             .add("alarm", standard->alarm())
             .createStructure(),
         false, "longArrayMonitor message monitorConnect: illegal structure"},
        {"value a scalar", standard->scalar(lumet::pvLong, "timeStamp,alarm"), false,
         "longArrayMonitor message monitorConnect: illegal structure"},
        {"value an array of doubles", standard->scalarArray(lumet::pvDouble, "timeStamp,alarm"),
         false, "longArrayMonitor message monitorConnect: illegal structure"},
    };
    const std::size_t threadsBefore = threadCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the client, so it is destroyed after it. It also goes away at the end of
        // each pass, which lets the next case create a record under the same name.
        TestRecord record(testName(), c.structure);
        CoutCapture capture;
        LongArrayMonitorPtr client = LongArrayMonitor::create("local", testName(), 2, 0.0);
        // Taken before destroy(), so the comparison covers only what connecting printed.
        std::vector<std::string> lines = withoutStateChanges(capture.lines());
        if (c.accepted) {
            ASSERT_TRUE(client);
            EXPECT_TRUE(lines.empty());
            client->destroy();
        } else {
            EXPECT_FALSE(client);
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ(c.line, lines[0]);
        }
        EXPECT_EQ(0u, record.get()->getNumberClients());
        EXPECT_EQ(0u, record.get()->getNumberListeners());
        EXPECT_EQ(threadsBefore, threadCount());
    }
}

// Covers failure at three stages: finding the provider, connecting the channel, and creating the
// monitor on a record that does exist.
TEST(LongArrayMonitorLocal, FailedCreatePrintsWhyAndLeavesNoThread) {
    TestRecord record(testName(), standardLongArray());
    struct Case {
        const char* provider;
        std::string channel;
        int queueSize;
        // Set only where the client words the whole line. In the other cases the reason comes from
        // the provider, so the test does not depend on its exact text.
        const char* exactLine;  // else: one message line
    };
    const Case cases[] = {
        {"nosuch", testName(), 2, "provider nosuch not found"},
        {"local", "noSuchRecordForTheMonitor", 2, nullptr},
        {"local", testName(), 0, nullptr},
        {"local", testName(), -1, nullptr},
    };
    const std::size_t threadsBefore = threadCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + c.channel + " " + std::to_string(c.queueSize));
        CoutCapture capture;
        EXPECT_FALSE(LongArrayMonitor::create(c.provider, c.channel, c.queueSize, 0.0));
        std::vector<std::string> lines = withoutStateChanges(capture.lines());
        ASSERT_EQ(1u, lines.size());
        if (c.exactLine) {
            EXPECT_EQ(c.exactLine, lines[0]);
        } else {
            EXPECT_EQ(0u, lines[0].find(kMessage)) << lines[0];
            // A line longer than the prefix shows that a reason was printed with it.
            EXPECT_GT(lines[0].size(), std::string(kMessage).size());
        }
        // The refused queue size reaches the server as it was given, sign included.
        if (c.queueSize < 1) {
            EXPECT_NE(std::string::npos, lines[0].find(std::to_string(c.queueSize))) << lines[0];
        }
        EXPECT_EQ(threadsBefore, threadCount());
    }
    // The two queue size cases reach an existing record before they fail, so the record would
    // still count a client or a listener if create() left one behind.
    EXPECT_EQ(0u, record.get()->getNumberClients());
    EXPECT_EQ(0u, record.get()->getNumberListeners());
}

TEST(LongArrayMonitorLocal, DestroyBeforeAnyUpdateAndTwice) {
    TestRecord record(testName(), standardLongArray());
    const std::size_t threadsBefore = threadCount();
    // Covers a monitor that was created but not started, and one that was started without anything
    // being written to the record.
    for (bool started : {false, true}) {
        SCOPED_TRACE(started);
        CoutCapture capture;
        LongArrayMonitorPtr client = LongArrayMonitor::create("local", testName(), 2, 0.0);
        ASSERT_TRUE(client);
        // The thread exists as soon as create() returns, before start(), so destroy() has to end
        // it in both passes.
        EXPECT_EQ(threadsBefore + 1, threadCount());  // the checker
        std::weak_ptr<LongArrayMonitor> watch = client;
        if (started) client->start();
        client->destroy();
        // The second call must have no effect: the thread has already been joined and the
        // connection released.
        client->destroy();
        EXPECT_EQ(threadsBefore, threadCount());
        client.reset();
        EXPECT_TRUE(watch.expired());
        EXPECT_EQ(0u, capture.countStartingWith(kReport));
    }
}

TEST(LongArrayMonitorLocal, DestroyWhileUpdatesStream) {
    TestRecord record(testName(), standardLongArray());
    const std::size_t threadsBefore = threadCount();
    CoutCapture capture;
    LongArrayMonitorPtr client = LongArrayMonitor::create("local", testName(), 2, 0.0);
    ASSERT_TRUE(client);
    std::weak_ptr<LongArrayMonitor> watch = client;
    client->start();

    // Atomic because the test thread sets it while the writer reads it in its loop condition.
    std::atomic<bool> stopWriting{false};
    std::thread writer([&] {
        const int64 s = secondsFromNow(100).getSecondsPastEpoch();
        // Four writes make one second of record time: k = 5 is stamped s + 1 and 250000000 ns.
        // Record time therefore advances as fast as the writer runs, and reports come quickly. All
        // 64 values equal k, so an array whose first and last differ would be a mix of two writes.
        for (int64 k = 0; !stopWriting; ++k)
            record.write(std::vector<int64>(64, k),
                         TimeStamp(s + k / 4, static_cast<int32_t>(k % 4) * 250000000));
    });
    // Kept in a variable and checked after the join. An ASSERT here would leave the test with the
    // writer still joinable, and the destructor of std::thread would then end the whole program.
    const bool reported = capture.waitForCount(kReport, 3);
    client->destroy();  // the monitor still started, the writer still writing
    stopWriting = true;
    // The writer uses `record` and `stopWriting` by reference, so it must finish before either
    // goes out of scope. It also has to be gone before threads are counted.
    writer.join();

    EXPECT_TRUE(reported);
    EXPECT_EQ(0u, capture.countStartingWith("error first="));  // whole arrays, never torn
    // Joined threads can stay listed in /proc for a moment after the join on a loaded machine;
    // one destroy failed to join stays for good.
    EXPECT_TRUE(waitUntil([&] { return threadCount() == threadsBefore; }));
    client.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace quarn::sorvend
