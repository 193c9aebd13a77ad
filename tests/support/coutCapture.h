// Test helpers: a capture of std::cout (or another stream, such as std::cerr) that collects
// whole lines from any thread, and waiting for a condition with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "quarn/os/outputTap.h"

namespace quarn::test {

// While alive, every line written to the stream (std::cout unless another is given) is
// collected and not shown. Thread-safe.
class CoutCapture {
public:
    explicit CoutCapture(std::ostream& stream = std::cout);
    ~CoutCapture();
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;

    // All lines so far, without line ends.
    std::vector<std::string> lines() const;
    // Lines that start with `prefix`.
    std::vector<std::string> linesStartingWith(const std::string& prefix) const;
    std::size_t count(const std::string& exactLine) const;
    std::size_t countStartingWith(const std::string& prefix) const;
    std::size_t countContaining(const std::string& part) const;
    // Waits until `done(lines)` is true or the timeout passes; returns the last answer.
    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Waits until at least `n` lines start with `prefix`.
    bool waitForCount(const std::string& prefix, std::size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    void clear();

private:
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::string> collected;  // guarded by mutex
    os::OutputTap tap;                   // last: installed after the members above exist
};

// Threads of the process now (from /proc/self/task). One thread is started and joined before
// the first count, since some runtimes (the thread sanitizer's) add a helper thread of their
// own at the first one, which would otherwise show as a thread left behind.
std::size_t threadCount();

// Polls `condition` every millisecond until it is true or `timeout` passes.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace quarn::test
