#include "quarn/os/fairMutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace quarn {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
              "futex needs a plain 32-bit word");

void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    // Sleeps only while the word still holds `expected`; spurious returns are fine.
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
              nullptr, nullptr, 0);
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
        if (serving.load() == ticket) return;
        cpuRelax();
    }
    for (std::uint32_t now = serving.load(); now != ticket; now = serving.load())
        futexWait(serving, now);
}

void FairMutex::wakeWaiters() {
    // Every waiter wakes and looks whether its ticket is served; there are few of them.
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&serving), FUTEX_WAKE_PRIVATE, INT_MAX,
              nullptr, nullptr, 0);
}

}  // namespace quarn
