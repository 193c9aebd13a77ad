// Monitor throughput of a 1,000,000-element int64 record, "tcp" on loopback against "local",
// measured in the same run. Prints elements per second of each; checks every update it counts.
#include <thread>

#include "channelTestSupport.h"

namespace quarn::test {
namespace {

// Returns array elements received per second. A second thread writes while this one polls, so
// nothing else should write the record meanwhile.
double measure(const std::string& provider, TestRecord& rec, double seconds) {
    auto recorder = std::make_shared<Recorder>();
    ChannelPtr channel = getChannelProviderRegistry()->getProvider(provider)->createChannel(
        rec.record->getRecordName(), recorder);
    EXPECT_TRUE(recorder->waitCreated().isOK());
    MonitorPtr monitor = channel->createMonitor(recorder, request("record[queueSize=4]field(value,timeStamp)"));
    EXPECT_TRUE(recorder->waitConnect().isOK());
    std::atomic<bool> stop{false};
    const std::size_t n = 1000000;
    // The writer: fresh arrays as fast as the record takes them, every element the pass number.
    std::thread writer([&] {
        for (int64 pass = 0; !stop.load(); ++pass) {
            shared_vector<int64> v(n, pass);
            rec.record->lock();
            rec.record->beginGroupPut();
            rec.value->replace(freeze(v));
            rec.record->endGroupPut();
            rec.record->unlock();
        }
    });
    // From the start of the writer to its join the checks are EXPECT: an early return would
    // destroy a thread not yet joined, which ends the program.
    EXPECT_TRUE(monitor->start().isOK());
    std::size_t elements = 0, updates = 0;
    const auto begin = std::chrono::steady_clock::now();
    // A duration in double seconds doesn't convert to the clock's own ticks implicitly, hence the
    // cast.
    const auto end = begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    while (std::chrono::steady_clock::now() < end) {
        MonitorElementPtr e = monitor->poll();
        if (!e) {
            std::this_thread::yield();
            continue;
        }
        const auto& v = e->pvStructurePtr->getSubField<PVLongArray>("value")->view();
        // A new record starts with an empty array, and that element is not counted as an update.
        if (!v.empty()) {
            // Each pass fills its array with one number, so differing ends mean that two passes
            // were mixed. This costs far less than scanning a million elements.
            EXPECT_EQ(v.front(), v.back());
            elements += v.size();
            ++updates;
        }
        monitor->release(e);
    }
    // Taken before the join, so the writer's last pass doesn't lengthen the time.
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // The writer uses `stop` and `rec` by reference, so it must have ended before this function
    // returns.
    stop = true;
    writer.join();
    monitor->destroy();
    channel->destroy();
    EXPECT_GT(updates, 0u);
    return elements / elapsed;
}

TEST(TcpThroughput, MonitorOfAMillionElementsTcpAgainstLocal) {
    ServedProcess served;
    TestRecord rec(uniqueName("throughput"));
    const double local = measure("local", rec, 1.0);
    const double remote = measure("tcp", rec, 1.0);
    // Each element has 8 bytes: 500 million elements per second print as 500 Melements/s and 4
    // GB/s.
    std::cout << "monitor 1000000 x int64: local " << local / 1e6 << " Melements/s, tcp " << remote / 1e6
              << " Melements/s (" << remote * 8 / 1e9 << " GB/s)" << std::endl;
    // Asks just for some progress, because the speed itself depends on the machine.
    EXPECT_GT(remote, 0.0);
}

}  // namespace
}  // namespace quarn::test
