#include "quarn/sorvendExample/arrayPerformance.h"

#include <iostream>
#include <sstream>

#include "arrayPerformanceDetail.h"
#include "rateReport.h"

namespace quarn::sorvend {

using lumet::int32;
using lumet::int64;
using lumet::Lock;
using lumet::shared_vector;
using lumet::TimeStamp;

namespace {

// Sets a flag when it goes out of scope, however the scope is left.
class SetOnExit {
public:
    explicit SetOnExit(std::atomic<bool>& flag) : flag(flag) {}
    ~SetOnExit() { flag.store(true, std::memory_order_release); }
    SetOnExit(const SetOnExit&) = delete;
    SetOnExit& operator=(const SetOnExit&) = delete;

private:
    std::atomic<bool>& flag;
};

}  // namespace

namespace detail {

std::string arrayPerformanceReport(int64 value, double diff, int32 nSinceLastReport, size_t size) {
    double iterations = nSinceLastReport / diff;
    double elementSize = static_cast<double>(size);
    double elementsPerSecond = elementSize * nSinceLastReport / diff;
    std::ostringstream out;
    out << "arrayPerformance value " << value << " time " << diff;
    writeRate(out, iterations, "Iterations");
    writeRate(out, elementsPerSecond, "Elements");
    return out.str();
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// ArrayPerformance

ArrayPerformancePtr ArrayPerformance::create(const std::string& recordName, size_t size,
                                             double delay) {
    lumet::PVStructurePtr pvStructure =
        lumet::getStandardPVField()->scalarArray(lumet::pvLong, "timeStamp,alarm");
    // Owned by a shared pointer before init, which needs the record's own pointer.
    ArrayPerformancePtr pvRecord(new ArrayPerformance(recordName, pvStructure, size, delay));
    if (!pvRecord->init()) pvRecord.reset();
    return pvRecord;
}

ArrayPerformance::ArrayPerformance(const std::string& recordName,
                                   const lumet::PVStructurePtr& pvStructure, size_t size,
                                   double delay)
    : PVRecord(recordName, pvStructure), size(size), delay(delay), isDestroyed(false) {
    pvTimeStamp.attach(pvStructure->getSubField("timeStamp"));
}

ArrayPerformance::~ArrayPerformance() = default;

bool ArrayPerformance::init() {
    initPVRecord();
    lumet::PVStructurePtr pvStructure = getPVStructure();
    lumet::PVLongArrayPtr pvLongArray = pvStructure->getSubField<lumet::PVLongArray>("value");
    if (!pvLongArray) return false;
    pvValue = pvLongArray;
    ArrayPerformancePtr self = std::static_pointer_cast<ArrayPerformance>(getPtrSelf());
    arrayPerformanceThread = ArrayPerformanceThreadPtr(new ArrayPerformanceThread(self));
    arrayPerformanceThread->init();
    return true;
}

void ArrayPerformance::start() {
    // After destroy the writer is gone, and starting is quietly nothing.
    if (arrayPerformanceThread) arrayPerformanceThread->start();
}

void ArrayPerformance::process() {
    timeStamp.getCurrent();
    pvTimeStamp.set(timeStamp);
}

void ArrayPerformance::destroy() {
    if (isDestroyed.exchange(true)) return;
    // The writer lets go of the record below; keep the record alive until this call is done
    // even when the caller reached it through a pointer that does not own it.
    std::shared_ptr<PVRecord> keepAlive = weak_from_this().lock();
    if (arrayPerformanceThread) arrayPerformanceThread->destroy();
    arrayPerformanceThread.reset();
    PVRecord::destroy();
}

// ---------------------------------------------------------------------------------------------
// ArrayPerformanceThread

ArrayPerformanceThread::ArrayPerformanceThread(const ArrayPerformancePtr& arrayPerformance)
    : arrayPerformance(arrayPerformance),
      isDestroyed(false),
      runReturned(false),
      threadName("arrayPerformance"),
      value(0),
      runEnded(false) {}

ArrayPerformanceThread::~ArrayPerformanceThread() = default;

void ArrayPerformanceThread::init() {
    thread.reset(
        new quarnThread(*this, threadName, quarnThreadGetStackSize(quarnThreadStackSmall), 90));
}

void ArrayPerformanceThread::start() {
    if (thread) thread->start();
}

void ArrayPerformanceThread::run() {
    // Marks the end of run on every way out, so destroy can finish even after an exception.
    SetOnExit ended(runEnded);
    ArrayPerformance& record = *arrayPerformance;
    TimeStamp timeStamp;
    TimeStamp timeStampLast;
    timeStampLast.getCurrent();
    int32 nSinceLastReport = 0;
    while (true) {
        if (record.delay > 0.0) quarnThreadSleep(record.delay);
        // One atomic load and no lock: the flags are atomic, and `mutex` only serialises
        // destroy(), which holds it while it waits for this loop to end.
        if (isDestroyed.load(std::memory_order_acquire)) {
            runReturned.store(true, std::memory_order_release);
            return;
        }
        timeStamp.getCurrent();
        double diff = TimeStamp::diff(timeStamp, timeStampLast);
        if (diff >= 1.0) {
            // One write of the whole line, so lines of concurrent writers never interleave.
            std::string report =
                detail::arrayPerformanceReport(value, diff, nSinceLastReport, record.size);
            report += '\n';
            std::cout << report << std::flush;
            timeStampLast = timeStamp;
            nSinceLastReport = 1;
        } else {
            ++nSinceLastReport;
        }
        // From here to the unlock the record is locked; an exception unlocks it on its way out.
        PVRecord::ScopedLock recordLock(record);
        if (record.getTraceLevel() > 1) {
            std::ostringstream trace;
            trace << "arrayPerformance size " << record.size << " value " << value + 1 << '\n';
            std::cout << trace.str() << std::flush;
        }
        shared_vector<int64> buffer(record.size, value);
        ++value;
        shared_vector<const int64> frozen(freeze(buffer));
        record.beginGroupPut();
        // Handed over, not copied: the field takes the loop's reference, which leaves `frozen`
        // empty, so the loop drops its hold without touching the reference count.
        record.pvValue->replace(std::move(frozen));
        record.process();
        record.endGroupPut();
        recordLock.unlock();
    }
}

void ArrayPerformanceThread::destroy() {
    Lock guard(mutex);
    if (isDestroyed.load(std::memory_order_relaxed)) return;
    isDestroyed.store(true, std::memory_order_release);
    // A thread that was never started never runs run, so there is no end of run to wait for.
    if (thread && thread->isStarted()) {
        while (!runReturned.load(std::memory_order_acquire) &&
               !runEnded.load(std::memory_order_acquire)) {
            guard.unlock();
            quarnThreadSleep(0.01);
            guard.lock();
        }
        thread->exitWait();
    }
    thread.reset();
    arrayPerformance.reset();
}

}  // namespace quarn::sorvend
