#include "quarn/lumet/sync.h"

#include <chrono>

namespace quarn::lumet {

void Event::signal() {
    // Notify with the mutex held: a waiter sees `full` only after the lock is released, and
    // may free the event at once; after the unlock this call must not touch it any more.
    std::lock_guard<std::mutex> guard(m);
    full = true;
    cv.notify_one();
}

void Event::wait() {
    std::unique_lock<std::mutex> guard(m);
    cv.wait(guard, [this] { return full; });
    full = false;
}

bool Event::wait(double timeout) {
    if (!(timeout > 0)) return tryWait();  // also catches NaN
    // Beyond a year the wait is as good as unbounded; the cap keeps the clock arithmetic finite.
    constexpr double maxTimeout = 365.0 * 24 * 3600;
    if (timeout > maxTimeout) timeout = maxTimeout;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeout));
    std::unique_lock<std::mutex> guard(m);
    if (!cv.wait_until(guard, deadline, [this] { return full; })) return false;
    full = false;
    return true;
}

bool Event::tryWait() {
    std::lock_guard<std::mutex> guard(m);
    if (!full) return false;
    full = false;
    return true;
}

}  // namespace quarn::lumet
