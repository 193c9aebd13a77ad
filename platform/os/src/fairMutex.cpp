#include "quarn/os/fairMutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace quarn::os {

namespace {

static_assert(sizeof(std::atomic<std::uint64_t>) == sizeof(std::uint64_t),
              "the lock word must be a plain 64-bit word");
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the lock word must be lock-free");

// The 32-bit futex word: the low (serving) half of the 64-bit lock word.
std::uint32_t* servingHalf(std::atomic<std::uint64_t>& word) {
    auto* halves = reinterpret_cast<std::uint32_t*>(&word);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return halves;
#else
    return halves + 1;
#endif
}

void futexWait(std::atomic<std::uint64_t>& word, std::uint32_t expected) {
    // Sleeps only while the serving half still holds `expected`; spurious returns are fine.
    ::syscall(SYS_futex, servingHalf(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

void FairMutex::waitFor(std::uint32_t ticket) {
    for (int spin = 0; spin < 200; ++spin) {
        if (static_cast<std::uint32_t>(word.load()) == ticket) return;
        cpuRelax();
    }
    for (auto now = static_cast<std::uint32_t>(word.load()); now != ticket;
         now = static_cast<std::uint32_t>(word.load()))
        futexWait(word, now);
}

void FairMutex::wakeWaiters() {
    // Every waiter wakes and looks whether its ticket is served. The lock may already be
    // destroyed here (its next holder may have come and gone): a private futex wake only
    // looks the address up, it does not read it.
    ::syscall(SYS_futex, servingHalf(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace quarn::os
