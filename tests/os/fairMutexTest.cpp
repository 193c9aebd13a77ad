#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "coutCapture.h"
#include "quarn/os/fairMutex.h"

namespace quarn::os {
namespace {

// Takes the lock with try_lock alone, retrying until the time-out; then with lock. Returns
// whether try_lock got it in time. (The analysis cannot follow a try_lock retried in a loop.)
bool lockByTryLock(FairMutex& mutex, std::chrono::milliseconds timeout)
    QUARN_ACQUIRE(mutex) QUARN_NO_THREAD_SAFETY_ANALYSIS {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!mutex.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            mutex.lock();
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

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

// A thread that re-locks in a tight loop may take the lock back while waiters are young,
// but must not keep them out: each of one to three other threads must acquire the lock a
// number of times within a generous deadline (a waiter that has waited long gets it handed
// over). With and without work under the lock, as a writer rewriting an array does.
TEST(FairMutexTest, waitersGetInWhileAnotherThreadRelocksInATightLoop) {
    struct Case {
        int waiters;
        int workUnderLock;  // increments per hold of the re-locking thread
    };
    constexpr Case cases[] = {{1, 0}, {1, 500}, {2, 0}, {3, 500}};
    constexpr int acquisitions = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.waiters << " waiters, work " << c.workUnderLock);
        FairMutex mutex;
        std::atomic<bool> stop{false};
        std::atomic<long> holds{0};
        std::atomic<long> busy{0};
        std::thread relocker([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                std::lock_guard<FairMutex> guard(mutex);
                holds.fetch_add(1, std::memory_order_relaxed);
                for (int i = 0; i < c.workUnderLock; ++i)
                    busy.fetch_add(1, std::memory_order_relaxed);
            }
        });
        // The waiters start once the re-locker runs, and all find it holding the lock often.
        EXPECT_TRUE(test::waitUntil([&] { return holds.load() > 1000; }, std::chrono::seconds(10)));
        std::atomic<int> served{0};
        std::vector<std::thread> waiters;
        waiters.reserve(static_cast<std::size_t>(c.waiters));
        for (int w = 0; w < c.waiters; ++w)
            waiters.emplace_back([&] {
                for (int k = 0; k < acquisitions && !stop.load(); ++k) {
                    std::lock_guard<FairMutex> guard(mutex);
                    served.fetch_add(1, std::memory_order_relaxed);
                }
            });
        EXPECT_TRUE(test::waitUntil([&] { return served.load() == c.waiters * acquisitions; },
                                    std::chrono::seconds(10)))
            << "the waiters were starved: " << served.load() << " of " << c.waiters * acquisitions;
        stop = true;
        for (auto& waiter : waiters) waiter.join();
        relocker.join();
    }
}

// Once a waiter has waited long, an unlock hands the lock to it instead of freeing it: the
// unlocking thread cannot take it back (try_lock fails until the waiter has been served), and
// the mode ends with the waiter served. A waiter that sleeps while the lock stays held
// switches the lock into hand-off mode on its own, so the test only has to hold the lock.
TEST(FairMutexTest, aWaiterThatWaitedLongIsHandedTheLock) {
    FairMutex mutex;
    bool served = false;  // guarded by mutex
    mutex.lock();
    std::thread waiter([&] {
        std::lock_guard<FairMutex> guard(mutex);
        served = true;
    });
    EXPECT_TRUE(test::waitUntil([&] { return mutex.handingOff(); }, std::chrono::seconds(10)))
        << "the waiter did not switch the lock into hand-off mode";
    mutex.unlock();
    // try_lock never takes a lock that was handed on: it succeeds once the waiter is done.
    EXPECT_TRUE(lockByTryLock(mutex, std::chrono::seconds(10)))
        << "the waiter kept the lock handed to it";
    EXPECT_TRUE(served) << "the unlocking thread got the lock back before the waiter";
    mutex.unlock();
    waiter.join();
    EXPECT_FALSE(mutex.handingOff()) << "hand-off mode outlived its last waiter";
}

