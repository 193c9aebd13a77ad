// Mutex, the scoped Lock, and Event, the binary event clients wait on for callbacks.
//
// Mutex and Lock carry the lock annotations of quarn/os/threadAnnotations.h, so that clang's
// thread-safety analysis checks the data marked QUARN_GUARDED_BY(a Mutex): std::mutex and
// std::lock_guard carry none, and data guarded by them is not checked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "quarn/os/futex.h"
#include "quarn/os/threadAnnotations.h"

namespace quarn::lumet {

// A non-recursive mutex that spins briefly before it blocks. Thread-safe.
class QUARN_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    // A holder lets go within a short critical section, far sooner than a blocked thread is
    // woken (tens of microseconds): so a few tries first, for at most about a microsecond or
    // two, and only then the kernel's wait.
    void lock() QUARN_ACQUIRE() {
        for (int i = 0; i < spinTries; ++i) {
            if (m.try_lock()) return;
            os::cpuRelax();
        }
        m.lock();
    }
    void unlock() QUARN_RELEASE() { m.unlock(); }
    bool tryLock() QUARN_TRY_ACQUIRE(true) { return m.try_lock(); }
    std::mutex& native() { return m; }

private:
    static constexpr int spinTries = 64;
    std::mutex m;
};

// Locks a Mutex on construction and unlocks it on destruction; unlock() and lock() in between
// let go of it and take it again. One thread only.
class QUARN_SCOPED_CAPABILITY Lock {
public:
    explicit Lock(Mutex& mutex) QUARN_ACQUIRE(mutex) : mutex(mutex) { mutex.lock(); }
    ~Lock() QUARN_RELEASE() {
        if (locked) mutex.unlock();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    void lock() QUARN_ACQUIRE() {
        if (!locked) {
            mutex.lock();
            locked = true;
        }
    }
    void unlock() QUARN_RELEASE() {
        if (locked) {
            mutex.unlock();
            locked = false;
        }
    }
    bool ownsLock() const { return locked; }

    // With the lock held: waits on `cv`, letting go of the mutex while blocked and holding it
    // again on return (so, as the analysis sees it, the lock is held throughout). May return
    // without a notification, as std::condition_variable::wait does: wait in a loop on the
    // condition.
    void wait(std::condition_variable& cv) {
        Adopted adopted(mutex);
        cv.wait(adopted.native);
    }
    // The same, waiting at most until `deadline`; false when it has passed.
    template <typename Clock, typename Duration>
    bool waitUntil(std::condition_variable& cv,
                   const std::chrono::time_point<Clock, Duration>& deadline) {
        Adopted adopted(mutex);
        return cv.wait_until(adopted.native, deadline) == std::cv_status::no_timeout;
    }

private:
    // Lends the locked std::mutex to a std::unique_lock for one wait and takes it back, also
    // when the wait throws (it locks again first), so that this Lock stays the one to unlock it.
    struct Adopted {
        explicit Adopted(Mutex& mutex) : native(mutex.native(), std::adopt_lock) {}
        ~Adopted() { native.release(); }
        Adopted(const Adopted&) = delete;
        Adopted& operator=(const Adopted&) = delete;
        std::unique_lock<std::mutex> native;
    };

    Mutex& mutex;
    bool locked = true;
};

// A binary event: signal() sets it, wait() blocks until it is set and clears it. A signal
// given while nobody waits is remembered; several signals before one wait wake it once.
// Thread-safe; any number of threads may signal, one thread at a time should wait.
// The waiter may destroy the event as soon as its wait has returned true: signal() is done
// with the event by then.
class Event {
public:
    explicit Event(bool full = false) : full(full) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void signal();
    // Blocks until signalled; consumes the signal.
    void wait();
    // Waits at most `timeout` seconds; true when the signal came (and was consumed).
    bool wait(double timeout);
    // Consumes a pending signal if there is one; never blocks.
    bool tryWait();

private:
    Mutex m;
    std::condition_variable cv;
    bool full QUARN_GUARDED_BY(m);
};

}  // namespace quarn::lumet
