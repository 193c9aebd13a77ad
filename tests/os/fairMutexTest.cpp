#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "coutCapture.h"
#include "quarn/os/fairMutex.h"

namespace quarn::os {
namespace {

// Threads add to a plain counter under the lock, with lock and try_lock mixed; a second
// holder inside the critical section, or a lost increment, shows the exclusion broken.
TEST(FairMutexTest, excludesAndLosesNoIncrement) {
    constexpr int threads = 4;
    constexpr int rounds = 20000;
    FairMutex mutex;
    long counter = 0;            // guarded by mutex
    std::atomic<int> inside{0};  // holders at this moment: must never exceed one
    std::atomic<int> overlaps{0};
    std::atomic<long> viaTryLock{0};
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                if ((i + t) % 8 == 0 && mutex.try_lock()) {
                    viaTryLock.fetch_add(1);
                } else {
                    mutex.lock();
                }
                if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                ++counter;
                inside.fetch_sub(1);
                mutex.unlock();
            }
        });
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(counter, long{threads} * rounds);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GT(viaTryLock.load(), 0);
}

TEST(FairMutexTest, tryLockFailsWhileHeldAndSucceedsWhenFree) {
    FairMutex mutex;
    if (!mutex.try_lock()) FAIL() << "try_lock of a free mutex failed";
    std::atomic<bool> otherGotIt{true};
    std::thread([&] { otherGotIt = mutex.try_lock(); }).join();
    EXPECT_FALSE(otherGotIt.load());
    mutex.unlock();
    std::thread([&] {
        const bool got = mutex.try_lock();
        if (got) mutex.unlock();
        otherGotIt = got;
    }).join();
    EXPECT_TRUE(otherGotIt.load());
}

// A thread that re-locks in a tight loop must not keep a waiter out: once the waiter has its
// ticket, the looping thread gets the lock at most once more before the waiter. Counted are
// the looping thread's holds during each of the waiter's lock() calls; a few rounds may count
// more (the waiter can be preempted before it draws its ticket), most must not.
TEST(FairMutexTest, waiterGetsInWhileAnotherThreadRelocksInATightLoop) {
    FairMutex mutex;
    std::atomic<bool> stop{false};
    std::atomic<long> holds{0};
    std::atomic<long> busy{0};
    std::thread relocker([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            std::lock_guard<FairMutex> guard(mutex);
            holds.fetch_add(1, std::memory_order_relaxed);
            // Some work under the lock, as a writer does: the waiter always finds it held.
            for (int i = 0; i < 500; ++i) busy.fetch_add(1, std::memory_order_relaxed);
        }
    });
    ASSERT_TRUE(test::waitUntil([&] { return holds.load() > 1000; }, std::chrono::seconds(10)));

    constexpr int rounds = 40;
    std::vector<long> holdsWhileWaiting;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int round = 0; round < rounds && std::chrono::steady_clock::now() < deadline; ++round) {
        const long before = holds.load();
        mutex.lock();
        const long after = holds.load();
        mutex.unlock();
        holdsWhileWaiting.push_back(after - before);
        // Let the relocker run a little before the next round.
        const long resume = holds.load();
        test::waitUntil([&] { return holds.load() > resume + 10; }, std::chrono::seconds(2));
    }
    stop = true;
    relocker.join();

    ASSERT_EQ(holdsWhileWaiting.size(), static_cast<std::size_t>(rounds))
        << "the waiter was starved";
    std::sort(holdsWhileWaiting.begin(), holdsWhileWaiting.end());
    // Three quarters of the rounds: the relocker held the lock at most twice meanwhile (the
    // hold in progress and one it had already queued for).
    EXPECT_LE(holdsWhileWaiting[rounds * 3 / 4], 2)
        << "median " << holdsWhileWaiting[rounds / 2] << ", max " << holdsWhileWaiting.back();
}

// Waiters queued behind a holder are all served, whatever their number, and none sleeps on
// after its turn has come (a lost wake-up would leave a thread blocked and the join hanging
// until the deadline check below fails).
TEST(FairMutexTest, manyWaitersAreAllServed) {
    constexpr int waiters = 16;
    FairMutex mutex;
    std::atomic<int> served{0};
    std::atomic<int> started{0};
    mutex.lock();
    std::vector<std::thread> threads;
    threads.reserve(waiters);
    for (int i = 0; i < waiters; ++i)
        threads.emplace_back([&] {
            started.fetch_add(1);
            for (int k = 0; k < 200; ++k) {
                std::lock_guard<FairMutex> guard(mutex);
                served.fetch_add(1, std::memory_order_relaxed);
            }
        });
    // Not ASSERT: returning with the lock held would leave the waiters blocked and unjoined.
    EXPECT_TRUE(
        test::waitUntil([&] { return started.load() == waiters; }, std::chrono::seconds(10)));
    EXPECT_EQ(served.load(), 0);
    mutex.unlock();
    EXPECT_TRUE(
        test::waitUntil([&] { return served.load() == waiters * 200; }, std::chrono::seconds(20)))
        << served.load() << " of " << waiters * 200;
    for (auto& t : threads) t.join();
}

// The lock may be destroyed as soon as nobody holds it: the thread that handed it over must
// not touch it after its next holder has locked, unlocked and freed it (the address
// sanitizer build reports such a touch).
TEST(FairMutexTest, mayBeDestroyedByTheNextHolderRightAfterUnlock) {
    constexpr int rounds = 2000;
    int completed = 0;
    for (int i = 0; i < rounds; ++i) {
        auto* mutex = new FairMutex;
        mutex->lock();
        std::atomic<bool> waiting{false};
        std::thread next([&] {
            waiting = true;
            mutex->lock();
            mutex->unlock();
            delete mutex;
        });
        while (!waiting.load()) std::this_thread::yield();
        mutex->unlock();
        next.join();
        ++completed;
    }
    EXPECT_EQ(completed, rounds);
}

}  // namespace
}  // namespace quarn::os
