// The resource sampler: what it reads of this process follows a known growth of memory,
// descriptors and threads, and the summary picks the samples after the warm-up and at the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "coutCapture.h"
#include "resources.h"

namespace quarn::perf {
namespace {

using namespace std::chrono_literals;

TEST(SorvendPerfResources, SamplesFollowAKnownGrowth) {
    constexpr std::size_t megabytes = 64;
    constexpr int descriptors = 40;
    constexpr int threads = 6;

    // Joined before the first reading: the thread sanitizer's runtime starts a helper thread
    // of its own at a process's first thread, which would otherwise show as growth.
    test::threadCount();
    const ResourceSample before = readResources(0);
    ASSERT_GT(before.rssKiB, 0);
    ASSERT_GT(before.fds, 0);
    ASSERT_GT(before.threads, 0);

    // Memory filled in by the kernel (MAP_POPULATE), so that no sanitizer adds shadow memory
    // of its own for the writes.
    const std::size_t bytes = megabytes << 20;
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    std::vector<int> opened;
    for (int i = 0; i < descriptors; ++i) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        opened.push_back(fd);
    }
    std::mutex mutex;
    std::condition_variable go;
    bool release = false;
    std::vector<std::thread> started;
    started.reserve(threads);
    for (int i = 0; i < threads; ++i)
        started.emplace_back([&] {
            std::unique_lock<std::mutex> lock(mutex);
            go.wait(lock, [&] { return release; });
        });

    const ResourceSample after = readResources(1);
    EXPECT_EQ(after.t, 1);
    EXPECT_EQ(after.fds - before.fds, descriptors);
    EXPECT_EQ(after.threads - before.threads, threads);
    // The pages mapped, give or take what the allocator and the new threads' stacks touched.
    const std::int64_t grown = after.rssKiB - before.rssKiB;
    const std::int64_t mapped = static_cast<std::int64_t>(bytes >> 10);
    EXPECT_GE(grown, mapped * 95 / 100) << grown << " KiB";
    EXPECT_LE(grown, mapped + std::int64_t{16} * 1024) << grown << " KiB";

    {
        std::lock_guard<std::mutex> guard(mutex);
        release = true;
    }
    go.notify_all();
    for (auto& t : started) t.join();
    for (int fd : opened) close(fd);
    munmap(memory, bytes);
    const ResourceSample back = readResources(2);
    EXPECT_EQ(back.fds, before.fds);
    EXPECT_EQ(back.threads, before.threads);
    EXPECT_LE(back.rssKiB, after.rssKiB - mapped * 95 / 100);
}

TEST(SorvendPerfResources, SamplerSamplesUntilStoppedAndOnceMore) {
    const auto start = ResourceSampler::Clock::now();
    ResourceSampler sampler(start, 10ms);
    ASSERT_TRUE(test::waitUntil([&] { return sampler.samples().size() >= 3; }));
    sampler.stop();
    const auto samples = sampler.samples();
    sampler.stop();  // a second stop adds nothing
    EXPECT_EQ(sampler.samples().size(), samples.size());
    for (std::size_t i = 1; i < samples.size(); ++i) EXPECT_GE(samples[i].t, samples[i - 1].t);
    // The sampler's own thread is counted in the last sample too.
    EXPECT_EQ(samples.back().threads, samples.front().threads);
    EXPECT_GT(samples.back().rssKiB, 0);

    // A full sampler keeps its periodic samples to the bound, and the last one.
    ResourceSampler bounded(start, 1ms, 2);
    ASSERT_TRUE(test::waitUntil([&] { return bounded.samples().size() >= 2; }));
    std::this_thread::sleep_for(20ms);  // room for more periodic samples, which are not kept
    bounded.stop();
    EXPECT_EQ(bounded.samples().size(), 3u);
}

TEST(SorvendPerfResources, WarmUpIsFiveSecondsOrAFifthOfTheRun) {
    auto sample = [](double t, std::int64_t rss) {
        ResourceSample s;
        s.t = t;
        s.rssKiB = rss;
        s.fds = 5;
        s.threads = 4;
        return s;
    };
    struct Case {
        const char* what;
        std::vector<ResourceSample> samples;
        double warmUp;
        double afterT;
        double endT;
    };
    const Case cases[] = {
        {"a long run",
         {sample(0, 1), sample(4, 2), sample(5, 3), sample(6, 4), sample(60.2, 5)},
         5,
         5,
         60.2},
        {"a short run", {sample(0, 1), sample(1, 2), sample(2, 3), sample(3, 4)}, 0.6, 1, 3},
        {"one sample", {sample(0.1, 1)}, 0.02, 0.1, 0.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ResourceSummary s = summarizeResources(c.samples);
        EXPECT_EQ(s.samples, c.samples.size());
        EXPECT_DOUBLE_EQ(s.warmUpSeconds, c.warmUp);
        ASSERT_TRUE(s.afterWarmUp && s.end);
        EXPECT_EQ(s.afterWarmUp->t, c.afterT);
        EXPECT_EQ(s.end->t, c.endT);
        const nlohmann::json j = resourcesJson(c.samples, s);
        EXPECT_EQ(j["samples"].size(), c.samples.size());
        EXPECT_EQ(j["afterWarmUp"]["rssKiB"], s.afterWarmUp->rssKiB);
        EXPECT_EQ(j["end"]["threads"], 4);
    }
    const ResourceSummary longRun = summarizeResources(cases[0].samples);
    EXPECT_EQ(resourcesLine(longRun),
              "# sorvend-perf summary resources samples 5 afterWarmUp t 5.00 rssKiB 3 fds 5 "
              "threads 4 end t 60.20 rssKiB 5 fds 5 threads 4");
    EXPECT_EQ(resourcesLine(summarizeResources({})),
              "# sorvend-perf summary resources samples 0 afterWarmUp - end -");
}

}  // namespace
}  // namespace quarn::perf
