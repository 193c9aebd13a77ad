#include "quarn/lumet/sync.h"

#include <chrono>

namespace quarn::lumet {

void Event::signal() {
    // Notify with the mutex held: a waiter sees `full` only after the lock is released, and
    // may free the event at once; after the unlock this call must not touch it any more.
    Lock guard(m);
    full = true;
    cv.notify_one();
}

void Event::wait() {
    Lock guard(m);
    while (!full) guard.wait(cv);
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
    Lock guard(m);
    while (!full)
        if (!guard.waitUntil(cv, deadline)) break;
    if (!full) return false;
    full = false;
    return true;
}

bool Event::tryWait() {
    Lock guard(m);
    if (!full) return false;
    full = false;
    return true;
}

}  // namespace quarn::lumet
