// FairMutex: a mutex that serves its waiters in the order they came (a ticket lock).
//
// A plain mutex lets the thread that just unlocked take the lock straight back, so a writer
// that re-locks in a tight loop can starve everyone else for as long as it runs. The record
// lock is such a case: a writer rewriting a large array holds it for most of every pass, and
// gets and puts on the same record must still get their turn. With FairMutex a waiter is
// served after at most the holders that were queued before it.
//
// Waiting spins briefly, then sleeps in the kernel. Not recursive. Thread-safe; meets the
// Lockable requirements (std::lock_guard, std::unique_lock).
#pragma once

#include <atomic>
#include <cstdint>

namespace quarn {

class FairMutex {
public:
    FairMutex() = default;
    FairMutex(const FairMutex&) = delete;
    FairMutex& operator=(const FairMutex&) = delete;

    void lock() {
        const std::uint32_t ticket = next.fetch_add(1);
        if (serving.load() != ticket) waitFor(ticket);
    }
    void unlock() {
        const std::uint32_t nowServing = serving.fetch_add(1) + 1;
        if (next.load() != nowServing) wakeWaiters();
    }
    // Takes the lock only when nobody holds it and nobody waits.
    bool try_lock() {
        std::uint32_t current = serving.load();
        std::uint32_t expected = current;
        return next.compare_exchange_strong(expected, current + 1);
    }

private:
    void waitFor(std::uint32_t ticket);
    void wakeWaiters();

    // Sequentially consistent throughout: unlock's read of `next` must see a waiter that is
    // about to sleep on `serving`, and that waiter's read of `serving` the unlock before it.
    std::atomic<std::uint32_t> next{0};     // the ticket the next locker draws
    std::atomic<std::uint32_t> serving{0};  // the ticket that holds the lock
};

}  // namespace quarn
