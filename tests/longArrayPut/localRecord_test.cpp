// The put client on the in-process provider: what a monitor on the target record receives,
// and the targets the client refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coutCapture.h"
#include "longArrayPut.h"
#include "quarn/lumet/lumet.h"
#include "quarn/sorvend/record.h"
#include "quarn/tessil/channel.h"

namespace {

namespace lumet = quarn::lumet;
namespace tessil = quarn::tessil;
using quarn::sorvend::LongArrayPut;
using quarn::sorvend::LongArrayPutPtr;
using quarn::sorvend::PVRecord;
using quarn::sorvend::PVRecordPtr;
using quarn::test::CoutCapture;
using quarn::test::waitUntil;

// A record added to the process's database for one test, destroyed at the end.
class TargetRecord {
public:
    explicit TargetRecord(const lumet::PVStructurePtr& pvStructure)
        : name("putTarget" + std::to_string(counter++)), record(std::make_shared<PVRecord>(name, pvStructure)) {
        EXPECT_TRUE(record->init());
        EXPECT_TRUE(quarn::sorvend::getRecordDatabase()->addRecord(record));
    }
    ~TargetRecord() { record->destroy(); }
    const std::string name;
    const PVRecordPtr record;

private:
    static int counter;
};
int TargetRecord::counter = 0;

lumet::PVStructurePtr longArrayRecordStructure() {
    return lumet::getStandardPVField()->scalarArray(lumet::pvLong, "timeStamp,alarm");
}

// One monitored update of the value array.
struct Update {
    std::size_t size;
    bool allEqual;
    lumet::int64 first;
    bool overrun;  // merged with later updates: values in between were skipped
};

// A queued monitor on a record's value field over the "local" provider, drained by the test.
class ValueMonitor : public tessil::ChannelRequester,
                     public tessil::MonitorRequester,
                     public std::enable_shared_from_this<ValueMonitor> {
public:
    std::string getRequesterName() override { return "valueMonitor"; }
    void message(const std::string&, lumet::MessageType) override {}
    void channelCreated(const lumet::Status& status, const tessil::ChannelPtr&) override { connected = status.isOK(); }
    void channelStateChange(const tessil::ChannelPtr&, tessil::Channel::ConnectionState) override {}
    void monitorConnect(const lumet::Status& status, const tessil::MonitorPtr&,
                        const lumet::StructureConstPtr&) override {
        monitorConnected = status.isOK();
    }
    void monitorEvent(const tessil::MonitorPtr&) override {}  // the test polls
    void unlisten(const tessil::MonitorPtr&) override {}

    // The local provider answers inside the creating calls.
    void open(const std::string& recordName) {
        channel = tessil::getChannelProviderRegistry()->getProvider("local")->createChannel(
            recordName, shared_from_this());
        ASSERT_TRUE(connected);
        auto pvRequest = lumet::CreateRequest::create()->createRequest("record[queueSize=64]field(value)");
        ASSERT_TRUE(pvRequest);
        monitor = channel->createMonitor(shared_from_this(),
                                         pvRequest);
        ASSERT_TRUE(monitorConnected);
        ASSERT_TRUE(monitor->start().isOK());
    }
    // Moves every queued update into `updates`, leaving out the empty array a fresh record holds.
    void drain() {
        while (auto element = monitor->poll()) {
            const auto& view = element->pvStructurePtr->getSubField<lumet::PVLongArray>("value")->view();
            if (!(view.empty() && updates.empty())) {
                Update u{view.size(), true, view.empty() ? 0 : view[0], !element->overrunBitSet->isEmpty()};
                for (auto v : view) u.allEqual = u.allEqual && v == u.first;
                updates.push_back(u);
            }
            monitor->release(element);
        }
    }
    void close() {
        monitor->stop();
        monitor->destroy();
        channel->destroy();
    }
    bool connected = false;         // set inside createChannel
    bool monitorConnected = false;  // set inside createMonitor
    tessil::ChannelPtr channel;
    tessil::MonitorPtr monitor;
    std::vector<Update> updates;
};

std::shared_ptr<ValueMonitor> makeMonitor() { return std::make_shared<ValueMonitor>(); }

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
        SCOPED_TRACE(std::to_string(c.iterBetweenCreateChannel) + "," + std::to_string(c.iterBetweenCreateChannelPut));
        TargetRecord target(longArrayRecordStructure());
        auto monitor = makeMonitor();
        monitor->open(target.name);
        CoutCapture capture;
        LongArrayPutPtr client = LongArrayPut::create("local", target.name, arraySize, c.iterBetweenCreateChannel,
                                                      c.iterBetweenCreateChannelPut, 0.0);
        ASSERT_TRUE(client);
        const bool enough = waitUntil([&] {
            monitor->drain();
            return monitor->updates.size() >= 30;
        });
        client->destroy();
        monitor->close();
        ASSERT_TRUE(enough);
        EXPECT_EQ(target.record->getNumberClients(), 0u);  // every channel of the client is gone

        const auto& updates = monitor->updates;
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
            if (line == "createChannel success" || line == "createChannelPut success") successLines.push_back(line);
        EXPECT_EQ(successLines.empty(), c.cycle == 0);
        for (std::size_t i = 0; i < successLines.size(); ++i) {
            const bool channelLine = c.iterBetweenCreateChannel != 0 && i % 2 == 0;
            EXPECT_EQ(successLines[i], channelLine ? "createChannel success" : "createChannelPut success");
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
        {"value of doubles", lumet::getStandardPVField()->scalarArray(lumet::pvDouble, "timeStamp,alarm"),
         "longArrayPut message channelPutConnect: illegal structure"},
        {"scalar value", lumet::getStandardPVField()->scalar(lumet::pvLong, "timeStamp"),
         "longArrayPut message channelPutConnect: illegal structure"},
        {"no value",
         lumet::getLumetCreate()->createPVStructure(lumet::FieldBuilder().add("count", lumet::pvInt).createStructure()),
         "longArrayPut message channelPutConnect: illegal structure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TargetRecord target(c.pvStructure);
        CoutCapture capture;
        EXPECT_FALSE(LongArrayPut::create("local", target.name, 4, 0, 0, 0.0));
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.line);
        EXPECT_EQ(target.record->getNumberClients(), 0u);
    }
}

}  // namespace
