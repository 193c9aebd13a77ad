// Tests of the get client: the report line, the check of a delivered array, the connection and
// its failures, the re-creation cycle, tear-down in every waiting state (against a scripted
// provider whose calls can be counted exactly), and the main path on the "local" provider.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "coutCapture.h"
#include "failureLineCheck.h"
#include "fakeProvider.h"
#include "longArrayGetDetail.h"
#include "quarn/lumet/lumet.h"
#include "quarn/sorvendExample/longArrayGet.h"
#include "quarn/tessil/channel.h"
#include "testRecord.h"

namespace quarn::sorvend {
namespace {

using namespace quarn::lumet;
using quarn::test::CoutCapture;
using quarn::test::fillValue;
using quarn::test::InstalledProvider;
using quarn::test::Script;
using quarn::test::waitUntil;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

const std::string messagePrefix = "longArrayGet message ";
const std::string channelRefused = "fake channel refused";
const std::string channelGetRefused = "fake channel get refused";

// "get", a blank, an optional unit prefix, "Elements/sec", a blank and a number that is all of
// the rest of the line.
bool isReportLine(const std::string& line) {
    for (const char* prefix : {"", "kilo", "mega", "giga"}) {
        const std::string head = std::string("get ") + prefix + "Elements/sec ";
        if (line.compare(0, head.size(), head) != 0 || line.size() == head.size()) continue;
        const char* number = line.c_str() + head.size();
        char* end = nullptr;
        std::strtod(number, &end);
        return *end == '\0';
    }
    return false;
}

Lines successLines(const CoutCapture& capture) {
    Lines out;
    for (const auto& line : capture.lines())
        if (line == "createChannel success" || line == "createChannelGet success")
            out.push_back(line);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Pure pieces.

TEST(LongArrayGetReport, LineForElementsAndSeconds) {
    struct Case {
        std::size_t elements;
        double seconds;
        const char* line;
    };
    const Case cases[] = {
        {0, 1.5, "get Elements/sec 0"},
        {10000, 1.0, "get Elements/sec 10000"},            // exactly 1e4: still plain
        {20002, 2.0, "get kiloElements/sec 10.001"},       // just above 1e4
        {1234567, 1.0, "get kiloElements/sec 1234.57"},    // six significant digits
        {10000000, 1.0, "get kiloElements/sec 10000"},     // exactly 1e7: still kilo
        {50000000, 2.0, "get megaElements/sec 25"},        // 2.5e7
        {10000000000, 1.0, "get megaElements/sec 10000"},  // exactly 1e10: still mega
        {30000000000, 2.0, "get gigaElements/sec 15"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detail::makeGetReportLine(c.elements, c.seconds), c.line)
            << c.elements << " elements in " << c.seconds << " s";
}

TEST(LongArrayGetCheck, CountsOnlyMarkedLongArraysAndReportsDifferingEnds) {
    struct Case {
        const char* name;
        std::vector<int64> values;
        bool markValue;
        std::size_t expected;
        const char* errorLine;  // nullptr: none
    };
    const Case cases[] = {
        {"equal ends", {7, 7, 7}, true, 3, nullptr},
        {"single element", {4}, true, 1, nullptr},
        {"differing ends", {1, 9, 2}, true, 3, "error first=1 last=2"},
        {"negative ends", {-3, 0, 4}, true, 3, "error first=-3 last=4"},
        {"empty array", {}, true, 0, nullptr},
        {"value not marked", {1, 2}, false, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoutCapture capture;
        PVStructurePtr pv = getStandardPVField()->scalarArray(pvLong, "timeStamp,alarm");
        auto bits = std::make_shared<BitSet>();
        fillValue(c.values, c.markValue)(*pv, *bits);
        const BitSet delivered = *bits;
        EXPECT_EQ(detail::countCheckedElements(pv, bits), c.expected);
        // A counted get clears the bit set; an uncounted one leaves it as delivered.
        if (c.markValue)
            EXPECT_TRUE(bits->isEmpty()) << *bits;
        else
            EXPECT_EQ(*bits, delivered) << *bits;
        EXPECT_EQ(capture.lines(), c.errorLine ? Lines{c.errorLine} : Lines{});
    }
}

TEST(LongArrayGetCheck, MissingDataOrAnotherValueTypeCountsNothing) {
    CoutCapture capture;
    PVStructurePtr pv = getStandardPVField()->scalarArray(pvLong, "timeStamp,alarm");
    auto bits = std::make_shared<BitSet>();
    fillValue({1, 2}, true)(*pv, *bits);
    EXPECT_EQ(detail::countCheckedElements(nullptr, bits), 0u);
    EXPECT_EQ(detail::countCheckedElements(pv, nullptr), 0u);
    EXPECT_EQ(detail::countCheckedElements(nullptr, nullptr), 0u);

    PVStructurePtr doubles = getStandardPVField()->scalarArray(pvDouble, "timeStamp");
    auto allBits = std::make_shared<BitSet>();
    for (std::size_t i = 0; i < doubles->getNumberFields(); ++i) allBits->set(i);
    EXPECT_EQ(detail::countCheckedElements(doubles, allBits), 0u);
    EXPECT_EQ(allBits->cardinality(), doubles->getNumberFields());
    EXPECT_TRUE(capture.lines().empty());
}

// ---------------------------------------------------------------------------------------------
// Against the scripted provider.

class LongArrayGetFake : public ::testing::Test {
protected:
    static LongArrayGetPtr create(const InstalledProvider& fake, int iterChannel,
                                  int iterChannelGet, double delay) {
        return LongArrayGet::create(fake.name(), "anyChannel", iterChannel, iterChannelGet, delay);
    }

    CoutCapture capture;
};

TEST_F(LongArrayGetFake, FailedConnectionReturnsEmptyAndTearsDownWhatItBuilt) {
    auto offering = [](StructureConstPtr s) {
        Script script;
        script.structure = std::move(s);
        return script;
    };
    const std::string illegal = messagePrefix + "channelGetConnect: illegal structure";
    const Lines channelOnly = {"createChannel", "destroyChannel"};
    const Lines both = {"createChannel", "createChannelGet", "destroyChannelGet", "destroyChannel"};
    auto standard = getStandardField();
    struct Case {
        const char* name;
        Script script;
        std::string line;
        Lines calls;
    };
    const Case cases[] = {
        {"channel refused", Script().fail("createChannel", 1, channelRefused),
         messagePrefix + channelRefused, channelOnly},
        {"channel get refused", Script().fail("createChannelGet", 1, channelGetRefused),
         messagePrefix + channelGetRefused, both},
        {"double array", offering(standard->scalarArray(pvDouble, "timeStamp,alarm")), illegal,
         both},
        {"int array", offering(standard->scalarArray(pvInt, "timeStamp,alarm")), illegal, both},
        {"scalar value", offering(standard->scalar(pvLong, "timeStamp,alarm")), illegal, both},
        {"no timeStamp", offering(standard->scalarArray(pvLong, "alarm")), illegal, both},
        {"no value",
         offering(FieldBuilder().add("timeStamp", standard->timeStamp()).createStructure()),
         illegal, both},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        InstalledProvider fake(c.script);
        EXPECT_EQ(create(fake, 0, 0, 0.0), nullptr);
        EXPECT_EQ(capture.lines(), Lines{c.line});
        EXPECT_EQ(fake->log(), c.calls);   // no get: no loop was started
        EXPECT_TRUE(fake->allReleased());  // requesters destroyed, worker freed
    }
}

TEST_F(LongArrayGetFake, UnknownProviderIsReported) {
    EXPECT_EQ(LongArrayGet::create("h5NoSuchProvider", "x", 0, 0, 0.0), nullptr);
    EXPECT_EQ(capture.lines(), Lines{"provider h5NoSuchProvider not found"});
}

TEST_F(LongArrayGetFake, StructureWithoutAlarmIsAccepted) {
    Script script;
    script.structure = getStandardField()->scalarArray(pvLong, "timeStamp");
    InstalledProvider fake(script.hold("get", 1));
    LongArrayGetPtr client = create(fake, 0, 0, 0.0);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(waitUntil([&] { return fake->count("get") == 1; }));
    client->destroy();
    EXPECT_EQ(capture.countStartingWith(messagePrefix), 0u);
}

// Each pattern character is one iteration: '.' nothing re-created, 'g' the channel get, 'c' the
// channel and then the channel get. The provider answers exactly that many gets and holds the
// next one, so the calls it saw must match the pattern exactly.
TEST_F(LongArrayGetFake, RecreationFollowsTheIterationCounts) {
    struct Case {
        int iterChannel;
        int iterChannelGet;
        std::string pattern;
    };
    const Case cases[] = {
        {0, 0, "....."}, {1, 0, "ccccc"}, {0, 3, "..g..g."}, {2, 0, ".c.c.c"},
        {-1, 0, "cccc"}, {0, -2, "gggg"}, {3, 2, ".gc.gc."}, {2, 3, ".c.c.c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("channel " + std::to_string(c.iterChannel) + ", channel get " +
                     std::to_string(c.iterChannelGet));
        capture.clear();
        InstalledProvider fake(Script().hold("get", c.pattern.size() + 1));
        LongArrayGetPtr client = create(fake, c.iterChannel, c.iterChannelGet, 0.0);
        ASSERT_NE(client, nullptr);
        ASSERT_TRUE(waitUntil([&] { return fake->count("get") == c.pattern.size() + 1; }));
        client->destroy();

        Lines calls = {"createChannel", "createChannelGet"};
        Lines lines;
        for (char step : c.pattern) {
            calls.push_back("get");
            if (step == 'c') {
                calls.insert(calls.end(), {"destroyChannel", "createChannel"});
                lines.push_back("createChannel success");
            }
            if (step != '.') {
                calls.insert(calls.end(), {"destroyChannelGet", "createChannelGet"});
                lines.push_back("createChannelGet success");
            }
        }
        calls.insert(calls.end(), {"get", "destroyChannel"});  // held get, then destroy
        EXPECT_EQ(fake->log(), calls);
        EXPECT_EQ(successLines(capture), lines);
        EXPECT_EQ(capture.countStartingWith("error"), 0u);
        EXPECT_TRUE(fake->allReleased());
    }
}

TEST_F(LongArrayGetFake, UnmarkedValueCountsNothing) {
    Script script;
    script.fill = fillValue({3, 3, 3}, false);
    InstalledProvider fake(script);
    LongArrayGetPtr client = create(fake, 0, 0, 0.01);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(capture.waitForCount("get ", 1));
    client->destroy();
    EXPECT_EQ(capture.linesStartingWith("get ").front(), "get Elements/sec 0");
}

// A get that completes with a bad status counts nothing and is told in a message line, at
// most one a second, that says how many failed; the reports go on with a rate of 0.
TEST_F(LongArrayGetFake, FailedGetsAreToldAtMostOnceASecond) {
    Script script;
    InstalledProvider fake(script.fail("get", 3, "link down"));
    const auto started = Clock::now();
    LongArrayGetPtr client = create(fake, 0, 0, 0.0);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(capture.waitForCount("get ", 3, std::chrono::seconds(10)));
    client->destroy();
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();

    const Lines reports = capture.linesStartingWith("get ");
    EXPECT_EQ(reports.back(), "get Elements/sec 0");
    const std::size_t told = test::checkFailureLines(capture.linesStartingWith(messagePrefix),
                                                     messagePrefix, "get", "link down", elapsed);
    EXPECT_LE(told, fake->count("get") - 2);
}

TEST_F(LongArrayGetFake, DifferingEndsPrintOneLinePerGetAndAreCounted) {
    std::vector<int64> values(1000, 7);
    values.front() = 1;
    values.back() = 2;
    Script script;
    script.fill = fillValue(values, true);
    InstalledProvider fake(script.hold("get", 6));
    // Five iterations 0.3 s apart span more than one second, so one report falls among them.
    LongArrayGetPtr client = create(fake, 0, 0, 0.3);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(waitUntil([&] { return fake->count("get") == 6; }));
    client->destroy();
    EXPECT_EQ(capture.count("error first=1 last=2"), 5u);
    const Lines reports = capture.linesStartingWith("get ");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(isReportLine(reports[0])) << reports[0];
    EXPECT_NE(reports[0], "get Elements/sec 0");
}

TEST_F(LongArrayGetFake, DestroyWhileWaitingForGetAndLateCallbacks) {
    InstalledProvider fake(Script().hold("get", 3));
    LongArrayGetPtr client = create(fake, 0, 0, 0.0);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(waitUntil([&] { return fake->count("get") == 3; }));
    auto channelRequester = fake->lastRequester<tessil::ChannelRequester>("createChannel");
    auto getRequester = fake->lastRequester<tessil::ChannelGetRequester>("createChannelGet");
    ASSERT_TRUE(channelRequester && getRequester);
    EXPECT_EQ(channelRequester->getRequesterName(), "longArrayGet");
    EXPECT_EQ(getRequester->getRequesterName(), "longArrayGet");

    // While connected a state change prints the state's name, then the worker's line.
    channelRequester->channelStateChange(nullptr, tessil::Channel::CONNECTED);
    EXPECT_EQ(capture.linesStartingWith(messagePrefix),
              (Lines{messagePrefix + "CONNECTED", messagePrefix + "channelStateChange"}));

    client->destroy();
    client->destroy();  // does nothing
    EXPECT_EQ(fake->count("get"), 3u);
    EXPECT_EQ(fake->log().back(), "destroyChannel");
    // Holding only the requesters, as a platform may: the worker is gone already.
    EXPECT_TRUE(fake->dataReleased());

    // After destroy the state line still comes, nothing reaches the (freed) worker.
    capture.clear();
    channelRequester->channelStateChange(nullptr, tessil::Channel::DISCONNECTED);
    channelRequester->channelCreated(Status(), nullptr);
    auto pv = getStandardPVField()->scalarArray(pvLong, "timeStamp,alarm");
    auto bits = std::make_shared<BitSet>();
    fillValue({1, 2}, true)(*pv, *bits);
    getRequester->channelGetConnect(Status(), nullptr, pv->getStructure());
    getRequester->getDone(Status(), nullptr, pv, bits);
    channelRequester->message("still printed", warningMessage);
    EXPECT_EQ(capture.lines(),
              (Lines{messagePrefix + "DISCONNECTED", messagePrefix + "still printed"}));

    channelRequester.reset();
    getRequester.reset();
    EXPECT_TRUE(fake->allReleased());
}

TEST_F(LongArrayGetFake, DestroyDuringTheDelayReturnsAfterIt) {
    const double delay = 0.4;
    InstalledProvider fake(Script().hold("get", 1));
    LongArrayGetPtr client = create(fake, 0, 0, delay);
    ASSERT_NE(client, nullptr);
    // Holding the first get for a second makes the loop print a report right before its delay,
    // with no look at the destroy flag in between: once the report is out, the loop sleeps.
    ASSERT_TRUE(waitUntil([&] {
        return fake->count("get") == 1 &&
               Clock::now() - fake->lastCallTime("get") >= std::chrono::milliseconds(1000);
    }));
    const Clock::time_point answered = Clock::now();
    ASSERT_TRUE(fake->answerHeld("get"));
    ASSERT_TRUE(capture.waitForCount("get ", 1));
    client->destroy();
    const std::chrono::duration<double> sinceAnswer = Clock::now() - answered;
    EXPECT_GE(sinceAnswer.count(), delay);
    EXPECT_EQ(fake->count("get"), 1u);  // the loop saw the flag before another get
    EXPECT_TRUE(fake->allReleased());
}

// The loop waits for a re-created channel or channel get that never answers.
TEST_F(LongArrayGetFake, DestroyWhileWaitingForARecreation) {
    struct Case {
        const char* name;
        int iterChannel;
        int iterChannelGet;
        const char* pendingCall;
    };
    const Case cases[] = {{"channel", 1, 0, "createChannel"},
                          {"channel get", 0, 1, "createChannelGet"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        InstalledProvider fake(Script().hold("createChannel", 2).hold("createChannelGet", 2));
        LongArrayGetPtr client = create(fake, c.iterChannel, c.iterChannelGet, 0.0);
        ASSERT_NE(client, nullptr);
        ASSERT_TRUE(waitUntil([&] { return fake->count(c.pendingCall) == 2; }));
        client->destroy();
        EXPECT_TRUE(successLines(capture).empty());
        EXPECT_EQ(fake->count("get"), 1u);
        EXPECT_TRUE(fake->allReleased());
    }
}

TEST_F(LongArrayGetFake, FailedRecreationEndsTheLoop) {
    struct Case {
        const char* name;
        Script script;
        int iterChannel;
        int iterChannelGet;
        std::string line;
    };
    const Case cases[] = {
        {"channel", Script().fail("createChannel", 2, channelRefused), 1, 0,
         messagePrefix + channelRefused},
        {"channel get", Script().fail("createChannelGet", 2, channelGetRefused), 0, 1,
         messagePrefix + channelGetRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        InstalledProvider fake(c.script);
        LongArrayGetPtr client = create(fake, c.iterChannel, c.iterChannelGet, 0.0);
        ASSERT_NE(client, nullptr);
        // Once from the callback, once from the loop as it ends.
        ASSERT_TRUE(capture.waitForCount(c.line, 2));
        client->destroy();
        EXPECT_EQ(capture.count(c.line), 2u);
        EXPECT_EQ(fake->count("get"), 1u);
        EXPECT_TRUE(successLines(capture).empty());
        EXPECT_TRUE(fake->allReleased());
    }
}

TEST_F(LongArrayGetFake, ProviderGoneAtRecreationEndsTheLoop) {
    InstalledProvider fake(Script().hold("get", 1));
    LongArrayGetPtr client = create(fake, 1, 0, 0.0);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(waitUntil([&] { return fake->count("get") == 1; }));
    fake.uninstall();
    ASSERT_TRUE(fake->answerHeld("get"));  // from this thread, as a network provider would
    const std::string line = "provider " + fake.name() + " not found";
    ASSERT_TRUE(capture.waitForCount(line, 1));
    client->destroy();
    EXPECT_TRUE(successLines(capture).empty());
    EXPECT_EQ(fake->log(), (Lines{"createChannel", "createChannelGet", "get", "destroyChannel"}));
    EXPECT_TRUE(fake->allReleased());
}

// ---------------------------------------------------------------------------------------------
// On the "local" provider, against a record of this process.

class LongArrayGetLocal : public ::testing::Test {
protected:
    // A long-array record of that name holding `values`.
    static test::TestRecord addRecord(const std::string& name, const std::vector<int64>& values) {
        test::TestRecord record(name, getStandardPVField()->scalarArray(pvLong, "timeStamp,alarm"));
        record.write(values);
        return record;
    }

    CoutCapture capture;
};

TEST_F(LongArrayGetLocal, ReportsRateWhileRecreating) {
    const test::TestRecord record = addRecord("h5GetEqual", std::vector<int64>(1000, 42));
    // Every iteration a new channel get (each first get counts the array), every 3rd a channel.
    LongArrayGetPtr client = LongArrayGet::create("local", "h5GetEqual", 3, 1, 0.0);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(capture.waitForCount("get ", 1));
    client->destroy();
    const std::string report = capture.linesStartingWith("get ").front();
    EXPECT_TRUE(isReportLine(report)) << report;
    EXPECT_NE(report, "get Elements/sec 0");
    EXPECT_GE(capture.count("createChannel success"), 1u);
    EXPECT_GT(capture.count("createChannelGet success"), capture.count("createChannel success"));
    EXPECT_EQ(capture.countStartingWith("error"), 0u);
}

TEST_F(LongArrayGetLocal, DifferingEndsAreReported) {
    const test::TestRecord record = addRecord("h5GetRamp", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    LongArrayGetPtr client = LongArrayGet::create("local", "h5GetRamp", 0, 0, 0.0);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(capture.waitForCount("error first=0 last=9", 1));
    client->destroy();
}

TEST_F(LongArrayGetLocal, UnknownChannelFailsWithTheProvidersReason) {
    EXPECT_EQ(LongArrayGet::create("local", "h5NoSuchRecord", 0, 0, 0.0), nullptr);
    // The reason comes first; tearing the failed channel down may add its state line.
    const Lines lines = capture.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind(messagePrefix, 0), 0u) << lines[0];
    EXPECT_NE(lines[0], messagePrefix + "DESTROYED");
}

}  // namespace
}  // namespace quarn::sorvend