// A waiter kept out for long parks in the kernel rather than spinning, and stays parked: over
// a tenth of a second blocked it uses a small fraction of that in processor time, and it
// wakes only the few times it takes to decide the hold is long (a waiter that kept waking to
// look again, every few tens of microseconds, would wake hundreds of times and keep a core
// busy in small pieces, which the processor time alone would hide among the test's noise).
TEST(FairMutexTest, aBlockedWaiterParksInsteadOfSpinning) {
    FairMutex mutex;
    mutex.lock();
    std::atomic<bool> waiting{false};
    std::atomic<clockid_t> waiterClock{};
    std::atomic<bool> clockKnown{false};
    std::atomic<long> wakeUps{-1};  // voluntary context switches of the waiter inside lock
    std::thread waiter([&] {
        clockid_t clock{};
        if (pthread_getcpuclockid(pthread_self(), &clock) == 0) {
            waiterClock = clock;
            clockKnown = true;
        }
        rusage before{};
        rusage after{};
        const bool counted = getrusage(RUSAGE_THREAD, &before) == 0;
        waiting = true;
        mutex.lock();
        if (counted && getrusage(RUSAGE_THREAD, &after) == 0)
            wakeUps = after.ru_nvcsw - before.ru_nvcsw;
        mutex.unlock();
    });
    EXPECT_TRUE(test::waitUntil([&] { return waiting.load(); }, std::chrono::seconds(10)));
    const auto blockedFor = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    EXPECT_TRUE(test::waitUntil([&] { return std::chrono::steady_clock::now() > blockedFor; },
                                std::chrono::seconds(10)));
    timespec used{};
    const bool measured = clockKnown.load() && clock_gettime(waiterClock.load(), &used) == 0;
    mutex.unlock();
    waiter.join();
    ASSERT_TRUE(measured);
    EXPECT_LT(used.tv_sec * 1000000000L + used.tv_nsec, 30000000L)
        << "the waiter spun instead of parking";
    ASSERT_GE(wakeUps.load(), 0) << "getrusage failed";
    // Each sleep that ends, by a time-out or a wake, is one voluntary switch; the waiter needs
    // one short sleep to see the hold is long and one sleep until the unlock (a few more when
    // the scheduler interleaves); a waiter that looked again every 50 us made over 500 here.
    EXPECT_LT(wakeUps.load(), 50) << "the waiter kept waking up while the lock stayed held";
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

// A lock in a heap object that the last of several contending threads frees right after its
// unlock, while the others' unlocks (which may wake a parked waiter) can still be running on
// other processors: none of them may touch the lock once it has given it up (the address
// sanitizer build reports such a touch, the thread sanitizer build a race with the free).
TEST(FairMutexTest, mayBeFreedByTheLastOfSeveralUnlockers) {
    struct Shared {
        FairMutex mutex;
        int left QUARN_GUARDED_BY(mutex) = 0;
    };
    constexpr int rounds = 300;
    constexpr int threads = 4;
    std::atomic<int> freed{0};
    for (int i = 0; i < rounds; ++i) {
        auto* shared = new Shared;
        shared->mutex.lock();
        shared->left = threads;
        shared->mutex.unlock();
        std::vector<std::thread> workers;
        workers.reserve(threads);
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([shared, &freed] {
                for (int k = 0; k < 20; ++k) {
                    shared->mutex.lock();
                    shared->mutex.unlock();
                }
                shared->mutex.lock();
                const bool last = --shared->left == 0;
                shared->mutex.unlock();
                if (last) {
                    delete shared;
                    freed.fetch_add(1);
                }
            });
        for (auto& worker : workers) worker.join();
    }
    EXPECT_EQ(freed.load(), rounds);
}

}  // namespace
}  // namespace quarn::os
