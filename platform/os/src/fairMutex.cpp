#include "quarn/os/fairMutex.h"

#include <algorithm>
#include <chrono>

#include "quarn/os/futex.h"

namespace quarn::os {

namespace {

using Clock = std::chrono::steady_clock;

// How long a waiter spins, each time it is awake, before it parks: about what a holder of
// the record lock needs for a short pass, and far below the 40-50 us a sleep and a wake-up
// cost here, so a waiter that finds the lock held briefly does not pay them.
constexpr std::chrono::nanoseconds spinTime = std::chrono::microseconds(4);
// Pauses between looks at the clock while spinning (a look costs about as much as a pause).
constexpr unsigned pausesPerClockLook = 8;
// Most pauses between two looks at the word while spinning (a pause is some 30 ns here): about
// the shortest hold of the record lock, so a spinner still sees most releases in time, but
// reads the word a few times per hold rather than every pause. Longer gaps (16 pauses) gave
// the writer little more and cost a get at 1000 elements about half its rate: a get finds the
// lock held by a writer or a put that re-take it quickly, and must see a release in time.
constexpr unsigned maxBackoff = 4;
// A waiter that has waited this long switches the lock into hand-off mode.
constexpr std::chrono::nanoseconds starvationThreshold = std::chrono::milliseconds(1);

std::uint32_t parkedCount(std::uint32_t word) { return word >> 5; }

// How many pauses a new locker that finds the lock free but a spinner announced waits for that
// spinner to take it (a spinner looks every few pauses), before it takes the lock itself.
constexpr unsigned politePauses = 8;

// A waiter that has slept this long while the lock stayed held (the word unchanged) switches
// the lock into hand-off mode: a holder that keeps the lock this long would otherwise re-take
// it straight after its unlock, and the waiter would sit through a second long hold. About
// what a sleep and a wake-up cost here: handing off then costs the holder no more than that.
constexpr std::chrono::nanoseconds longHold = std::chrono::microseconds(50);
// How long a new locker that finds a hand-off under way sleeps at most before it looks again
// (and takes the handed-on lock itself if nobody has). It sleeps on a word with woken set, so
// no unlock wakes it for that value, and the value can come back (one waiter served, another
// registered) after the one wake went to a waiter not yet asleep: this time-out is then all
// that ends the hand-off, and the lock stays idle for as long. A sleep and a wake-up cost
// about as much, so a longer time-out saves little and a stall costs every waiter.
constexpr std::chrono::nanoseconds handOffSleep = longHold;

}  // namespace

void FairMutex::lockContended() {
    // When this waiter first found the lock held: read only then, so that taking a free lock
    // (one with waiters parked, which the fast path leaves to this function) costs no clock.
    Clock::time_point start{};
    bool started = false;
    // Registered: counted in the parked field, from the first park until the lock is ours.
    bool registered = false;
    // Whether the last sleep ran its full time with the word unchanged (one long hold).
    bool heldThroughSleep = false;
    std::uint32_t current = word.load(std::memory_order_relaxed);
    // A waiter is spinning for this lock: leave it the release it is watching for, rather than
    // re-take the lock at once as a thread that just unlocked it would (the spinner would
    // then see it held at nearly every look while the re-taker runs pass after pass).
    if ((current & (locked | spinning)) == spinning) {
        const std::uint32_t seen = current;
        for (unsigned i = 0; i < politePauses && current == seen; ++i) {
            cpuRelax();
            current = word.load(std::memory_order_relaxed);
        }
    }
    for (;;) {
        // Spin: take the lock whenever it is free; a registered waiter also takes it when it
        // is handed on (in hand-off mode the lock is never free, but a short hold may end in
        // a hand-off to this waiter, or end the mode, within the spin).
        // Between looks the waiter pauses for a number of pauses that doubles up to a cap:
        // every look pulls the word's cache line away from the holder, whose unlock (and next
        // lock, when it re-takes the lock) must then fetch it back. A waiter that looks less
        // often notices a release a little later, but costs the holder less.
        Clock::time_point spinEnd{};
        bool spinTimed = false;
        unsigned backoff = 1;
        unsigned pausesSinceClock = 0;
        for (;;) {
            if ((current & locked) == 0) {
                std::uint32_t next = (current | locked) & ~spinning;
                if (registered) next = (next - onePark) & ~woken;
                if (word.compare_exchange_weak(current, next, std::memory_order_acquire,
                                               std::memory_order_relaxed))
                    return;
                // Lost to another taker: it holds the lock now; look again after a pause.
            } else if (registered && (current & handOff) != 0) {
                // The lock stays locked: it is ours now. Served last, or after a short wait,
                // this waiter ends hand-off mode.
                std::uint32_t next = (current & ~(handOff | woken | spinning)) - onePark;
                if (parkedCount(next) == 0 || Clock::now() - start < starvationThreshold)
                    next &= ~starving;
                if (word.compare_exchange_weak(current, next, std::memory_order_acquire,
                                               std::memory_order_relaxed))
                    return;
                continue;
            } else if ((current & spinning) == 0) {
                // Announce this spinner to the next locker (the holder, re-locking at once).
                if (!word.compare_exchange_weak(current, current | spinning,
                                                std::memory_order_relaxed,
                                                std::memory_order_relaxed))
                    continue;
                current |= spinning;
            }
            if (!spinTimed || pausesSinceClock >= pausesPerClockLook) {
                const Clock::time_point now = Clock::now();
                if (!started) {
                    start = now;
                    started = true;
                }
                if (!spinTimed) {
                    spinEnd = now + spinTime;
                    spinTimed = true;
                } else if (now >= spinEnd) {
                    break;
                }
                pausesSinceClock = 0;
            }
            for (unsigned i = 0; i < backoff; ++i) cpuRelax();
            pausesSinceClock += backoff;
            backoff = std::min(backoff * 2, maxBackoff);
            current = word.load(std::memory_order_relaxed);
        }

        // Park, only on a held lock: its holder's unlock (or, in a hand-off, the waiter that
        // takes it) wakes a waiter again. Parking clears woken (the parking waiter has looked
        // at the word; the holder's unlock will wake one again), so that nobody sleeps on a
        // value with woken set and a wake is never lost: once woken is set, every waiter about
        // to sleep finds the word changed and looks again. The one exception is a new locker
        // that finds a hand-off under way: woken must stay (the taker is on its way), so it
        // sleeps with a time-out, which bounds what a lost wake could cost it.
        // A waiter that has waited long switches the lock into hand-off mode; one that has not
        // yet sleeps at most until it has, so that it does so on time even when no unlock
        // wakes it meanwhile (a holder that keeps the lock for a millisecond or more would
        // otherwise re-take it at least once before the waiter has looked again).
        // A registered waiter that switches the mode spins once more before it parks: the
        // next unlock hands it the lock, and if that comes soon it need not be woken for it.
        const std::chrono::nanoseconds waited = Clock::now() - start;
        const bool starved = waited >= starvationThreshold || heldThroughSleep;
        for (;;) {
            if ((current & locked) == 0 || (registered && (current & handOff) != 0)) break;
            if (starved && registered && (current & starving) == 0) {
                if (word.compare_exchange_weak(current, current | starving,
                                               std::memory_order_relaxed,
                                               std::memory_order_relaxed))
                    break;
                continue;
            }
            const bool duringHandOff = (current & handOff) != 0;
            std::uint32_t next = current;
            if (!registered) next += onePark;
            if (!duringHandOff) next &= ~woken;
            next &= ~spinning;  // another spinner announces itself again
            if (starved) next |= starving;
            if (next == current ||
                word.compare_exchange_weak(current, next, std::memory_order_relaxed,
                                           std::memory_order_relaxed)) {
                registered = true;
                const Clock::time_point sleptAt = Clock::now();
                futexWait(word, next,
                          duringHandOff ? handOffSleep
                          : starved     ? std::chrono::nanoseconds::zero()
                                        : std::min(longHold, starvationThreshold - waited));
                current = word.load(std::memory_order_relaxed);
                heldThroughSleep = current == next && Clock::now() - sleptAt >= longHold;
                break;
            }
        }
    }
}

void FairMutex::unlockContended(std::uint32_t current) {
    // Holding the lock, so the memory is alive for each try; the successful exchange is the
    // last touch of the memory.
    for (;;) {
        std::uint32_t next = 0;
        bool wake = false;
        if ((current & starving) != 0 && parkedCount(current) > 0) {
            // Hand-off mode: the lock stays locked and goes to the parked waiter that looks
            // first; one must be awake to look.
            next = current | handOff | woken;
            wake = (current & woken) == 0;
        } else {
            next = current & ~(locked | starving);
            wake = parkedCount(current) > 0 && (current & woken) == 0;
            if (wake) next |= woken;
        }
        if (word.compare_exchange_weak(current, next, std::memory_order_release,
                                       std::memory_order_relaxed)) {
            if (wake) futexWake(word);
            return;
        }
    }
}

}  // namespace quarn::os
