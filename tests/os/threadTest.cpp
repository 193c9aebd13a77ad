/*
 * Checks the thread wrapper from start to join or detach, with its name, stack size, scheduling
 * and error reporting, and then the sleep function and a runable's printed form. Most tests wrap a
 * lambda in a FunctionRunable, start a quarnThread on it and call exitWait before looking at what
 * the lambda wrote. That join is what lets the lambdas fill plain local variables without a lock.
 * Where the thread deletes itself there is nothing to join, so that test polls an atomic flag
 * instead.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "coutCapture.h"
#include "quarn/os/thread.h"

namespace quarn {
namespace {

// Runs a function once; records how often run() was called.
class FunctionRunable : public quarnThreadRunable {
public:
    explicit FunctionRunable(std::function<void()> body) : body(std::move(body)) {}
    void run() override {
        // Counted before the body runs, so a body that throws is counted too.
        calls.fetch_add(1);
        body();
    }
    // Atomic because the started thread increments it while the test's thread may read it.
    std::atomic<int> calls{0};

private:
    std::function<void()> body;
};

TEST(QuarnThread, ExitWaitReturnsAfterRunReturnedAndRunsOnce) {
    std::atomic<bool> finished{false};
    FunctionRunable runable([&] { finished.store(true); });
    quarnThread thread(runable, "worker", quarnThreadGetStackSize(0), 10);
    EXPECT_FALSE(thread.isStarted());
    thread.exitWait();  // never started: returns at once
    thread.start();
    thread.start();  // a second start does nothing
    thread.exitWait();
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(runable.calls.load(), 1);
    thread.exitWait();  // twice is fine
    EXPECT_TRUE(thread.isStarted());
    EXPECT_EQ(thread.getName(), "worker");
    EXPECT_EQ(thread.getPriority(), 10u);
}

TEST(QuarnThread, DestructorWaitsForRunToReturn) {
    std::atomic<bool> finished{false};
    FunctionRunable runable([&] {
        // The delay makes it likely that the destructor begins while run() is still busy; a
        // destructor that did not wait would then leave the flag false.
        quarnThreadSleep(0.02);
        finished.store(true);
    });
    {
        quarnThread thread(runable, "joiner", quarnThreadGetStackSize(0), 10);
        thread.start();
    }
    EXPECT_TRUE(finished.load());
}

TEST(QuarnThread, ExceptionInRunIsReportedInOneLineAndEndsOnlyThatThread) {
    // One row: the thread's name, a body that throws, and the exact line expected on cerr.
    struct Case {
        const char* name;
        std::function<void()> body;
        std::string line;
    };
    // The second row throws an int, which carries no what() text, so the report falls back to a
    // fixed phrase.
    const std::vector<Case> table = {
        {"longArrayGet", [] { throw std::runtime_error("channel gone"); },
         "thread \"longArrayGet\" ended by an exception: channel gone"},
        {"odd", [] { throw 42; }, "thread \"odd\" ended by an exception: unknown exception"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        // Made before the thread starts and read after the join, so the report falls inside the
        // capture. A fresh capture for each row keeps the rows' output apart.
        test::CoutCapture cerrLines(std::cerr);
        FunctionRunable runable(c.body);
        quarnThread thread(runable, c.name, quarnThreadGetStackSize(0), 10);
        thread.start();
        thread.exitWait();
        EXPECT_EQ(cerrLines.lines(), std::vector<std::string>{c.line});
    }
}

TEST(QuarnThread, NameIsVisibleToTheSystemCutTo15Characters) {
    // Linux keeps 16 bytes for a thread name, including the ending null. "arrayPerformance" has 16
    // characters and so loses its last "e", while "checker" fits whole.
    const std::pair<std::string, std::string> table[] = {
        {"checker", "checker"},
        {"arrayPerformance", "arrayPerformanc"},
    };
    for (const auto& [given, seen] : table) {
        std::string observed;
        FunctionRunable runable([&observed] {
            char name[32] = {};
            // If the call fails, observed stays empty and the comparison below fails.
            if (pthread_getname_np(pthread_self(), name, sizeof name) == 0) observed = name;
        });
        quarnThread thread(runable, given, quarnThreadGetStackSize(0), 90);
        thread.start();
        thread.exitWait();
        EXPECT_EQ(observed, seen);
        EXPECT_EQ(thread.getName(), given);  // the object keeps the full name
    }
}

TEST(QuarnThread, StackOfTheRequestedSize) {
    EXPECT_GE(quarnThreadGetStackSize(0), 1024u * 1024u);
    // Only the order of the sizes is checked, and equal sizes are allowed.
    EXPECT_LE(quarnThreadGetStackSize(quarnThreadStackSmall),
              quarnThreadGetStackSize(quarnThreadStackMedium));
    EXPECT_LE(quarnThreadGetStackSize(quarnThreadStackMedium),
              quarnThreadGetStackSize(quarnThreadStackBig));
    EXPECT_EQ(quarnThreadGetStackSize(7), quarnThreadGetStackSize(quarnThreadStackBig));

    const unsigned int requested = quarnThreadGetStackSize(1);
    // Stays zero if the attributes can't be read, which makes the final check fail instead of
    // passing unnoticed.
    std::size_t actual = 0;
    FunctionRunable runable([&actual] {
        pthread_attr_t attr;
        // Asks for the attributes of the running thread, not the defaults for new ones. A
        // successful call fills attr with resources that must be released by the destroy call
        // below.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &actual);
            pthread_attr_destroy(&attr);
        }
    });
    quarnThread thread(runable, "stack", requested, 10);
    thread.start();
    thread.exitWait();
    // A lower bound, since the system may give more than was asked for, for example by rounding
    // up.
    EXPECT_GE(actual, requested);
}

TEST(QuarnThread, DeletedOnItsOwnThreadDetachesInsteadOfJoining) {
    std::unique_ptr<quarnThread> thread;
    std::atomic<bool> deleted{false};
    FunctionRunable runable([&] {
        thread.reset();  // would deadlock if the destructor joined here
        deleted.store(true);
    });
    // Created after the runable because the thread needs it, while the lambda reaches the pointer
    // by reference and so sees the value assigned here.
    thread = std::make_unique<quarnThread>(runable, "selfDelete", quarnThreadGetStackSize(0), 10);
    // Taken before the start, because afterwards the new thread may reset the unique_ptr at any
    // moment; this thread doesn't touch it again while waiting.
    quarnThread* raw = thread.get();
    raw->start();
    // The thread detaches itself, so the flag is polled, for ten seconds at most, and a deadlock
    // shows as a failure.
    EXPECT_TRUE(test::waitUntil([&] { return deleted.load(); }, std::chrono::seconds(10)));
}

// A thread may call exitWait on itself (it returns at once) while its owner is already
// joining it; the owner holds the object's lock during the join, so the thread must not
// wait for that lock, or neither ever returns.
TEST(QuarnThread, ExitWaitOnItselfWhileTheOwnerJoinsReturns) {
    std::atomic<bool> ownerJoining{false};
    std::atomic<bool> returned{false};
    quarnThread* self = nullptr;
    FunctionRunable runable([&] {
        while (!ownerJoining.load()) quarnThreadSleep(0.001);
        quarnThreadSleep(0.02);  // makes it likely that the owner is inside exitWait by now
        self->exitWait();
        returned.store(true);
    });
    quarnThread thread(runable, "selfWait", quarnThreadGetStackSize(0), 10);
    // Must come before start(): the pointer is not atomic, and the body relies on it being set
    // before its thread exists.
    self = &thread;
    thread.start();
    ownerJoining.store(true);
    thread.exitWait();
    EXPECT_TRUE(returned.load());
}

TEST(QuarnThread, RealTimeSchedulingOnlyWhenAskedForAndSilentWhenRefused) {
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "QUARN_THREAD_REALTIME=1" : "not asked");
        // No other thread runs while the variable changes: start() reads it on this thread,
        // and the thread of the turn before has been joined.
        if (asked)
            setenv("QUARN_THREAD_REALTIME", "1", 1);  // NOLINT(concurrency-mt-unsafe)
        else
            unsetenv("QUARN_THREAD_REALTIME");  // NOLINT(concurrency-mt-unsafe)
        // Matches neither policy tested below, so the test fails if the body never fills it in.
        int policy = -1;
        sched_param param{};
        FunctionRunable runable([&] { pthread_getschedparam(pthread_self(), &policy, &param); });
        test::CoutCapture cerrLines(std::cerr);
        quarnThread thread(runable, "writer", quarnThreadGetStackSize(0), 90);
        thread.start();
        thread.exitWait();
        // Cleared at the end of each turn so that the setting doesn't reach later tests in this
        // process.
        unsetenv("QUARN_THREAD_REALTIME");  // NOLINT(concurrency-mt-unsafe): joined, as above
        EXPECT_EQ(runable.calls.load(), 1);
        // Holds in both turns: being refused real-time scheduling must not print anything to cerr.
        EXPECT_TRUE(cerrLines.lines().empty());
        EXPECT_EQ(thread.getPriority(), 90u);
        if (!asked) {
            EXPECT_EQ(policy, SCHED_OTHER);  // a priority alone never makes a thread real-time
        } else if (policy == SCHED_FIFO) {   // granted: 90 of 0..99 lies high in the range
            // The range is asked of the system, not assumed. With Linux's 1..99, priority 90 maps
            // to 1 + 90 * 98 / 99 = 1 + 89 = 90. Multiplying first matters, as 90 / 99 in integers
            // would be 0.
            const int lowest = sched_get_priority_min(SCHED_FIFO);
            const int highest = sched_get_priority_max(SCHED_FIFO);
            EXPECT_EQ(param.sched_priority, lowest + 90 * (highest - lowest) / 99);
        } else {
            EXPECT_EQ(policy, SCHED_OTHER);  // refused: normal scheduling
        }
    }
}

TEST(QuarnThreadSleep, SleepsAtLeastTheTimeAndNotForNothing) {
    // A steady clock, so that setting the system time can't distort the measured spans.
    auto start = std::chrono::steady_clock::now();
    quarnThreadSleep(0.0);
    quarnThreadSleep(-3.0);
    // The wide bound tolerates a busy machine, yet would still catch -3.0 being slept as three
    // seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    start = std::chrono::steady_clock::now();
    quarnThreadSleep(0.03);
    // Only a lower bound, as a sleep may overrun by any amount under load.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST(QuarnThreadRunable, ShowWritesOneLine) {
    test::CoutCapture capture;
    FunctionRunable runable([] {});
    runable.show(0);
    const auto lines = capture.lines();
    // An assertion that ends the test here, since lines[0] below needs at least one line.
    ASSERT_EQ(lines.size(), 1u);
    // Searches for the class name instead of comparing the whole line, which leaves the
    // surrounding text free to change.
    EXPECT_NE(lines[0].find("FunctionRunable"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace quarn
