/*
 * Gathers the lines an output tap takes from a stream under one mutex, so that a test can query
 * them or sleep until they satisfy a predicate. The query methods work on a copy from lines(),
 * while waitFor tests the live vector under the lock. Two free helpers count the process's threads
 * and poll a condition.
 */
#include "coutCapture.h"

#include <dirent.h>

#include <iostream>
#include <thread>

namespace quarn::test {

CoutCapture::CoutCapture(std::ostream& stream)
    : tap(
          stream,
          [this](const std::string& line) {
              {
                  std::lock_guard<std::mutex> guard(mutex);
                  collected.push_back(line);
              }
              // Notified after the lock is dropped, so a woken waiter does not run straight into a
              // held mutex.
              changed.notify_all();
          },
          false) {}

CoutCapture::~CoutCapture() = default;

std::vector<std::string> CoutCapture::lines() const {
    std::lock_guard<std::mutex> guard(mutex);
    return collected;
}

std::size_t CoutCapture::countContaining(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& line : lines())
        if (line.find(part) != std::string::npos) ++n;
    return n;
}

std::vector<std::string> CoutCapture::linesStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : lines())
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    return out;
}

std::size_t CoutCapture::count(const std::string& exactLine) const {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line == exactLine;
    return n;
}

std::size_t CoutCapture::countStartingWith(const std::string& prefix) const {
    return linesStartingWith(prefix).size();
}

bool CoutCapture::waitFor(const std::function<bool(const std::vector<std::string>&)>& done,
                          std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(mutex);
    // `done` runs with the mutex held, so it must use the vector it is given: calling lines()
    // inside it would lock the same mutex twice.
    return changed.wait_for(guard, timeout, [&] { return done(collected); });
}

bool CoutCapture::waitForCount(const std::string& prefix, std::size_t n,
                               std::chrono::milliseconds timeout) const {
    return waitFor(
        [&](const std::vector<std::string>& all) {
            std::size_t found = 0;
            for (const auto& line : all) found += line.compare(0, prefix.size(), prefix) == 0;
            return found >= n;
        },
        timeout);
}

void CoutCapture::clear() {
    std::lock_guard<std::mutex> guard(mutex);
    collected.clear();
}

std::size_t threadCount() {
    static const bool warmedUp = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmedUp;
    std::size_t n = 0;
    // Holds one entry per thread, the calling one included; the dot check skips "." and "..". If
    // it cannot be opened, the result is 0.
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // One last check, so a condition that came true during the final sleep still counts.
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace quarn::test
