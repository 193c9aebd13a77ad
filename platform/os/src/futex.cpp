/*
 * Sleeps and wakes threads on a 32-bit atomic word through Linux futex calls, within one process.
 */
#include "quarn/os/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace quarn::os {

namespace {

std::uint32_t* futexAddress(std::atomic<std::uint32_t>& word) {
    return reinterpret_cast<std::uint32_t*>(&word);
}

}  // namespace

// A wake, timeout, signal or word not equal to `expected` all return alike, so callers must
// recheck the word.
void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
               std::chrono::nanoseconds timeout) {
    const auto count = timeout.count();
    // 1500000000 ns becomes 1 s plus 500000000 ns; zero or less waits without limit.
    const timespec relative{static_cast<std::time_t>(count / 1000000000),
                            static_cast<long>(count % 1000000000)};
    ::syscall(SYS_futex, futexAddress(word), FUTEX_WAIT_PRIVATE, expected,
              count > 0 ? &relative : nullptr, nullptr, 0);
}

void futexWake(std::atomic<std::uint32_t>& word, int count) {
    ::syscall(SYS_futex, futexAddress(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace quarn::os
