// The put client against a scriptable provider: the report line, connection failures and
// their tear-down, the exact values of every put under each pair of re-creation intervals
// with callbacks racing the creating calls, the ways the loop ends, and destroy.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "coutCapture.h"
#include "failureLineCheck.h"
#include "fakeProvider.h"
#include "longArrayPutDetail.h"
#include "quarn/sorvendExample/longArrayPut.h"

namespace {

using quarn::lumet::int64;
using quarn::sorvend::LongArrayPut;
using quarn::sorvend::LongArrayPutPtr;
using quarn::test::CoutCapture;
using quarn::test::InstalledProvider;
using quarn::test::Script;
using quarn::test::threadCount;
using quarn::test::waitUntil;

const std::string channelCreateSuccess = "createChannel success";
const std::string channelPutCreateSuccess = "createChannelPut success";
const std::string illegalLine = "longArrayPut message channelPutConnect: illegal structure";

// Everything the client built is gone: each channel destroyed by the client, each put by the
// client or with its channel, and nothing handed over still alive.
void expectTornDown(const InstalledProvider& fake) {
    fake->drain();
    EXPECT_EQ(fake->count("destroyChannel"), fake->count("createChannel"));
    EXPECT_TRUE(fake->allDestroyed());
    EXPECT_TRUE(fake->allReleased());
}

// One rate report line, "put numChannelPut N time D <unit> F", read back.
struct Report {
    bool valid = false;
    double numChannelPut = -1;
    double diff = -1;
    double rate = -1;  // elements per second, unscaled
    double elements() const { return rate * diff; }
};

Report parseReport(const std::string& line) {
    std::istringstream in(line);
    std::string put, numLabel, timeLabel, unit;
    Report report;
    double figure = -1;
    in >> put >> numLabel >> report.numChannelPut >> timeLabel >> report.diff >> unit >> figure;
    const std::map<std::string, double> scales = {{"Elements/sec", 1.0},
                                                  {"kiloElements/sec", 1e3},
                                                  {"megaElements/sec", 1e6},
                                                  {"gigaElements/sec", 1e9}};
    report.valid = in && in.peek() == std::istringstream::traits_type::eof() && put == "put" &&
                   numLabel == "numChannelPut" && timeLabel == "time" && scales.count(unit) == 1;
    if (report.valid) report.rate = figure * scales.at(unit);
    return report;
}

// The values the loop writes, put after put, for a pair of re-creation intervals.
std::vector<int64> expectedValues(int iterBetweenCreateChannel, int iterBetweenCreateChannelPut,
                                  std::size_t count) {
    std::vector<int64> values;
    int64 numChannelPut = 0;
    int64 numChannelCreate = 0;
    while (values.size() < count) {
        values.push_back(numChannelPut);
        ++numChannelCreate;
        bool createPut = false;
        if (iterBetweenCreateChannel != 0 && numChannelCreate >= iterBetweenCreateChannel) {
            numChannelCreate = 0;
            createPut = true;
        }
        ++numChannelPut;
        if (createPut ||
            (iterBetweenCreateChannelPut != 0 && numChannelPut >= iterBetweenCreateChannelPut))
            numChannelPut = 0;
    }
    return values;
}

TEST(LongArrayPutReport, LineForEachRateUnit) {
    struct Case {
        int64 numChannelPut;
        std::size_t nElements;
        double diff;
        const char* line;
    };
    const Case cases[] = {
        {0, 10000, 1.0, "put numChannelPut 0 time 1 Elements/sec 10000"},  // 1e4 itself stays plain
        {5, 20000, 1.0, "put numChannelPut 5 time 1 kiloElements/sec 20"},
        {17, 0, 1.25, "put numChannelPut 17 time 1.25 Elements/sec 0"},  // empty arrays
        {4, 1000000, 3.0, "put numChannelPut 4 time 3 kiloElements/sec 333.333"},
        {3, 10000000, 1.0, "put numChannelPut 3 time 1 kiloElements/sec 10000"},  // 1e7 stays kilo
        {3, 5000000000, 1.0, "put numChannelPut 3 time 1 megaElements/sec 5000"},
        {9, 30000000000, 2.0, "put numChannelPut 9 time 2 gigaElements/sec 15"},
        {3000000000, 1500, 1.5, "put numChannelPut 3000000000 time 1.5 Elements/sec 1000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quarn::sorvend::detail::longArrayPutReport(c.numChannelPut, c.diff, c.nElements),
                  c.line);
}

TEST(LongArrayPutCreate, FailureLeavesNothingBehind) {
    struct Case {
        const char* label;
        Script script;
        std::string line;  // "" for the provider-not-found line of an unregistered name
    };
    const auto standard = quarn::lumet::getStandardField();
    const Case cases[] = {
        {"provider not registered", Script(), ""},
        {"channel refused", Script().fail("createChannel", 1, "fake: channel refused"),
         "longArrayPut message fake: channel refused"},
        {"put refused", Script().fail("createChannelPut", 1, "fake: put refused"),
         "longArrayPut message fake: put refused"},
        {"value of doubles",
         Script().offer("createChannelPut", 1,
                        standard->scalarArray(quarn::lumet::pvDouble, "alarm")),
         illegalLine},
        {"no value",
         Script().offer(
             "createChannelPut", 1,
             quarn::lumet::FieldBuilder().add("count", quarn::lumet::pvInt).createStructure()),
         illegalLine},
        {"scalar value",
         Script().offer("createChannelPut", 1, standard->scalar(quarn::lumet::pvLong, "timeStamp")),
         illegalLine},
    };
    for (const Case& c : cases) {
        for (bool async : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (async ? ", async" : ", sync"));
            Script script = c.script;
            script.answerFromOwnThread = async;
            InstalledProvider fake(script);
            const std::string providerName = c.line.empty() ? "noSuch" + fake.name() : fake.name();
            CoutCapture capture;
            LongArrayPutPtr client = LongArrayPut::create(providerName, "target", 4, 0, 0, 0.0);
            EXPECT_FALSE(client);
            const std::string expected =
                c.line.empty() ? "provider " + providerName + " not found" : c.line;
            EXPECT_EQ(capture.lines(), std::vector<std::string>{expected});
            EXPECT_EQ(fake->count("put"), 0u);
            expectTornDown(fake);
        }
    }
}

// Every put, in order, carries the model's value in arraySize equal elements with only the
// value field marked; the success lines come in the order the intervals call for. Callbacks
// arrive from the provider's own thread, racing the calls that caused them.
TEST(LongArrayPutLoop, ValuesAndLinesFollowIntervals) {
    struct Case {
        int iterBetweenCreateChannel;
        int iterBetweenCreateChannelPut;
    };
    const Case cases[] = {{0, 0}, {0, 3}, {2, 0}, {2, 3}, {3, 2}, {-1, 0}, {0, -1}};
    const std::size_t arraySize = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.iterBetweenCreateChannel) + "," +
                     std::to_string(c.iterBetweenCreateChannelPut));
        Script script;
        script.answerFromOwnThread = true;
        InstalledProvider fake(script);
        CoutCapture capture;
        LongArrayPutPtr client =
            LongArrayPut::create(fake.name(), "target", arraySize, c.iterBetweenCreateChannel,
                                 c.iterBetweenCreateChannelPut, 0.0);
        ASSERT_TRUE(client);
        ASSERT_TRUE(waitUntil([&] { return fake->count("put") >= 12; }));
        client->destroy();
        expectTornDown(fake);

        const auto puts = fake->puts();
        const auto expected =
            expectedValues(c.iterBetweenCreateChannel, c.iterBetweenCreateChannelPut, puts.size());
        for (std::size_t i = 0; i < puts.size(); ++i) {
            SCOPED_TRACE("put " + std::to_string(i));
            EXPECT_EQ(puts[i].size, arraySize);
            EXPECT_TRUE(puts[i].allEqual);
            EXPECT_TRUE(puts[i].onlyValueMarked);
            EXPECT_EQ(puts[i].first, expected[i]);
        }
        // Each channel re-creation is followed at once by a put re-creation.
        std::vector<std::string> successLines;
        for (const auto& line : capture.lines())
            if (line == channelCreateSuccess || line == channelPutCreateSuccess)
                successLines.push_back(line);
        const bool channelCycles = c.iterBetweenCreateChannel != 0;
        for (std::size_t i = 0; i < successLines.size(); ++i) {
            if (!channelCycles) {
                EXPECT_EQ(successLines[i], channelPutCreateSuccess);
            } else if (c.iterBetweenCreateChannelPut == 0) {
                EXPECT_EQ(successLines[i],
                          i % 2 == 0 ? channelCreateSuccess : channelPutCreateSuccess);
            } else if (successLines[i] == channelCreateSuccess) {
                EXPECT_TRUE(i + 1 == successLines.size() ||
                            successLines[i + 1] == channelPutCreateSuccess);
            }
        }
        const bool recreates = channelCycles || c.iterBetweenCreateChannelPut != 0;
        EXPECT_EQ(successLines.empty(), !recreates);
        EXPECT_EQ(fake->count("createChannel") > 1, channelCycles);
    }
}

