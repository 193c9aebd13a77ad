// Futex: the kernel calls under the platform's spin-then-park waits (the record lock, the
// local monitor queue), on a plain 32-bit atomic word of the process.
//
// A waiter spins for a few microseconds with cpuRelax between looks, then sleeps in
// futexWait on the value it last saw; whoever changes the word in a way a sleeper must see
// calls futexWake. Both calls are private to the process. Thread-safe; they hold no state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quarn::os {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
              "a futex word must be a plain 32-bit word");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "a futex word must be lock-free");

// Sleeps only while `word` still holds `expected`, and for at most `timeout` unless it is
// zero (then until woken). Spurious returns happen: the caller looks at the word again.
void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
               std::chrono::nanoseconds timeout = std::chrono::nanoseconds::zero());

// Wakes up to `count` sleepers of `word`. The word's memory may already be freed when this
// is called (a woken waiter may have taken a lock, released it and destroyed it): the kernel
// only looks the address up and does not read it, and a wake that reaches sleepers of a new
// object at the same address is a spurious wake-up, which they survive.
void futexWake(std::atomic<std::uint32_t>& word, int count = 1);

// One pause of a spin loop: tells the core a spinning thread waits (it yields the pipeline
// to the other hyper-thread and saves power), about as long as a look at the clock.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace quarn::os
