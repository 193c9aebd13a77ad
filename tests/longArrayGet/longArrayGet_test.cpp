// Tests of the get client: the report line, the check of a delivered array, the connection and
// its failures, the re-creation cycle, tear-down in every waiting state (against a scripted
// provider whose calls can be counted exactly), and the main path on the "local" provider.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "coutCapture.h"
#include "fakeChannelProvider.h"
#include "longArrayGet.h"
#include "quarn/lumet/lumet.h"
#include "quarn/sorvend/record.h"
#include "quarn/tessil/channel.h"

namespace quarn::sorvend {
namespace {

using namespace quarn::lumet;
using quarn::test::CoutCapture;
using quarn::test::waitUntil;
using fake::FakeOptions;
using fake::FakeProvider;
using fake::fillValue;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

// Starts the lines that the client prints for messages, errors and state changes. Lines about a
// missing provider come without it.
const std::string messagePrefix = "longArrayGet message ";

// "get", a blank, an optional unit prefix, "Elements/sec", a blank and a number that is all of
// the rest of the line.
bool isReportLine(const std::string& line) {
    // At most one prefix can match, because the text right after "get " differs for each. A line
    // that ends at the head has no number and is turned down.
    for (const char* prefix : {"", "kilo", "mega", "giga"}) {
        const std::string head = std::string("get ") + prefix + "Elements/sec ";
        if (line.compare(0, head.size(), head) != 0 || line.size() == head.size()) continue;
        const char* number = line.c_str() + head.size();
        // strtod leaves end at the first character it can't use, so "10.001" ends on the
        // terminator and passes, while "10x" stops at the x and fails. Text without a number
        // leaves end at its start, which fails too.
        char* end = nullptr;
        std::strtod(number, &end);
        return *end == '\0';
    }
    return false;
}

// Keeps the printed order and drops other lines, so tests can compare re-creations without regard
// to reports or errors that come between.
Lines successLines(const CoutCapture& capture) {
    Lines out;
    for (const auto& line : capture.lines())
        if (line == "createChannel success" || line == "createChannelGet success") out.push_back(line);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Pure pieces.

TEST(LongArrayGetReport, LineForElementsAndSeconds) {
    // The unit changes only when the rate is strictly above 1e4, 1e7 or 1e10, and the number is
    // then divided by 1e3, 1e6 or 1e9. For example, 20002 elements in 2 s are 10001 per second,
    // printed as 10.001 kilo; 3e10 in 2 s are 1.5e10, printed as 15 giga.
    struct Case {
        std::size_t elements;
        double seconds;
        const char* line;
    };
    const Case cases[] = {
        {0, 1.5, "get Elements/sec 0"},
        {10000, 1.0, "get Elements/sec 10000"},               // exactly 1e4: still plain
        {20002, 2.0, "get kiloElements/sec 10.001"},          // just above 1e4
        {1234567, 1.0, "get kiloElements/sec 1234.57"},       // six significant digits
        {10000000, 1.0, "get kiloElements/sec 10000"},        // exactly 1e7: still kilo
        {50000000, 2.0, "get megaElements/sec 25"},           // 2.5e7
        {10000000000, 1.0, "get megaElements/sec 10000"},     // exactly 1e10: still mega
        {30000000000, 2.0, "get gigaElements/sec 15"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detail::makeGetReportLine(c.elements, c.seconds), c.line)
            << c.elements << " elements in " << c.seconds << " s";
}

// Differing ends are reported but still counted: {1, 9, 2} prints a line and yields 3. An unmarked
// value yields 0 without a line, although its ends 1 and 2 differ.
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
        // Made anew for each case, so the lines compared at the end belong to this case alone.
        CoutCapture capture;
        PVStructurePtr pv = getStandardPVField()->scalarArray(pvLong, "timeStamp,alarm");
        auto bits = std::make_shared<BitSet>();
        fillValue(c.values, c.markValue)(*pv, *bits);
        // Copied before the call, which may clear the original. Even with value unmarked the copy
        // holds the timeStamp bit, so a wrongly cleared set would show as a difference.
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
    // Passed together, these two would count 2 and print an error line, so zeros and an empty
    // capture show that a single null argument is enough to stop the check.
    fillValue({1, 2}, true)(*pv, *bits);
    EXPECT_EQ(detail::countCheckedElements(nullptr, bits), 0u);
    EXPECT_EQ(detail::countCheckedElements(pv, nullptr), 0u);
    EXPECT_EQ(detail::countCheckedElements(nullptr, nullptr), 0u);

    PVStructurePtr doubles = getStandardPVField()->scalarArray(pvDouble, "timeStamp");
    auto allBits = std::make_shared<BitSet>();
    // Every field is marked, so only the type of value can be the reason that nothing is counted.
    // The bits must all survive, as for any uncounted get.
    for (std::size_t i = 0; i < doubles->getNumberFields(); ++i) allBits->set(i);
    EXPECT_EQ(detail::countCheckedElements(doubles, allBits), 0u);
    EXPECT_EQ(allBits->cardinality(), doubles->getNumberFields());
    EXPECT_TRUE(capture.lines().empty());
}

// ---------------------------------------------------------------------------------------------
// Against the scripted provider.

class LongArrayGetFake : public ::testing::Test {
protected:
    // Registers a fresh provider under a name not used before in this process, so cases can't meet
    // each other's registration. EXPECT is used because ASSERT works only in functions returning
    // void.
    std::shared_ptr<FakeProvider> install(FakeOptions options) {
        static std::atomic<int> serial{0};
        providerName = "h5fake" + std::to_string(serial++);
        provider = std::make_shared<FakeProvider>(providerName, std::move(options));
        EXPECT_TRUE(tessil::getChannelProviderRegistry()->add(provider));
        return provider;
    }
    // Tests that loop over cases call this after each one, and gtest calls it once more at the
    // end. The result of remove is ignored, so that repeat doesn't fail the test.
    void TearDown() override {
        if (provider) tessil::getChannelProviderRegistry()->remove(providerName);
    }
    // The channel name is arbitrary, as the fake accepts whatever it is given.
    LongArrayGetPtr create(int iterChannel, int iterChannelGet, double delay) {
        return LongArrayGet::create(providerName, "anyChannel", iterChannel, iterChannelGet, delay);
    }

    CoutCapture capture;
    std::string providerName;
    std::shared_ptr<FakeProvider> provider;
};

// The fake answers on the calling thread, so each connection has already failed when create
// returns. The structure cases arrive with a good status, which means the client itself has to
// reject them.
TEST_F(LongArrayGetFake, FailedConnectionReturnsEmptyAndTearsDownWhatItBuilt) {
    auto withStructure = [](StructureConstPtr s) {
        FakeOptions o;
        o.structure = std::move(s);
        return o;
    };
    FakeOptions channelRefused;
    // Index 1 is the first creation, so the initial connection fails rather than a later
    // re-creation.
    channelRefused.failChannelFrom = 1;
    FakeOptions getRefused;
    getRefused.failChannelGetFrom = 1;
    const std::string illegal = messagePrefix + "channelGetConnect: illegal structure";
    // A refused channel never gets as far as a channel get. In the other cases both exist, and the
    // channel get must be destroyed before the channel it belongs to.
    const Lines channelOnly = {"createChannel", "destroyChannel"};
    const Lines both = {"createChannel", "createChannelGet", "destroyChannelGet", "destroyChannel"};
    auto standard = getStandardField();
    struct Case {
        const char* name;
        FakeOptions options;
        std::string line;
        Lines calls;
    };
    const Case cases[] = {
        {"channel refused", channelRefused, messagePrefix + fake::channelRefusedText, channelOnly},
        {"channel get refused", getRefused, messagePrefix + fake::channelGetRefusedText, both},
        {"double array", withStructure(standard->scalarArray(pvDouble, "timeStamp,alarm")), illegal, both},
        {"int array", withStructure(standard->scalarArray(pvInt, "timeStamp,alarm")), illegal, both},
        {"scalar value", withStructure(standard->scalar(pvLong, "timeStamp,alarm")), illegal, both},
        {"no timeStamp", withStructure(standard->scalarArray(pvLong, "alarm")), illegal, both},
        {"no value", withStructure(FieldBuilder().add("timeStamp", standard->timeStamp()).createStructure()),
         illegal, both},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        install(c.options);
        EXPECT_EQ(create(0, 0, 0.0), nullptr);
        EXPECT_EQ(capture.lines(), Lines{c.line});
        EXPECT_EQ(provider->log(), c.calls);  // no get: no loop was started
        EXPECT_TRUE(provider->allReleased());  // requesters destroyed, worker freed
        TearDown();
    }
}

// Installs no fake, so provider stays null and TearDown has nothing to remove.
TEST_F(LongArrayGetFake, UnknownProviderIsReported) {
    EXPECT_EQ(LongArrayGet::create("h5NoSuchProvider", "x", 0, 0, 0.0), nullptr);
    EXPECT_EQ(capture.lines(), Lines{"provider h5NoSuchProvider not found"});
}

// The counterpart of the "no timeStamp" case above: alarm may be missing, timeStamp may not. The
// first get is held, so seeing it is proof enough that the connection was accepted and the loop
// runs.
TEST_F(LongArrayGetFake, StructureWithoutAlarmIsAccepted) {
    FakeOptions options;
    options.structure = getStandardField()->scalarArray(pvLong, "timeStamp");
    options.getsAnswered = 0;
    install(options);
    LongArrayGetPtr client = create(0, 0, 0.0);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(waitUntil([&] { return provider->count("get") == 1; }));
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
    // A count of 0 turns a re-creation off, and a negative one behaves like 1. With {3, 2} the
    // channel get is renewed at 2, the channel at 3, and then the channel get at 5, not 4, because
    // renewing the channel restarts its count. With {2, 3} the channel is renewed at 2, 4 and 6,
    // so the channel get's count never reaches 3.
    const Case cases[] = {
        {0, 0, "....."},   {1, 0, "ccccc"},   {0, 3, "..g..g."}, {2, 0, ".c.c.c"},
        {-1, 0, "cccc"},   {0, -2, "gggg"},   {3, 2, ".gc.gc."}, {2, 3, ".c.c.c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("channel " + std::to_string(c.iterChannel) + ", channel get " +
                     std::to_string(c.iterChannelGet));
        capture.clear();
        FakeOptions options;
        // For "..g..g." seven gets are answered and the eighth is held. That stops the loop at a
        // known place, so waiting for exactly eight can't miss the moment.
        options.getsAnswered = c.pattern.size();
        install(options);
        LongArrayGetPtr client = create(c.iterChannel, c.iterChannelGet, 0.0);
        ASSERT_NE(client, nullptr);
        ASSERT_TRUE(waitUntil([&] { return provider->count("get") == c.pattern.size() + 1; }));
        client->destroy();

        // The first connection appears in the calls but not in the printed lines: success is
        // announced only for re-creations, so "....." expects no line at all.
        Lines calls = {"createChannel", "createChannelGet"};
        Lines lines;
        for (char step : c.pattern) {
            calls.push_back("get");
            if (step == 'c') {
                // The old channel goes before the new one is made, while the old channel get is
                // destroyed only after that. The order of these two steps is part of the expected
                // log.
                calls.insert(calls.end(), {"destroyChannel", "createChannel"});
                lines.push_back("createChannel success");
            }
            if (step != '.') {
                calls.insert(calls.end(), {"destroyChannelGet", "createChannelGet"});
                lines.push_back("createChannelGet success");
            }
        }
        // The final destroy logs only the channel; the last channel get is simply released,
        // without a destroy call of its own.
        calls.insert(calls.end(), {"get", "destroyChannel"});  // held get, then destroy
        EXPECT_EQ(provider->log(), calls);
        EXPECT_EQ(successLines(capture), lines);
        EXPECT_EQ(capture.countStartingWith("error"), 0u);
        // Checked while client still exists: destroy alone must let go of everything, without
        // waiting for the client object to be freed.
        EXPECT_TRUE(provider->allReleased());
        client.reset();
        TearDown();
    }
}

TEST_F(LongArrayGetFake, UnmarkedValueCountsNothing) {
    FakeOptions options;
    // The timeStamp bit is still set, so these gets deliver a change, just not one of value.
    options.fill = fillValue({3, 3, 3}, false);
    install(options);
    // The short delay paces the loop while the test waits for the first rate report.
    LongArrayGetPtr client = create(0, 0, 0.01);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(capture.waitForCount("get ", 1));
    client->destroy();
    EXPECT_EQ(capture.linesStartingWith("get ").front(), "get Elements/sec 0");
}

TEST_F(LongArrayGetFake, DifferingEndsPrintOneLinePerGetAndAreCounted) {
    FakeOptions options;
    // Only the two ends differ from the other 998 values, which gives the one error line expected
    // for each get.
    std::vector<int64> values(1000, 7);
    values.front() = 1;
    values.back() = 2;
    options.fill = fillValue(values, true);
    // The sixth get is held, which freezes the counts at five checked arrays.
    options.getsAnswered = 5;
    install(options);
    // Five iterations 0.3 s apart span more than one second, so one report falls among them.
    LongArrayGetPtr client = create(0, 0, 0.3);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(waitUntil([&] { return provider->count("get") == 6; }));
    client->destroy();
    EXPECT_EQ(capture.count("error first=1 last=2"), 5u);
    const Lines reports = capture.linesStartingWith("get ");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(isReportLine(reports[0])) << reports[0];
    // A rate above zero shows that arrays with differing ends still count as elements received.
    EXPECT_NE(reports[0], "get Elements/sec 0");
}

TEST_F(LongArrayGetFake, DestroyWhileWaitingForGetAndLateCallbacks) {
    FakeOptions options;
    // Gets 1 and 2 are answered and the third is held, so the loop is waiting for getDone when
    // destroy is called.
    options.getsAnswered = 2;
    install(options);
    LongArrayGetPtr client = create(0, 0, 0.0);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(waitUntil([&] { return provider->count("get") == 3; }));
    // The provider keeps these only weakly, so from here the test shares ownership. That lets it
    // call them after destroy, as a late callback would.
    tessil::ChannelRequesterPtr channelRequester = provider->lastChannelRequester();
    tessil::ChannelGetRequesterPtr getRequester = provider->lastChannelGetRequester();
    ASSERT_TRUE(channelRequester && getRequester);
    EXPECT_EQ(channelRequester->getRequesterName(), "longArrayGet");
    EXPECT_EQ(getRequester->getRequesterName(), "longArrayGet");

    // While connected a state change prints the state's name, then the worker's line.
    channelRequester->channelStateChange(nullptr, tessil::Channel::CONNECTED);
    EXPECT_EQ(capture.linesStartingWith(messagePrefix),
              (Lines{messagePrefix + "CONNECTED", messagePrefix + "channelStateChange"}));

    client->destroy();
    client->destroy();  // does nothing
    // The held get was neither answered nor issued again; destroy ended the wait by itself.
    EXPECT_EQ(provider->count("get"), 3u);
    EXPECT_EQ(provider->log().back(), "destroyChannel");
    // Holding only the requesters, as a platform may: the worker is gone already.
    EXPECT_TRUE(provider->dataReleased());

    // After destroy the state line still comes, nothing reaches the (freed) worker.
    capture.clear();
    channelRequester->channelStateChange(nullptr, tessil::Channel::DISCONNECTED);
    channelRequester->channelCreated(Status(), nullptr);
    auto pv = getStandardPVField()->scalarArray(pvLong, "timeStamp,alarm");
    auto bits = std::make_shared<BitSet>();
    // The ends differ on purpose: if the late getDone reached the check, an error line would show
    // up in the capture.
    fillValue({1, 2}, true)(*pv, *bits);
    getRequester->channelGetConnect(Status(), nullptr, pv->getStructure());
    getRequester->getDone(Status(), nullptr, pv, bits);
    channelRequester->message("still printed", warningMessage);
    // The two lines come from the state change and from message. The late channelCreated,
    // channelGetConnect and getDone must leave no trace.
    EXPECT_EQ(capture.lines(), (Lines{messagePrefix + "DISCONNECTED", messagePrefix + "still printed"}));

    // The test held the last references, so dropping them must free the requesters as well.
    channelRequester.reset();
    getRequester.reset();
    EXPECT_TRUE(provider->allReleased());
}

TEST_F(LongArrayGetFake, DestroyDuringTheDelayReturnsAfterIt) {
    const double delay = 0.4;
    FakeOptions options;
    // Even the first get is held, so the test chooses when the loop goes on.
    options.getsAnswered = 0;
    install(options);
    LongArrayGetPtr client = create(0, 0, delay);
    ASSERT_NE(client, nullptr);
    // Holding the first get for a second makes the loop print a report right before its delay,
    // with no look at the destroy flag in between: once the report is out, the loop sleeps.
    ASSERT_TRUE(waitUntil([&] {
        // The count is tested first because lastGetTime is the clock's epoch until a get is
        // issued, and its distance from now would mean nothing.
        return provider->count("get") == 1 &&
               Clock::now() - provider->lastGetTime() >= std::chrono::milliseconds(1000);
    }));
    // Taken before the answer, so the loop's delay can only begin later. Taken afterwards, the
    // delay might already be running and the measured time could fall short of 0.4 s.
    const Clock::time_point answered = Clock::now();
    ASSERT_TRUE(provider->answerHeldGet());
    ASSERT_TRUE(capture.waitForCount("get ", 1));
    client->destroy();
    const std::chrono::duration<double> sinceAnswer = Clock::now() - answered;
    // Only a lower bound is checked, so a slow machine can't fail the test.
    EXPECT_GE(sinceAnswer.count(), delay);
    EXPECT_EQ(provider->count("get"), 1u);  // the loop saw the flag before another get
    EXPECT_TRUE(provider->allReleased());
}

// The loop waits for a re-created channel or channel get that never answers.
TEST_F(LongArrayGetFake, DestroyWhileWaitingForARecreation) {
    struct Case {
        const char* name;
        int iterChannel;
        int iterChannelGet;
        const char* pendingCall;
    };
    const Case cases[] = {{"channel", 1, 0, "createChannel"}, {"channel get", 0, 1, "createChannelGet"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        FakeOptions options;
        // The first connection uses up both answers. The first get is then answered, since
        // getsAnswered stays unlimited, and the re-creation after it is call 2, which stays
        // silent.
        options.channelsAnswered = 1;
        options.channelGetsAnswered = 1;
        install(options);
        LongArrayGetPtr client = create(c.iterChannel, c.iterChannelGet, 0.0);
        ASSERT_NE(client, nullptr);
        // The fake logs the call before it returns, so destroy may come just before the loop
        // starts to wait or during the wait. It has to end the loop either way.
        ASSERT_TRUE(waitUntil([&] { return provider->count(c.pendingCall) == 2; }));
        client->destroy();
        EXPECT_TRUE(successLines(capture).empty());
        EXPECT_EQ(provider->count("get"), 1u);
        EXPECT_TRUE(provider->allReleased());
        TearDown();
    }
}

TEST_F(LongArrayGetFake, FailedRecreationEndsTheLoop) {
    FakeOptions channelRefused;
    // Call 1 makes the connection and succeeds; call 2 is the re-creation after the first get and
    // is refused.
    channelRefused.failChannelFrom = 2;
    FakeOptions getRefused;
    getRefused.failChannelGetFrom = 2;
    struct Case {
        const char* name;
        FakeOptions options;
        int iterChannel;
        int iterChannelGet;
        std::string line;
    };
    const Case cases[] = {
        {"channel", channelRefused, 1, 0, messagePrefix + fake::channelRefusedText},
        {"channel get", getRefused, 0, 1, messagePrefix + fake::channelGetRefusedText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        install(c.options);
        LongArrayGetPtr client = create(c.iterChannel, c.iterChannelGet, 0.0);
        ASSERT_NE(client, nullptr);
        // Once from the callback, once from the loop as it ends.
        ASSERT_TRUE(capture.waitForCount(c.line, 2));
        client->destroy();
        // Counted again after destroy, when the loop has ended, so that a third copy of the line
        // would be caught.
        EXPECT_EQ(capture.count(c.line), 2u);
        EXPECT_EQ(provider->count("get"), 1u);
        EXPECT_TRUE(successLines(capture).empty());
        EXPECT_TRUE(provider->allReleased());
        TearDown();
    }
}

TEST_F(LongArrayGetFake, ProviderGoneAtRecreationEndsTheLoop) {
    FakeOptions options;
    options.getsAnswered = 0;
    install(options);
    // With iterChannel at 1 the loop renews the channel after the first get, and has to look up
    // the provider again to do so.
    LongArrayGetPtr client = create(1, 0, 0.0);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(waitUntil([&] { return provider->count("get") == 1; }));
    // The provider must be gone before the get is answered, or the loop might still find it. The
    // fixture's own pointer keeps the fake alive, so it can still answer and show its log.
    ASSERT_TRUE(tessil::getChannelProviderRegistry()->remove(providerName));
    ASSERT_TRUE(provider->answerHeldGet());  // from this thread, as a network provider would
    const std::string line = "provider " + providerName + " not found";
    ASSERT_TRUE(capture.waitForCount(line, 1));
    client->destroy();
    EXPECT_TRUE(successLines(capture).empty());
    // There is no second createChannel, and the one channel is destroyed exactly once.
    EXPECT_EQ(provider->log(), (Lines{"createChannel", "createChannelGet", "get", "destroyChannel"}));
    EXPECT_TRUE(provider->allReleased());
    // Already removed from the registry, so TearDown is left with nothing to do.
    provider.reset();
}

// ---------------------------------------------------------------------------------------------
// On the "local" provider, against a record of this process.

class LongArrayGetLocal : public ::testing::Test {
protected:
    // The value is written before the record joins the database, so a client can't connect to it
    // while the array is still empty.
    void addRecord(const std::string& name, const std::vector<int64>& values) {
        PVStructurePtr pv = getStandardPVField()->scalarArray(pvLong, "timeStamp,alarm");
        record = std::make_shared<PVRecord>(name, pv);
        ASSERT_TRUE(record->init());
        shared_vector<int64> buffer(values.size());
        std::copy(values.begin(), values.end(), buffer.begin());
        record->lock();
        pv->getSubField<PVLongArray>("value")->replace(freeze(buffer));
        record->unlock();
        ASSERT_TRUE(getRecordDatabase()->addRecord(record));
    }
    void TearDown() override {
        // The unknown-channel test adds no record, so this may be null.
        if (record) record->destroy();
    }

    CoutCapture capture;
    PVRecordPtr record;
};

// The counts 3 and 1 give the pattern "ggc": every three iterations print three channel get lines
// and one channel line, hence the strict comparison below. All values are 42, so no error line may
// appear.
TEST_F(LongArrayGetLocal, ReportsRateWhileRecreating) {
    addRecord("h5GetEqual", std::vector<int64>(1000, 42));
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

// The values run from 0 to 9, so the expected line names exactly these ends. No re-creation is
// needed, as one counted get is enough.
TEST_F(LongArrayGetLocal, DifferingEndsAreReported) {
    addRecord("h5GetRamp", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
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
    // rfind with position 0 tests whether the line starts with the prefix. The rest of the text is
    // the provider's own and isn't pinned down, except that it must not be the state line of the
    // tear-down.
    EXPECT_EQ(lines[0].rfind(messagePrefix, 0), 0u) << lines[0];
    EXPECT_NE(lines[0], messagePrefix + "DESTROYED");
}

}  // namespace
}  // namespace quarn::sorvend