// The loop counts elements (not bytes): the first report covers numChannelPut + 1 puts of
// arraySize elements since the loop began.
TEST(LongArrayPutLoop, ReportCountsElements) {
    InstalledProvider fake;
    CoutCapture capture;
    const std::size_t arraySize = 3;
    LongArrayPutPtr client = LongArrayPut::create(fake.name(), "target", arraySize, 0, 0, 0.0);
    ASSERT_TRUE(client);
    ASSERT_TRUE(capture.waitForCount("put numChannelPut ", 1, std::chrono::seconds(10)));
    client->destroy();
    expectTornDown(fake);

    const std::string line = capture.linesStartingWith("put numChannelPut ").front();
    const Report report = parseReport(line);
    ASSERT_TRUE(report.valid) << line;
    EXPECT_GE(report.diff, 1.0);
    EXPECT_NEAR(report.elements() / (arraySize * (report.numChannelPut + 1)), 1.0, 1e-4) << line;
}

// A put that completes with a bad status moved nothing: it is not counted, its elements are
// not reported, and it is told in a message line, at most one a second, that says how many
// failed. The next put carries the same value again.
TEST(LongArrayPutLoop, FailedPutsAreToldNotCounted) {
    Script script;
    const std::size_t goodPuts = 3;
    InstalledProvider fake(script.fail("put", goodPuts + 1, "link down"));
    CoutCapture capture;
    const std::size_t arraySize = 4;
    const auto started = std::chrono::steady_clock::now();
    LongArrayPutPtr client = LongArrayPut::create(fake.name(), "target", arraySize, 0, 0, 0.0);
    ASSERT_TRUE(client);
    ASSERT_TRUE(capture.waitForCount("put numChannelPut ", 2, std::chrono::seconds(10)));
    client->destroy();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    expectTornDown(fake);

    double reportedElements = 0;
    for (const std::string& line : capture.linesStartingWith("put numChannelPut ")) {
        const Report report = parseReport(line);
        ASSERT_TRUE(report.valid) << line;
        EXPECT_EQ(report.numChannelPut, static_cast<double>(goodPuts)) << line;
        reportedElements += report.elements();
    }
    EXPECT_NEAR(reportedElements, static_cast<double>(goodPuts * arraySize), 1e-3);

    const auto puts = fake->puts();
    ASSERT_GT(puts.size(), goodPuts);
    for (std::size_t i = 0; i < puts.size(); ++i)
        EXPECT_EQ(puts[i].first, static_cast<int64>(std::min(i, goodPuts))) << "put " << i;

    const std::size_t told =
        quarn::test::checkFailureLines(capture.linesStartingWith("longArrayPut message "),
                                       "longArrayPut message ", "put", "link down", elapsed);
    EXPECT_LE(told, puts.size() - goodPuts);
}

