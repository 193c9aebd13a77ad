// Threads with names, stack sizes and priorities, and sleeping.
//
// A quarnThread runs the run() of a quarnThreadRunable once, on a thread of its own, after
// start(). The thread carries a name visible to the system (top -H, /proc; Linux keeps the first
// 15 characters), the stack size it was given and its priority. An exception that escapes run()
// is caught by the thread, reported in one line on standard error naming the thread, and ends
// the thread; it never ends the process.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace quarn {

// The body of a thread. The runnable is owned by whoever created the quarnThread; it must
// outlive the thread's run.
class quarnThreadRunable {
public:
    virtual ~quarnThreadRunable();
    // Called once on the new thread.
    virtual void run() = 0;
    // Writes a short description to standard output; level 0 is one line.
    virtual void show(unsigned int level) const;
};

// Stack-size classes; the small class is large enough for the sanitizer builds.
enum quarnThreadStackSizeClass {
    quarnThreadStackSmall = 0,
    quarnThreadStackMedium = 1,
    quarnThreadStackBig = 2
};

// Bytes of stack for a class.
unsigned int quarnThreadGetStackSize(quarnThreadStackSizeClass sizeClass);
// Same, for the class value as a number (0 small, 1 medium, 2 big; anything else is big).
unsigned int quarnThreadGetStackSize(int sizeClass);

// Sleeps the calling thread for the given seconds; zero or less returns at once.
void quarnThreadSleep(double seconds);

// A thread of the platform. Not copyable. start(), exitWait() and the destructor are called
// from the thread that owns the object (never from the thread itself, except that deleting
// the object from its own thread detaches instead of joining). Thread-safe otherwise.
class quarnThread {
public:
    // priority: 0 (lowest) to 99 (highest). It is kept and reported by getPriority(). By default
    // the thread runs at the system's normal scheduling, whatever the priority: a busy writer at
    // a real-time priority would starve the machine. Only when the environment variable
    // QUARN_THREAD_REALTIME is "1" at start() does the thread ask for SCHED_FIFO, with 0..99
    // mapped onto the system's SCHED_FIFO range (values above 99 count as 99); when the process
    // may not do that, the thread silently runs at normal priority instead.
    // stackSize: bytes of stack, at least PTHREAD_STACK_MIN (smaller requests are raised to it).
    quarnThread(quarnThreadRunable& runable, const std::string& name, unsigned int stackSize,
                unsigned int priority);
    quarnThread(const quarnThread&) = delete;
    quarnThread& operator=(const quarnThread&) = delete;
    // Joins the thread if it was started and not yet joined (waits for run() to return); when
    // called on the thread itself it detaches it instead, and the thread ends on its own.
    ~quarnThread();

    // Starts the thread; it calls runable.run() once. A second call does nothing. Throws
    // std::system_error when the system cannot create a thread.
    void start();
    // Returns after run() has returned and the thread has ended; at once if never started, if
    // already joined, or (instead of waiting for itself) when called on the thread itself.
    void exitWait();

    const std::string& getName() const;
    unsigned int getPriority() const;
    unsigned int getStackSize() const;
    bool isStarted() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace quarn
