// FairMutex: a mutex that lets the running thread re-take it cheaply and still serves every
// waiter within a bounded time.
//
// A plain mutex lets the thread that just unlocked take the lock straight back, so a writer
// that re-locks in a tight loop can starve everyone else for as long as it runs. The record
// lock is such a case: a writer rewrites an array under it pass after pass, and gets and
// puts on the same record must still get their turn. Handing the lock to the next waiter on
// every unlock would serve them, but then every pass of the writer pays a kernel wake-up and
// a sleep (the writer and the waiters move in lock-step). So FairMutex works in two modes:
//
// - Normal mode. Whoever finds the lock free takes it, the thread that just unlocked
//   included (barging). A waiter first spins for a few microseconds, trying to take the lock
//   whenever it sees it free, then parks on a futex. While it spins it looks at the lock's
//   word only every few pauses (the gap doubles up to a small cap): each look takes the word's
//   cache line from the holder, whose unlock then has to fetch it back. A spinner announces
//   itself in the word, and a locker that finds the lock free but a spinner announced waits a
//   few pauses for the spinner to take it before it takes it itself: a thread that unlocks
//   and re-locks at once (a writer pass after pass) then lets a spinning get or put in at the
//   next release, instead of the spinner seeing the lock held at nearly every look and
//   parking. It costs the re-locking thread those pauses only while someone spins.
//   An unlock wakes one parked waiter, and only when one is parked and no woken waiter is
//   still on its way (a spinning one costs the unlock nothing); the woken waiter spins and
//   tries again, and parks again if it loses.
// - Hand-off mode (starvation mode). A waiter that has been waiting for longer than about a
//   millisecond switches the lock into it, and so does one that slept 50 us while the lock
//   stayed held (a holder keeping it that long would re-take it straight after its unlock,
//   and the waiter would sit through a second long hold). Until it has switched the mode, a
//   parked waiter sleeps at most 50 us at a time, so it does not depend on an unlock to notice
//   either. Then an unlock
//   does not free the lock but hands it to a waiter that registered to park (the one that
//   switched the mode spins once more first, so a short hold hands it the lock without a
//   wake-up), and new lockers do not take it (they find it held, spin, and park): the
//   waiters are served in turn. The waiter served last (none left parked), or one served
//   after waiting less than the threshold, switches the mode off. (A new locker that finds a
//   hand-off under way parks for at most 50 us; if the lock has still not been taken then,
//   it takes it itself, rather than leave the lock idle behind a slow riser. It cannot sleep
//   until woken: the wake for the hand-off may already have gone to nobody, to a waiter that
//   had registered but not yet gone to sleep, and the word may since have come back to the
//   very value that locker sleeps on, one waiter served and another registered.)
//
// So a waiter is kept out for about a millisecond (or to the end of a long hold) plus a wake-up
// and the hand-offs to the waiters before it (the kernel wakes sleepers of one priority in the
// order they slept). Uncontended, lock and unlock are one atomic operation each, and an unlock
// with no waiter parked makes no system call.
//
// Not recursive. Thread-safe; meets the Lockable requirements (std::lock_guard,
// std::unique_lock). As with std::mutex, the object may be destroyed as soon as the last
// unlock has returned on every thread: unlock touches the lock's memory with atomic
// operations only (while it still holds the lock, and the last of them gives the lock up or
// away), and only the kernel's wake call (which does not read the memory) follows them.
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
        std::uint32_t expected = 0;
        if (!word.compare_exchange_strong(expected, locked, std::memory_order_acquire,
                                          std::memory_order_relaxed))
            lockContended();
    }
    void unlock() QUARN_RELEASE() {
        std::uint32_t expected = locked;
        if (!word.compare_exchange_strong(expected, 0, std::memory_order_release,
                                          std::memory_order_relaxed))
            unlockContended(expected);
    }
    // Takes the lock when nobody holds it (also when waiters are parked, as lock may). Fails
    // while it is held, and in hand-off mode, where it is always held.
    bool try_lock() QUARN_TRY_ACQUIRE(true) {
        std::uint32_t current = word.load(std::memory_order_relaxed);
        while ((current & locked) == 0)
            if (word.compare_exchange_weak(current, current | locked, std::memory_order_acquire,
                                           std::memory_order_relaxed))
                return true;
        return false;
    }

    // Whether the lock is in hand-off mode at this moment (a snapshot, for tests and
    // diagnostics: it may change as soon as it is read).
    bool handingOff() const { return (word.load(std::memory_order_relaxed) & starving) != 0; }

private:
    void lockContended();
    void unlockContended(std::uint32_t current);

    // The state word, which is also the futex word parked waiters sleep on:
    //   bit 0  locked   someone holds the lock (also while it is being handed off)
    //   bit 1  woken    an unlock has woken a parked waiter that has not looked at the word yet
    //   bit 2  handOff  the holder has handed the lock on: the first parked waiter to look takes it
    //   bit 3  starving hand-off mode
    //   bit 4  spinning a waiter spins for the lock (a hint for a thread that re-locks at once)
    //   bits 5..31      parked: waiters that registered to park and have not taken the lock yet
    //                   (asleep, about to sleep, or woken and trying again)
    // Invariants, kept by every transition:
    //   I1 parked > 0 and not locked implies woken: whenever the lock is free while waiters
    //      are registered, one of them is awake (or being woken) and will try to take it.
    //   I2 a waiter sleeps only on a value with locked set, and clears woken in the same
    //      operation with which it parks, so the holder's unlock wakes someone again. So once
    //      an unlock has set woken, a waiter about to sleep finds the word changed and looks
    //      again: no wake is lost. The one exception, a new locker that finds a hand-off under
    //      way (woken must stay for the waiter on its way to take it), sleeps with a time-out.
    //   I3 starving implies locked and parked > 0; handOff implies locked and starving.
    //      In hand-off mode the lock is never free, so no new locker can barge.
    // Transitions: lock takes a free lock (0 -> locked on the fast path, setting locked and,
    // for a registered waiter, taking itself off the count and clearing woken); a waiter
    // registers or re-parks only while the lock is held; unlock clears locked (fast path:
    // locked -> 0), setting woken and waking one sleeper when parked > 0 and woken is clear;
    // in hand-off mode unlock sets handOff instead of clearing locked, and the waiter that
    // takes it clears handOff and woken and takes itself off the count.
    static constexpr std::uint32_t locked = 1u;
    static constexpr std::uint32_t woken = 2u;
    static constexpr std::uint32_t handOff = 4u;
    static constexpr std::uint32_t starving = 8u;
    static constexpr std::uint32_t spinning = 16u;
    static constexpr std::uint32_t onePark = 32u;
    // On a cache line of its own: waiters poll it while spinning, and must not pull in the
    // data the holder is writing (the record's fields lie next to its lock).
    alignas(64) std::atomic<std::uint32_t> word{0};
};

}  // namespace quarn::os
