// FairMutex: a mutex that serves its waiters in the order they came (a ticket lock).
//
// A plain mutex lets the thread that just unlocked take the lock straight back, so a writer
// that re-locks in a tight loop can starve everyone else for as long as it runs. The record
// lock is such a case: a writer rewriting a large array holds it for most of every pass, and
// gets and puts on the same record must still get their turn. With FairMutex a waiter is
// served after at most the holders that were queued before it.
//
// Waiting spins briefly, then sleeps in the kernel; an unlock that sees waiters wakes them
// all and each looks whether its ticket is served (cheap for the few waiters a record has).
// Not recursive. Thread-safe; meets the Lockable requirements (std::lock_guard,
// std::unique_lock). As with std::mutex, the object may be destroyed as soon as the last
// unlock has returned on every thread: unlock touches the lock's memory with one atomic
// operation, and only the kernel's wake call (which does not read the memory) follows it.
// lock, unlock and try_lock carry the lock annotations of threadAnnotations.h (a lock taken
// through std::lock_guard is not seen by the analysis, which does not look into it).
#pragma once

#include <atomic>
#include <cstdint>

#include "quarn/os/threadAnnotations.h"

namespace quarn::os {

class QUARN_CAPABILITY("mutex") FairMutex {
public:
    FairMutex() = default;
    FairMutex(const FairMutex&) = delete;
    FairMutex& operator=(const FairMutex&) = delete;

    void lock() QUARN_ACQUIRE() {
        const std::uint64_t before = word.fetch_add(oneTicket);
        const auto ticket = static_cast<std::uint32_t>(before >> 32);
        if (static_cast<std::uint32_t>(before) != ticket) waitFor(ticket);
    }
    void unlock() QUARN_RELEASE() {
        // Only the holder changes the serving half, so it can read it plainly. Adding 1 to a
        // serving half of 0xffffffff would carry into the ticket half; the other increment
        // wraps the serving half to 0 and leaves the ticket half as it was.
        const auto serving = static_cast<std::uint32_t>(word.load(std::memory_order_relaxed));
        const std::uint64_t increment = serving == 0xffffffffu ? 0xffffffff00000001u : 1u;
        const std::uint64_t before = word.fetch_add(increment);
        if (static_cast<std::uint32_t>(before >> 32) != serving + 1) wakeWaiters();
    }
    // Takes the lock only when nobody holds it and nobody waits.
    bool try_lock() QUARN_TRY_ACQUIRE(true) {
        std::uint64_t current = word.load();
        if (static_cast<std::uint32_t>(current >> 32) != static_cast<std::uint32_t>(current))
            return false;
        return word.compare_exchange_strong(current, current + oneTicket);
    }

private:
    void waitFor(std::uint32_t ticket);
    void wakeWaiters();

    static constexpr std::uint64_t oneTicket = std::uint64_t{1} << 32;
    // High half: the ticket the next locker draws; low half: the ticket that holds the lock
    // (the futex word waiters sleep on). One word, so that unlock learns with the same atomic
    // operation that hands the lock on whether anyone waits, and never reads the lock again.
    // Sequentially consistent read-modify-writes throughout: a waiter that drew its ticket
    // before an unlock is seen by that unlock, and one that drew it after sees the unlock.
    std::atomic<std::uint64_t> word{0};
};

}  // namespace quarn::os
