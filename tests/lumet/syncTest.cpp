#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "quarn/lumet/sync.h"

namespace quarn::lumet {
namespace {

TEST(Event, SignalGivenBeforeTheWaitIsRemembered) {
    Event event;
    std::thread signaller([&] { event.signal(); });
    signaller.join();  // the signal is given and done before anyone waits
    EXPECT_TRUE(event.wait(5.0));
    EXPECT_FALSE(event.tryWait());  // consumed
}

TEST(Event, SeveralSignalsWakeOneWaitOnce) {
    Event event;
    std::thread signaller([&] {
        for (int i = 0; i < 3; ++i) event.signal();
    });
    signaller.join();
    EXPECT_TRUE(event.wait(5.0));
    EXPECT_FALSE(event.wait(0.02));
}

TEST(Event, BlockedWaiterWakesOnASignalFromAnotherThread) {
    Event request;
    Event reply;
    std::atomic<int> woken{0};
    std::thread waiter([&] {
        for (int i = 0; i < 2; ++i) {
            request.wait();
            woken.fetch_add(1);
            reply.signal();
        }
    });
    for (int i = 1; i <= 2; ++i) {
        request.signal();
        ASSERT_TRUE(reply.wait(10.0));
        EXPECT_EQ(woken.load(), i);
    }
    waiter.join();
}

TEST(Event, TimedWaitGivesFalseWhenNothingCame) {
    Event event;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.wait(0.05));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_FALSE(event.wait(0.0));
    EXPECT_FALSE(event.wait(-1.0));
    Event full(true);
    EXPECT_TRUE(full.wait(0.0));
}

// A waiter commonly frees the event as soon as its wait returns (a requester on the stack,
// a callback that signals from another thread). signal() must be done with the event by the
// time a waiter can see the signal, or it touches freed memory (the sanitizer builds report
// it; without them a freed condition variable may be signalled).
TEST(Event, MayBeFreedByTheWaiterAsSoonAsTheSignalIsSeen) {
    constexpr int rounds = 2000;
    int seen = 0;
    for (int i = 0; i < rounds; ++i) {
        auto* event = new Event;
        std::thread signaller([event] { event->signal(); });
        while (!event->tryWait()) std::this_thread::yield();
        delete event;
        ++seen;
        signaller.join();
    }
    EXPECT_EQ(seen, rounds);
}

TEST(Lock, UnlockAndRelockInBetween) {
    Mutex mutex;
    {
        Lock lock(mutex);
        EXPECT_TRUE(lock.ownsLock());
        lock.unlock();
        const bool released = mutex.tryLock();
        EXPECT_TRUE(released);
        if (released) mutex.unlock();
        lock.lock();
        EXPECT_FALSE(mutex.tryLock());
    }
    const bool releasedByDestructor = mutex.tryLock();
    EXPECT_TRUE(releasedByDestructor);
    if (releasedByDestructor) mutex.unlock();
}

}  // namespace
}  // namespace quarn::lumet
