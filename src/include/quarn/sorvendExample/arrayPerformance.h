// ArrayPerformance: a record whose `value` field, an array of 64-bit integers, is rewritten
// pass after pass by a writer thread of its own, so that the write throughput of a record, and
// of the clients that read it through channels, can be measured.
//
// Every pass the writer (ArrayPerformanceThread) builds a fresh array of `size` elements that
// all hold one running number (0, 1, 2, ...), hands it to `value` and stamps `timeStamp`, all
// under the record lock and within one group put, so a monitor sees array and time stamp as one
// update. Once a second it prints a rate line on standard output:
//   arrayPerformance value <arrays so far> time <seconds> Iterations/sec <r> Elements/sec <r>
// (each rate with the kilo/mega/giga unit it exceeds ten of).
//
// Ownership: the record owns its writer and the writer holds a strong pointer back to the
// record; the two keep each other alive until destroy() breaks the cycle. A record that is
// never destroyed is never freed; after destroy() it goes with its last outside pointer.
//
// Threads: create, start and destroy are called from a driver thread, one thread at a time,
// never from the writer itself (destroy waits for the writer to end). process runs on the writer
// thread with the record locked.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "quarn/lumet/lumet.h"
#include "quarn/os/thread.h"
#include "quarn/sorvend/record.h"

namespace quarn::sorvend {

class ArrayPerformance;
using ArrayPerformancePtr = std::shared_ptr<ArrayPerformance>;
class ArrayPerformanceThread;
using ArrayPerformanceThreadPtr = std::shared_ptr<ArrayPerformanceThread>;

// The record. Its structure holds `value` (int64 array), `timeStamp` and `alarm`, found by name.
class ArrayPerformance : public PVRecord {
public:
    // Builds the record `recordName` whose writer puts arrays of `size` elements into `value`,
    // sleeping `delay` seconds before each pass (no sleep when zero or less). The writer does
    // not run before start(). Returns an empty pointer when the record cannot be set up. The
    // caller adds the record to the record database if clients are to reach it.
    static ArrayPerformancePtr create(const std::string& recordName, size_t size, double delay);
    virtual ~ArrayPerformance();

    // Finds `value` and creates the writer with its (not yet running) thread. Called by create.
    virtual bool init() override;
    // Starts the writer thread. A second call does nothing; after destroy() it does nothing.
    virtual void start() override;
    // Writes the current time into `timeStamp`. Called by the writer with the record locked.
    virtual void process() override;
    // Stops the writer, waits for its thread to end and joins it, breaks the ownership cycle,
    // then destroys the record's base part (clients are detached, the record leaves the
    // database). Returns at once when called again, and at once for the writer of a record
    // that was never started. Never call it on the writer thread or with the record locked.
    virtual void destroy() override;

private:
    friend class ArrayPerformanceThread;

    ArrayPerformance(const std::string& recordName, const lumet::PVStructurePtr& pvStructure,
                     size_t size, double delay);

    // Both fixed at construction; the writer reads them without a lock.
    size_t size;
    double delay;
    // Set by destroy. Atomic, so that a look from any thread is well defined. (It hides the
    // base's isDestroyed() inside this class; reach that one through a PVRecord pointer.)
    std::atomic<bool> isDestroyed;
    // The `value` field; set by init, used by the writer under the record lock.
    lumet::PVLongArrayPtr pvValue;
    // Attached to `timeStamp`; written by process under the record lock.
    lumet::PVTimeStamp pvTimeStamp;
    // The time last written by process (writer thread, record lock).
    lumet::TimeStamp timeStamp;
    // The writer; set by init, released by destroy (driver thread).
    ArrayPerformanceThreadPtr arrayPerformanceThread;
};

// The writer of an ArrayPerformance record: a runnable with a platform thread of its own that
// rewrites the record pass after pass and prints the rate line once a second. Created, started
// and destroyed by its record only; init, start and destroy come from the record's driver
// thread, run from the writer's own platform thread.
class ArrayPerformanceThread : public quarnThreadRunable {
public:
    explicit ArrayPerformanceThread(const ArrayPerformancePtr& arrayPerformance);
    virtual ~ArrayPerformanceThread();

    // The write loop; called once, on the platform thread.
    virtual void run() override;

    // Creates the platform thread ("arrayPerformance", small stack, priority 90) without
    // starting it; replaces any thread object already there.
    void init();
    // Starts the platform thread, which then calls run(). Does nothing once destroyed.
    void start();
    // Stops the loop, waits for run to end, joins the thread and releases the record. The pass
    // under way completes (record unlock included). Returns at once when called again, or when
    // the thread was never started (run never began, so there is nothing to wait for).
    void destroy();

private:
    // Strong reference to the record; released by destroy (after the thread has been joined).
    ArrayPerformancePtr arrayPerformance;
    // Set by destroy (holding mutex); run leaves when it sees it. Atomic, so that run looks at
    // it once a pass with one load and without taking mutex.
    std::atomic<bool> isDestroyed;
    // Set by run when it leaves on seeing isDestroyed; read by destroy. Atomic for the same
    // reason.
    std::atomic<bool> runReturned;
    const std::string threadName;
    // Serialises destroy: held by it from its first look at isDestroyed until the thread is
    // joined and the record released. run never takes it.
    lumet::Mutex mutex;
    // The running number; every element of the next array gets it. Writer thread only.
    lumet::int64 value;
    // The platform thread; created by init, deleted by destroy. Driver thread only.
    std::unique_ptr<quarnThread> thread;
    // Set by run on every way out, an exception included (runReturned then stays false), so
    // that destroy never waits for a run that has ended. Atomic: run sets it without taking
    // mutex, which destroy may be holding while it joins the thread.
    std::atomic<bool> runEnded;
};

}  // namespace quarn::sorvend
