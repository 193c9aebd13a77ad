// Under load: a writer rewrites the record's array as fast as it can while a monitor drains,
// a get loops and a put writes. Every array anyone sees must be whole: all elements equal; and
// the get marks the array exactly when it is another one than the previous get's.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "coutCapture.h"
#include "localTestSupport.h"

namespace quarn::test {
namespace {

// Empty when every element equals the first, else a description of the first odd one.
std::string checkUniform(const lumet::PVLongArray& array) {
    const auto& data = array.view();
    for (std::size_t i = 1; i < data.size(); ++i)
        if (data[i] != data[0])
            return "element " + std::to_string(i) + " is " + std::to_string(data[i]) +
                   ", element 0 is " + std::to_string(data[0]);
    return std::string();
}

TEST(LocalStress, EveryArraySeenIsWhole) {
    constexpr std::size_t size = 2000;
    const auto runFor = std::chrono::milliseconds(800);
    TestRecord record = TestRecord::longArray("stress");
    auto channelRequester = std::make_shared<TestChannelRequester>();
    ChannelPtr channel = connectChannel(record.name(), channelRequester);

    auto monitorRequester = std::make_shared<TestMonitorRequester>();
    auto monitor = channel->createMonitor(monitorRequester,
                                          request("record[queueSize=3]field(value,timeStamp)"));
    auto getRequester = std::make_shared<TestGetRequester>();
    auto get = channel->createChannelGet(getRequester, request("value"));
    auto putRequester = std::make_shared<TestPutRequester>();
    auto put = channel->createChannelPut(putRequester, request("value"));
    ASSERT_TRUE(monitorRequester->last("monitorConnect").isOK());
    ASSERT_TRUE(getRequester->last("channelGetConnect").isOK());
    ASSERT_TRUE(putRequester->last("channelPutConnect").isOK());
    ASSERT_TRUE(monitor->start().isOK());

    std::atomic<bool> stop{false};
    const auto deadline = std::chrono::steady_clock::now() + runFor;

    std::atomic<long> written{0};
    std::thread writer([&] {
        lumet::int64 pass = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            record.writeArray(size, ++pass);
            ++written;
        }
    });

    std::atomic<long> updates{0}, overruns{0};
    std::atomic<lumet::int64> lastSeen{0};  // first element of the latest array polled
    std::string monitorFault;               // written by the drainer only, read after join
    std::thread drainer([&] {
        while (!stop.load()) {
            monitorRequester->event.wait(0.05);
            while (auto element = monitor->poll()) {
                auto value = element->pvStructurePtr->getSubField<lumet::PVLongArray>("value");
                if (monitorFault.empty()) monitorFault = checkUniform(*value);
                if (!element->overrunBitSet->isEmpty()) ++overruns;
                if (!value->view().empty()) lastSeen = value->view()[0];
                ++updates;
                monitor->release(element);
            }
        }
    });

    long gets = 0, marked = 0;
    std::string getFault;
    std::thread getter([&] {
        // No two writes store the same number (the writer counts up from 1, the putter down
        // from -1, and 0 stands for the empty array), so the array changed since the previous
        // get exactly when its first element did.
        lumet::int64 previous = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            get->get();
            if (!getRequester->last("getDone").isOK()) {
                getFault = getRequester->last("getDone").getMessage();
                return;
            }
            auto value = getRequester->pvStructure->getSubField<lumet::PVLongArray>("value");
            if (getFault.empty()) getFault = checkUniform(*value);
            const lumet::int64 first = value->view().empty() ? 0 : value->view()[0];
            const bool changed = gets == 0 || first != previous;  // a first get marks it anyway
            const bool mark = getRequester->bitSet->get(value->getFieldOffset());
            if (getFault.empty() && mark != changed)
                getFault = "get " + std::to_string(gets) + " saw " + std::to_string(previous) +
                           " then " + std::to_string(first) + (mark ? " marked" : " unmarked");
            marked += mark;
            previous = first;
            ++gets;
        }
    });

    long puts = 0;
    std::string putFault;
    std::thread putter([&] {
        PVStructurePtr data = lumet::getLumetCreate()->createPVStructure(putRequester->structure);
        auto array = data->getSubField<lumet::PVLongArray>("value");
        auto bits = std::make_shared<lumet::BitSet>(data->getNumberFields());
        bits->set(array->getFieldOffset());
        while (std::chrono::steady_clock::now() < deadline) {
            lumet::shared_vector<lumet::int64> fresh(size, -(++puts));
            array->replace(lumet::freeze(fresh));
            put->put(data, bits);
            if (!putRequester->last("putDone").isOK()) {
                putFault = putRequester->last("putDone").getMessage();
                return;
            }
        }
    });

    writer.join();
    getter.join();
    putter.join();
    // Merges never lose the newest data: the last array written reaches the drainer.
    const lumet::int64 final = record.pv()->getSubField<lumet::PVLongArray>("value")->view()[0];
    EXPECT_TRUE(waitUntil([&] { return lastSeen.load() == final; }, std::chrono::seconds(5)));
    stop = true;
    drainer.join();

    EXPECT_EQ(monitorFault, "");
    EXPECT_EQ(getFault, "");
    EXPECT_EQ(putFault, "");
    EXPECT_GT(written.load(), 0);
    EXPECT_GT(gets, 0);
    EXPECT_GT(marked, 1);
    EXPECT_GT(puts, 0);
    EXPECT_GT(updates.load(), 0);
    // Every element the monitor queued, less those merged, reached the drainer; merges leave
    // overrun marks, so updates can only be fewer than writes when overruns were seen.
    if (updates.load() < written.load() + puts) {
        EXPECT_GT(overruns.load(), 0);
    }
    channel->destroy();
}

}  // namespace
}  // namespace quarn::test
