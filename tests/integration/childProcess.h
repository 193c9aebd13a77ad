// A program run as a child process for end-to-end tests: its standard output and error are
// collected from pipes by a reader thread, and the test can wait for a line or for the exit
// with a deadline, send it signals, and is sure the child is gone when the object is.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quarn::test {

class ChildProcess {
public:
    // Starts `program` with `args` (not including the program itself).
    ChildProcess(const std::string& program, const std::vector<std::string>& args);
    // Kills the child if it still runs, reaps it and joins the reader.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Complete lines of standard output so far (without line ends).
    std::vector<std::string> outLines() const;
    std::string out() const;
    std::string err() const;

    // Waits until `done(outLines)` is true; false when the timeout passes first.
    bool waitForOutput(const std::function<bool(const std::vector<std::string>&)>& done,
                       std::chrono::milliseconds timeout);
    // Waits for the exit: its status (WEXITSTATUS, or 128 + signal), empty after the timeout.
    // Output is complete once this has returned a status.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    void sendSignal(int signal);

private:
    void readAll(int outFd, int errFd);

    pid_t pid = -1;
    std::optional<int> status;  // test thread only
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::string outText;  // guarded by mutex
    std::string errText;  // guarded by mutex
    bool closed = false;  // guarded by mutex: both pipes reached end of file
    std::thread reader;
};

}  // namespace quarn::test