// However the loop stands when destroy comes (blocked in a put, asleep in a delay, or already
// ended by a failed re-creation), destroy returns, a second call does nothing, and the worker
// and everything it built are gone.
TEST(LongArrayPutDestroy, FromEveryState) {
    struct Case {
        const char* label;
        Script script;
        int iterBetweenCreateChannel;
        int iterBetweenCreateChannelPut;
        double delayTime;
        std::vector<std::string> lines;  // must all be printed before destroy (fake name: %)
        // The first put is held: none completes, or the provider goes away before it completes.
        enum { completed, outstanding, providerGone } firstPut;
    };
    const Case cases[] = {
        {"put outstanding", Script().hold("put", 1), 0, 0, 0.0, {}, Case::outstanding},
        {"in a delay", Script(), 0, 0, 0.3, {}, Case::completed},
        {"channel re-creation failed",
         Script().fail("createChannel", 2, "fake: channel refused"),
         1,
         0,
         0.0,
         {"longArrayPut message fake: channel refused",
          "longArrayPut message fake: channel refused"},
         Case::completed},
        {"put re-creation illegal",
         Script().offer("createChannelPut", 2,
                        quarn::lumet::getStandardField()->scalarArray(quarn::lumet::pvDouble, "")),
         0,
         1,
         0.0,
         {illegalLine, illegalLine},
         Case::completed},
        {"provider vanished",
         Script().hold("put", 1),
         1,
         0,
         0.0,
         {"provider % not found"},
         Case::providerGone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        InstalledProvider fake(c.script);
        std::vector<std::string> expected;
        for (std::string line : c.lines) {
            const auto at = line.find('%');
            if (at != std::string::npos) line.replace(at, 1, fake.name());
            expected.push_back(line);
        }
        CoutCapture capture;
        LongArrayPutPtr client =
            LongArrayPut::create(fake.name(), "target", 2, c.iterBetweenCreateChannel,
                                 c.iterBetweenCreateChannelPut, c.delayTime);
        ASSERT_TRUE(client);
        ASSERT_TRUE(waitUntil([&] { return fake->count("put") >= 1; }));
        if (c.firstPut == Case::providerGone) {
            fake.uninstall();
            ASSERT_TRUE(fake->answerHeld("put"));
        }
        if (!expected.empty()) {
            ASSERT_TRUE(capture.waitFor([&](const std::vector<std::string>& all) {
                std::vector<std::string> found;
                for (const auto& line : all)
                    if (line.rfind("longArrayPut message ", 0) == 0 ||
                        line.rfind("provider ", 0) == 0)
                        found.push_back(line);
                return found == expected;
            }));
        }
        const std::size_t putsBefore = fake->count("put");
        client->destroy();
        client->destroy();
        client.reset();
        // A put that never completes is not waited for; a loop that ended puts no more.
        if (c.firstPut == Case::outstanding || !expected.empty()) {
            EXPECT_EQ(fake->count("put"), putsBefore);
        }
        expectTornDown(fake);
    }
}

// An array too large to build ends the loop by an exception, which its thread catches; destroy
// must still return and tear everything down.
TEST(LongArrayPutDestroy, ReturnsAfterAnExceptionEndedTheLoop) {
    InstalledProvider fake;
    const std::size_t threadsBefore = threadCount();
    LongArrayPutPtr client = LongArrayPut::create(fake.name(), "target", SIZE_MAX, 0, 0, 0.0);
    ASSERT_TRUE(client);
    ASSERT_TRUE(waitUntil([&] { return threadCount() == threadsBefore; }));  // the loop is gone
    client->destroy();
    EXPECT_EQ(fake->count("put"), 0u);
    expectTornDown(fake);
}

// Connection-state changes print one line each, whatever the state; every requester the client
// hands over calls itself "longArrayPut".
TEST(LongArrayPutConnection, StateChangeLinesAndRequesterName) {
    Script script;
    script.statesAfterConnect = {quarn::tessil::Channel::CONNECTED,
                                 quarn::tessil::Channel::DISCONNECTED};
    InstalledProvider fake(script.hold("put", 1));
    CoutCapture capture;
    LongArrayPutPtr client = LongArrayPut::create(fake.name(), "target", 1, 0, 0, 0.0);
    ASSERT_TRUE(client);
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>(2, "longArrayPut message channelStateChange"));
    EXPECT_EQ(fake->requesterNames(), std::vector<std::string>(2, "longArrayPut"));
    client->destroy();
    expectTornDown(fake);
}

}  // namespace
