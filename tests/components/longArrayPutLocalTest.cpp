// The put client on the in-process provider: what a monitor on the target record receives,
// and the targets the client refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coutCapture.h"
#include "quarn/lumet/lumet.h"
#include "quarn/sorvendExample/longArrayPut.h"
#include "quarn/tessil/channel.h"
#include "recorders.h"
#include "testRecord.h"

namespace {

namespace lumet = quarn::lumet;
namespace tessil = quarn::tessil;
using quarn::sorvend::LongArrayPut;
using quarn::sorvend::LongArrayPutPtr;
using quarn::test::ArraySeen;
using quarn::test::CoutCapture;
using quarn::test::TestRecord;
using quarn::test::uniqueName;
using quarn::test::waitUntil;

// A queued monitor on a record's value field over the "local" provider, drained by the test.
class ValueMonitor {
public:
    // The local provider answers inside the creating calls.
    void open(const std::string& recordName) {
        channel = quarn::test::connectChannel(recordName, channelRequester);
        ASSERT_TRUE(channelRequester->last("channelCreated").isOK());
        monitor = channel->createMonitor(monitorRequester,
                                         quarn::test::request("record[queueSize=64]field(value)"));
        ASSERT_TRUE(monitorRequester->last("monitorConnect").isOK());
        ASSERT_TRUE(monitor->start().isOK());
    }
    // Moves every queued update into `updates`, leaving out the empty array a fresh record holds.
    void drain() {
        std::vector<ArraySeen> seen;
        quarn::test::pollAll(monitor, seen);
        for (const ArraySeen& update : seen)
            if (!(update.size == 0 && updates.empty())) updates.push_back(update);
    }
    void close() {
        monitor->stop();
        monitor->destroy();
        channel->destroy();
    }
    std::vector<ArraySeen> updates;

private:
    const std::shared_ptr<quarn::test::TestChannelRequester> channelRequester =
        std::make_shared<quarn::test::TestChannelRequester>();
    const std::shared_ptr<quarn::test::TestMonitorRequester> monitorRequester =
        std::make_shared<quarn::test::TestMonitorRequester>();
    tessil::ChannelPtr channel;
    tessil::MonitorPtr monitor;
};

// The values written follow the intervals: a cycle of `cycle` values from 0 (0: growing by
// one without end), every array of arraySize equal elements. Where the monitor merged updates
// (overrun), values in between may be missing.
TEST(LongArrayPutLocal, MonitorSeesIntervalPattern) {
    struct Case {
        int iterBetweenCreateChannel;
        int iterBetweenCreateChannelPut;
        lumet::int64 cycle;
    };
    const Case cases[] = {{0, 3, 3}, {0, 1, 1}, {0, 0, 0}, {2, 0, 2}};
    const std::size_t arraySize = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.iterBetweenCreateChannel) + "," +
                     std::to_string(c.iterBetweenCreateChannelPut));
        TestRecord target = TestRecord::longArray("putTarget");
        ValueMonitor monitor;
        monitor.open(target.name());
        CoutCapture capture;
        LongArrayPutPtr client =
            LongArrayPut::create("local", target.name(), arraySize, c.iterBetweenCreateChannel,
                                 c.iterBetweenCreateChannelPut, 0.0);
        ASSERT_TRUE(client);
        const bool enough = waitUntil([&] {
            monitor.drain();
            return monitor.updates.size() >= 30;
        });
        client->destroy();
        monitor.close();
        ASSERT_TRUE(enough);
        EXPECT_EQ(target.get()->getNumberClients(), 0u);  // every channel of the client is gone

        const auto& updates = monitor.updates;
        if (!updates.front().overrun) {
            EXPECT_EQ(updates.front().first, 0);
        }
        for (std::size_t i = 0; i < updates.size(); ++i) {
            SCOPED_TRACE("update " + std::to_string(i));
            EXPECT_EQ(updates[i].size, arraySize);
            EXPECT_TRUE(updates[i].allEqual);
            if (c.cycle > 0) {
                EXPECT_GE(updates[i].first, 0);
                EXPECT_LT(updates[i].first, c.cycle);
            }
            if (i == 0) continue;
            const lumet::int64 previous = updates[i - 1].first;
            if (c.cycle == 0) {
                EXPECT_GT(updates[i].first, previous);
            }
            if (!updates[i].overrun) {
                EXPECT_EQ(updates[i].first, c.cycle > 0 ? (previous + 1) % c.cycle : previous + 1);
            }
        }

        std::vector<std::string> successLines;
        for (const auto& line : capture.lines())
            if (line == "createChannel success" || line == "createChannelPut success")
                successLines.push_back(line);
        EXPECT_EQ(successLines.empty(), c.cycle == 0);
        for (std::size_t i = 0; i < successLines.size(); ++i) {
            const bool channelLine = c.iterBetweenCreateChannel != 0 && i % 2 == 0;
            EXPECT_EQ(successLines[i],
                      channelLine ? "createChannel success" : "createChannelPut success");
        }
    }
}

// A target whose value is not an array of 64-bit integers is refused: create prints one message
// line and returns nothing, and the client leaves no channel on the record.
TEST(LongArrayPutLocal, RefusesIllegalTargets) {
    struct Case {
        const char* label;
        lumet::PVStructurePtr pvStructure;
        std::string line;  // the one line printed
    };
    const Case cases[] = {
        {"value of doubles",
         lumet::getStandardPVField()->scalarArray(lumet::pvDouble, "timeStamp,alarm"),
         "longArrayPut message channelPutConnect: illegal structure"},
        {"scalar value", lumet::getStandardPVField()->scalar(lumet::pvLong, "timeStamp"),
         "longArrayPut message channelPutConnect: illegal structure"},
        {"no value",
         lumet::getLumetCreate()->createPVStructure(
             lumet::FieldBuilder().add("count", lumet::pvInt).createStructure()),
         "longArrayPut message channelPutConnect: illegal structure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestRecord target(uniqueName("putTarget"), c.pvStructure);
        CoutCapture capture;
        EXPECT_FALSE(LongArrayPut::create("local", target.name(), 4, 0, 0, 0.0));
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.line);
        EXPECT_EQ(target.get()->getNumberClients(), 0u);
    }
}

}  // namespace
