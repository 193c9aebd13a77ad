// A program the benchmark runs as a process of its own (a served record, a monitor client of
// sorvend-perf), for the scenarios that need separate processes: a server measured by itself,
// clients that each have their own connection.
//
// Its standard output is read by a thread of the object's own, each line stamped with the time
// it came, so that the child never blocks on a full pipe; standard error is kept for a failure
// message. The kernel sends the child SIGTERM should the benchmark end without cleaning up, and
// the destructor kills and reaps a child still running: no child outlives the benchmark.
//
// Threads: construct, signal, stop and destroy on one thread (the one that started it: the
// kernel's notice of the parent's end is tied to that thread); lines(), errorText() and
// waitForLines() from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quarn/lumet/sync.h"

namespace quarn::bench {

class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;
    struct Line {
        Clock::time_point t;  // when the benchmark read it
        std::string text;     // without the line end
    };

    // Starts `program` with `args` (not including the program itself), standard input from
    // /dev/null. Throws std::system_error when the process cannot be made; a program that
    // cannot be executed exits with status 127 and says so on its standard error.
    ChildProcess(const std::string& program, const std::vector<std::string>& args);
    // Kills the child if it still runs, reaps it and joins the reader.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return child; }
    // Complete lines of standard output so far.
    std::vector<Line> lines() const;
    // Standard error so far.
    std::string errorText() const;
    // Waits until `done(lines)` is true, the child's output has ended, or `deadline` passes;
    // returns what `done` said last.
    bool waitForLines(const std::function<bool(const std::vector<Line>&)>& done,
                      Clock::time_point deadline) const;

    void signal(int number);
    // Asks the child to end (SIGTERM, after SIGCONT should it be stopped), waits up to `grace`
    // for it to exit, kills it after that, and reaps it. Returns its exit status, or 128 plus
    // the signal that ended it. A second call returns the same status.
    int stop(Clock::duration grace);

private:
    void read(int outFd, int errFd);

    pid_t child = -1;
    int status = -1;  // once reaped; the starting thread only
    mutable lumet::Mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Line> outLines QUARN_GUARDED_BY(mutex);
    std::string partial QUARN_GUARDED_BY(mutex);  // standard output after the last line end
    std::string errText QUARN_GUARDED_BY(mutex);
    bool ended QUARN_GUARDED_BY(mutex) = false;  // both pipes reached their end
    std::thread reader;
};

// CPU seconds (user and system) the process `pid` has used so far, its threads' time on the
// processor summed at nanosecond resolution (/proc/PID/task/*/schedstat); threads that have
// already ended are missing from that sum, so it serves to measure a stretch in which the
// process keeps its threads. Falls back to the clock-tick figures of /proc/PID/stat; -1 when
// the process cannot be read.
double processCpuSeconds(pid_t pid);
// The highest resident memory of the process `pid` so far in MiB (VmHWM); -1 when unreadable.
double processPeakMiB(pid_t pid);

}  // namespace quarn::bench
