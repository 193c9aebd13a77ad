// Mutex, the scoped Lock, and Event, the binary event clients wait on for callbacks.
#pragma once

#include <condition_variable>
#include <mutex>

namespace quarn::lumet {

// A non-recursive mutex. Thread-safe.
class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void lock() { m.lock(); }
    void unlock() { m.unlock(); }
    bool tryLock() { return m.try_lock(); }
    std::mutex& native() { return m; }

private:
    std::mutex m;
};

// Locks a Mutex on construction and unlocks it on destruction; unlock() and lock() in between
// let go of it and take it again. One thread only.
class Lock {
public:
    explicit Lock(Mutex& mutex) : mutex(mutex) { mutex.lock(); }
    ~Lock() {
        if (locked) mutex.unlock();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    void lock() {
        if (!locked) {
            mutex.lock();
            locked = true;
        }
    }
    void unlock() {
        if (locked) {
            mutex.unlock();
            locked = false;
        }
    }
    bool ownsLock() const { return locked; }

private:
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
    std::mutex m;
    std::condition_variable cv;
    bool full;  // guarded by m
};

}  // namespace quarn::lumet
