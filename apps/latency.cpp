/*
 * Measures how long an array update takes to reach a monitor, how long a put takes to complete,
 * and how long until a monitor sees that put. measureLatency() sets up channels, two monitors and
 * a put operation in a Probe, and issues the puts on the calling thread while a writer thread
 * paces the updates and a thread per monitor takes the elements. The times go into logarithmic
 * histograms, which are reduced to percentiles and printed by latencyLines() and latencyJson().
 * The order matters: both monitors must have delivered their first element before the writer and
 * the puts begin, and their threads are joined before the histograms are read.
 */
#include "latency.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <iomanip>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "quarn/lumet/bitSet.h"
#include "quarn/lumet/createRequest.h"
#include "quarn/lumet/data.h"
#include "quarn/lumet/sharedVector.h"
#include "quarn/lumet/standardField.h"
#include "quarn/lumet/sync.h"
#include "quarn/lumet/timeStamp.h"
#include "quarn/sorvend/record.h"
#include "quarn/tessil/channel.h"
#include "quarn/tessil/channelServer.h"
#include "quarn/tessil/tcp.h"

namespace quarn::perf {

// ---------------------------------------------------------------------------------------------
// LatencyHistogram

namespace {

// Each power-of-two range is cut into this many equal parts. A bucket is therefore at most 1/128
// as wide as its lower bound, which keeps the relative error about the same for microseconds and
// for seconds.
constexpr unsigned subBuckets = 1u << LatencyHistogram::subBucketBits;  // 128
// Values below subBuckets, then 128 buckets for each of the exponents 7..63.
constexpr std::size_t bucketCount =
    subBuckets + (64 - LatencyHistogram::subBucketBits) * subBuckets;

// The builtin is undefined for 0. bucketOf() calls this for values of at least 128 and handles the
// smaller ones itself.
unsigned highestBit(std::uint64_t value) {
    return 63u - static_cast<unsigned>(__builtin_clzll(value));
}

// Values below 128 have a bucket each. Above that the top 8 bits choose the bucket: for 1000 the
// highest bit is 9, the shift 2, and 1000 >> 2 is 250, so sub is 122 and the index 128 + 2 * 128 +
// 122 = 506.
std::size_t bucketOf(std::uint64_t value) {
    if (value < subBuckets) return static_cast<std::size_t>(value);
    const unsigned exponent = highestBit(value);
    const unsigned shift = exponent - LatencyHistogram::subBucketBits;
    // The shifted value lies in 128..255 because its highest bit is now bit 7; taking 128 off
    // gives the place within the range.
    const std::size_t sub = static_cast<std::size_t>(value >> shift) - subBuckets;
    return subBuckets + static_cast<std::size_t>(shift) * subBuckets + sub;
}

// The middle of a bucket: of the integers it holds, the mean of the smallest and the largest.
double bucketMiddle(std::size_t bucket) {
    if (bucket < subBuckets) return static_cast<double>(bucket);
    // Undoes bucketOf(): bucket 506 gives shift 2 and sub 122, so it begins at 250 * 4 = 1000 and
    // is 4 wide. It holds 1000 to 1003, and the middle is 1001.5.
    const std::size_t shift = (bucket - subBuckets) / subBuckets;
    const std::size_t sub = (bucket - subBuckets) % subBuckets;
    const double low = std::ldexp(static_cast<double>(subBuckets + sub), static_cast<int>(shift));
    const double width = std::ldexp(1.0, static_cast<int>(shift));
    return low + (width - 1) / 2;
}

}  // namespace

// All buckets exist from the start, so record() and merge() index without a bounds check and
// without allocating while a measurement runs.
LatencyHistogram::LatencyHistogram() : counts(bucketCount, 0) {}

// Besides the bucket it keeps the exact extremes, which quantile() needs for its ends and for its
// clamping. The test on total makes the first value the smallest, whatever the field held before.
void LatencyHistogram::record(std::uint64_t value) {
    ++counts[bucketOf(value)];
    if (total == 0 || value < smallest) smallest = value;
    if (value > largest) largest = value;
    ++total;
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
    // An empty histogram has no meaningful smallest value, so it must not take part in the
    // comparison below.
    if (other.total == 0) return;
    for (std::size_t i = 0; i < bucketCount; ++i) counts[i] += other.counts[i];
    if (total == 0 || other.smallest < smallest) smallest = other.smallest;
    largest = std::max(largest, other.largest);
    total += other.total;
}

// Walks the buckets until the running count reaches the rank of the wanted value. With 5 values
// and q = 0.5 the rank is ceil(2.5) = 3, the third smallest. The result is 0 for an empty
// histogram.
double LatencyHistogram::quantile(double q) const {
    if (total == 0) return 0;
    // Written as a negation so that NaN ends here too and does not reach the rank calculation.
    if (!(q > 0)) return static_cast<double>(smallest);
    if (q >= 1) return static_cast<double>(largest);
    const double wanted = std::ceil(q * static_cast<double>(total));
    // Keeps the rank within 1..total, also where rounding a large total to double would carry it
    // past the end.
    const std::uint64_t rank =
        wanted < 1 ? 1 : std::min<std::uint64_t>(total, static_cast<std::uint64_t>(wanted));
    std::uint64_t seen = 0;
    for (std::size_t bucket = 0; bucket < bucketCount; ++bucket) {
        seen += counts[bucket];
        // The middle of a bucket can lie outside what was recorded: a single value of 1000 has the
        // middle 1001.5. The clamp brings it back to 1000.
        if (seen >= rank)
            return std::clamp(bucketMiddle(bucket), static_cast<double>(smallest),
                              static_cast<double>(largest));
    }
    return static_cast<double>(largest);
}

// Converts from nanoseconds to microseconds. The percentiles are bucket middles and so
// approximate, while the maximum is exact. An empty histogram returns the default values with a
// count of 0.
LatencyStats latencyStats(const LatencyHistogram& nanoseconds) {
    LatencyStats stats;
    stats.count = nanoseconds.count();
    if (stats.count == 0) return stats;
    stats.p50Us = nanoseconds.quantile(0.5) / 1e3;
    stats.p90Us = nanoseconds.quantile(0.9) / 1e3;
    stats.p99Us = nanoseconds.quantile(0.99) / 1e3;
    stats.p999Us = nanoseconds.quantile(0.999) / 1e3;
    stats.maxUs = static_cast<double>(nanoseconds.max()) / 1e3;
    return stats;
}

// ---------------------------------------------------------------------------------------------
// The probe

namespace {

using Clock = std::chrono::steady_clock;
using lumet::Status;

const std::string requesterName = "sorvendPerfLatency";
// Limit for each connect answer and for a monitor's first element. The error messages spell it out
// as 10 s, so they have to change along with it.
constexpr auto connectWait = std::chrono::seconds(10);
constexpr auto putDoneWait = std::chrono::seconds(5);
// The longest single sleep while waiting for a put's slot, and so about the longest a stop request
// goes unnoticed there.
constexpr auto stopCheck = std::chrono::milliseconds(50);

// Wall-clock time, because it is compared with the time stamp in a record. The steady clock used
// for the puts has no relation to the date.
std::int64_t realtimeNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::uint64_t nanosecondsBetween(Clock::time_point from, Clock::time_point to) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    // A negative difference becomes 0; converted to unsigned it would wrap to a huge latency.
    return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

// A connect callback's answer, waited for with a deadline.
struct Answer {
    lumet::Mutex mutex;
    std::condition_variable changed;
    bool done QUARN_GUARDED_BY(mutex) = false;
    Status status QUARN_GUARDED_BY(mutex);

    // May run before anyone waits: the flag keeps the answer, and wait() then returns without
    // blocking.
    void give(const Status& given) {
        lumet::Lock guard(mutex);
        status = given;
        done = true;
        changed.notify_all();
    }
    // The status; an error one when no answer came in time.
    Status wait(const std::string& what) {
        // A fixed point in time, so that wakeups without an answer do not prolong the wait.
        const Clock::time_point deadline = Clock::now() + connectWait;
        lumet::Lock lock(mutex);
        while (!done)
            if (!lock.waitUntil(changed, deadline)) break;
        // Tests the flag again and not the outcome of the wait, so an answer that came in just at
        // the deadline still counts.
        if (!done) return Status::error(what + ": no answer within 10 s");
        return status;
    }
};

class ProbeChannelRequester : public tessil::ChannelRequester {
public:
    std::string getRequesterName() override { return requesterName; }
    // The channel in the callback is ignored; Probe::channel() uses the pointer that
    // createChannel() returned.
    void channelCreated(const Status& status, const tessil::ChannelPtr&) override {
        answer.give(status);
    }
    void channelStateChange(const tessil::ChannelPtr&, tessil::Channel::ConnectionState) override {}
    Answer answer;
};

// False for a missing structure or field. The type must be tested before the cast, since
// static_pointer_cast does not check what it is given.
bool isLongArray(const lumet::StructureConstPtr& structure, const char* name) {
    const lumet::FieldConstPtr field =
        structure ? structure->getField(name) : lumet::FieldConstPtr();
    return field && field->getType() == lumet::scalarArray &&
           std::static_pointer_cast<const lumet::ScalarArray>(field)->getElementType() ==
               lumet::pvLong;
}

// A monitor whose elements a thread of its own takes as they come. monitorEvent only sets a
// flag ("local" calls it with the record locked); the thread polls, notes the arrival times at
// once and hands each element to `onElement`, skipping the first one (the record's content
// when the monitor started, not an update).
class ProbeMonitor : public tessil::MonitorRequester {
public:
    using Handler = std::function<void(const tessil::MonitorElementPtr& element,
                                       std::int64_t arrivalRealtime, Clock::time_point arrival)>;

    ProbeMonitor(bool needTimeStamp, Handler onElement)
        : needTimeStamp(needTimeStamp), onElement(std::move(onElement)) {}

    std::string getRequesterName() override { return requesterName; }
    void monitorConnect(const Status& status, const tessil::MonitorPtr&,
                        const lumet::StructureConstPtr& structure) override {
        // A connection that worked to a record of the wrong shape is turned into an error here, so
        // that Probe::monitor() reports it like any other failed connect and the handlers do not
        // have to cope with it.
        if (status.isOK() && (!isLongArray(structure, "value") ||
                              (needTimeStamp && !(structure && structure->getField("timeStamp")))))
            answer.give(Status::error("the record has no int64 array value" +
                                      std::string(needTimeStamp ? " and timeStamp" : "")));
        else
            answer.give(status);
    }
    // Several events may fall together into the one flag. Nothing is lost by that, because take()
    // polls until the queue is empty.
    void monitorEvent(const tessil::MonitorPtr&) override {
        lumet::Lock guard(mutex);
        pending = true;
        changed.notify_all();
    }
    void unlisten(const tessil::MonitorPtr&) override {}

    // The monitor is stored before the thread is created, so the thread can read it without the
    // lock. It is called after the monitor was started.
    void startTaking(const tessil::MonitorPtr& taken) {
        monitor = taken;
        thread = std::thread([this] { take(); });
    }
    // Joins the thread; the monitor is left to the caller.
    void stopTaking() {
        {
            // The flag is set under the mutex so that it cannot slip in between the thread's test
            // and its wait, where the notification would be missed.
            lumet::Lock guard(mutex);
            stopping = true;
            changed.notify_all();
        }
        // Makes a second call harmless, as well as a call when no thread was started:
        // measureLatency() stops the threads itself and the destructor of Probe does so again.
        if (thread.joinable()) thread.join();
    }
    // Waits until the first element (the one skipped) has come.
    bool waitFirst() {
        // Called from the measuring thread before any load is made, so that the element skipped as
        // the first is the initial content and not an update worth measuring.
        const Clock::time_point deadline = Clock::now() + connectWait;
        lumet::Lock lock(mutex);
        while (elements == 0)
            if (!lock.waitUntil(changed, deadline)) break;
        return elements > 0;
    }

    Answer answer;

private:
    void take() {
        for (;;) {
            {
                lumet::Lock lock(mutex);
                while (!pending && !stopping) lock.wait(changed);
                // Stopping wins over a pending event: elements still in the queue are then not
                // taken.
                if (stopping) return;
                // Cleared before polling. An event that arrives during the poll sets it again and
                // causes one more round; cleared afterwards, that event would be lost.
                pending = false;
            }
            // Each poll gives one element or none; a burst is as long as the queue.
            for (;;) {
                // Polls without holding the mutex, so that monitorEvent, which may be called with
                // a record locked, is not held up by this thread.
                tessil::MonitorElementPtr element = monitor->poll();
                if (!element) break;
                // Both clocks are read before the handler runs: the real time for comparison with
                // a time stamp, the steady time for the interval since a put. For later elements
                // of a burst the time spent on the earlier ones is included.
                const std::int64_t realtime = realtimeNanoseconds();
                const Clock::time_point arrival = Clock::now();
                bool first;
                {
                    lumet::Lock guard(mutex);
                    // The count before the increment decides, so exactly one element is the first;
                    // waitFirst() is woken for it.
                    first = elements++ == 0;
                    if (first) changed.notify_all();
                }
                if (!first) onElement(element, realtime, arrival);
                // Released after the handler, which still reads the element's data.
                monitor->release(element);
                lumet::Lock guard(mutex);
                // Tested after each element too, so that a steady stream of updates cannot keep
                // the thread from ending.
                if (stopping) return;
            }
        }
    }

    const bool needTimeStamp;
    const Handler onElement;
    tessil::MonitorPtr monitor;  // set before the thread starts
    std::thread thread;
    lumet::Mutex mutex;
    std::condition_variable changed;
    bool pending QUARN_GUARDED_BY(mutex) = false;
    bool stopping QUARN_GUARDED_BY(mutex) = false;
    // Counts the skipped element as well; zero means that nothing has arrived yet.
    std::uint64_t elements QUARN_GUARDED_BY(mutex) = 0;
};

// The put in flight: its number, when it was issued, and when it was done and seen.
struct PutState {
    // Shared by three parties: the measuring thread resets it for each put, putDone() fills in the
    // completion and the put monitor's handler the sighting. Completion and sighting may come in
    // either order.
    lumet::Mutex mutex;
    std::condition_variable changed;
    // Negative until the first put, so the handler does not match anything it sees before that.
    std::int64_t number QUARN_GUARDED_BY(mutex) = -1;
    Clock::time_point issued QUARN_GUARDED_BY(mutex);
    // Separate from doneOk because a failed put is finished and the next may follow, while one
    // that is not done still occupies the operation.
    bool done QUARN_GUARDED_BY(mutex) = false;
    bool doneOk QUARN_GUARDED_BY(mutex) = false;
    Clock::time_point doneAt QUARN_GUARDED_BY(mutex);
    bool seen QUARN_GUARDED_BY(mutex) = false;
    Clock::time_point seenAt QUARN_GUARDED_BY(mutex);
};

class ProbePutRequester : public tessil::ChannelPutRequester {
public:
    // Holds a reference, so the PutState must outlive the requester's callbacks; measureLatency()
    // declares it outside the scope of the Probe.
    explicit ProbePutRequester(PutState& state) : state(state) {}
    std::string getRequesterName() override { return requesterName; }
    void channelPutConnect(const Status& status, const tessil::ChannelPutPtr&,
                           const lumet::StructureConstPtr& putStructure) override {
        if (status.isOK() && !isLongArray(putStructure, "value")) {
            answer.give(Status::error("the record has no int64 array value"));
            return;
        }
        // Stored before the answer is given: the mutex inside Answer then makes it visible to the
        // thread that returns from wait().
        if (status.isOK()) structure = putStructure;
        answer.give(status);
    }
    void putDone(const Status& status, const tessil::ChannelPutPtr&) override {
        // Taken before the lock, so that waiting for the mutex does not count as part of the round
        // trip.
        const Clock::time_point now = Clock::now();
        lumet::Lock guard(state.mutex);
        state.done = true;
        state.doneOk = status.isOK();
        state.doneAt = now;
        state.changed.notify_all();
    }
    void getDone(const Status&, const tessil::ChannelPutPtr&, const lumet::PVStructurePtr&,
                 const lumet::BitSetPtr&) override {}

    Answer answer;
    lumet::StructureConstPtr structure;  // written before answer is given, read after

private:
    PutState& state;
};

// A record of the probe's own: an int64 array `value` with `timeStamp` and `alarm`.
sorvend::PVRecordPtr makeRecord(const std::string& name) {
    // Returns null when the record cannot be initialised or the database does not accept it; the
    // caller names the record in its error.
    auto record = std::make_shared<sorvend::PVRecord>(
        name, lumet::getStandardPVField()->scalarArray(lumet::pvLong, "timeStamp,alarm"));
    if (!record->init() || !sorvend::getRecordDatabase()->addRecord(record)) return nullptr;
    return record;
}

// Whether the probe should end early.
bool stopAsked(const LatencyOptions& o) {
    // The flag is optional. Relaxed order is enough because no other data is read on the strength
    // of it.
    return o.stop && o.stop->load(std::memory_order_relaxed);
}

// The probe's writer: one pass per slot of 1/rate seconds on its own record. A pass is late
// when its slot is over; then the slots it missed are skipped rather than caught up, so the
// passes never queue behind each other.
class PacedWriter {
public:
    // The rate must be positive, which measureLatency() checks beforehand. A rate of 1000 gives a
    // period of 1 ms. The two fields are looked up once here and not in each pass.
    PacedWriter(const sorvend::PVRecordPtr& record, std::size_t size, double rate)
        : record(record),
          size(size),
          period(std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double>(1 / rate))) {
        value = record->getPVStructure()->getSubField<lumet::PVLongArray>("value");
        timeStamp.attach(record->getPVStructure()->getSubField("timeStamp"));
    }
    // Joins the thread if stop() was not called, since destroying a running std::thread ends the
    // program.
    ~PacedWriter() { stop(); }

    void start() {
        thread = std::thread([this] { run(); });
    }
    void stop() {
        {
            lumet::Lock guard(mutex);
            stopping = true;
            changed.notify_all();
        }
        if (thread.joinable()) thread.join();
    }
    // Passes completed so far; the figure is final once stop() has returned.
    std::uint64_t passes() const { return made.load(); }

private:
    void run() {
        // The first slot begins at once, so the first pass is not delayed by a period.
        Clock::time_point next = Clock::now();
        for (std::int64_t pass = 0;; ++pass) {
            {
                // Waits on the condition and not in a sleep, so that stop() takes effect at once
                // even with a period of many seconds.
                lumet::Lock lock(mutex);
                while (!stopping)
                    if (!lock.waitUntil(changed, next)) break;
                if (stopping) return;
            }
            // The whole array carries the pass number. It is built before the record is locked,
            // which keeps its cost out of the locked section and out of the measured latency.
            lumet::shared_vector<lumet::int64> buffer(size, pass);
            lumet::shared_vector<const lumet::int64> frozen(lumet::freeze(buffer));
            lumet::TimeStamp now;
            record->lock();
            // The group put brackets the value and its time stamp, so that they belong to one
            // update.
            record->beginGroupPut();
            value->replace(frozen);
            // Stamped after the array is in place and just before the group ends: the latency then
            // covers the posting and the delivery, not the writing.
            now.getCurrent();
            timeStamp.set(now);
            record->endGroupPut();
            record->unlock();
            made.fetch_add(1);
            next += period;
            const Clock::time_point after = Clock::now();
            // With a period of 1 ms and a pass that took 2.5 ms, the next slot would be at 1 ms
            // and is moved to 2.5 ms: one pass follows at once, and the missed slots are not made
            // up for.
            if (next < after) next = after;
        }
    }

    const sorvend::PVRecordPtr record;
    const std::size_t size;
    const Clock::duration period;
    lumet::PVLongArrayPtr value;
    lumet::PVTimeStamp timeStamp;  // writer thread only once started
    std::thread thread;
    lumet::Mutex mutex;
    std::condition_variable changed;
    bool stopping QUARN_GUARDED_BY(mutex) = false;
    std::atomic<std::uint64_t> made{0};
};

// Everything the probe made, torn down in order by the destructor.
struct Probe {
    std::vector<sorvend::PVRecordPtr> records;
    tessil::ChannelServerPtr server;
    // Tells the destructor whether there is a configuration to put back. It stays false until the
    // change has succeeded.
    bool tcpConfigChanged = false;
    tessil::TcpClientConfig tcpConfig;  // the one to put back
    std::vector<tessil::ChannelPtr> channels;
    std::vector<std::pair<std::shared_ptr<ProbeMonitor>, tessil::MonitorPtr>> monitors;
    std::shared_ptr<ProbePutRequester> putRequester;
    tessil::ChannelPutPtr put;
    std::unique_ptr<PacedWriter> writer;

    // The order runs against the flow of data. The writer stops first, then each monitor's thread
    // is joined before the monitor it polls is destroyed, then the put, the channels, the records
    // and the server go. The client configuration is restored last. The tests for null matter
    // because a setup that failed leaves by this way too.
    ~Probe() {
        if (writer) writer->stop();
        for (auto& [requester, monitor] : monitors) {
            requester->stopTaking();
            monitor->stop();
            monitor->destroy();
        }
        if (put) put->destroy();
        for (auto& channel : channels) channel->destroy();
        for (auto& record : records) record->destroy();
        if (server) server->destroy();
        if (tcpConfigChanged) tessil::setTcpClientConfig(tcpConfig);
    }

    tessil::ChannelPtr channel(const std::string& provider, const std::string& name,
                               std::string& error) {
        tessil::ChannelProviderPtr channelProvider =
            tessil::getChannelProviderRegistry()->getProvider(provider);
        if (!channelProvider) {
            error = "provider " + provider + " not found";
            return nullptr;
        }
        auto requester = std::make_shared<ProbeChannelRequester>();
        tessil::ChannelPtr made = channelProvider->createChannel(name, requester);
        // Stored before the wait, so that a channel that never connects is destroyed with the
        // others.
        channels.push_back(made);
        const Status status = requester->answer.wait("channel " + name);
        if (!status.isOK()) {
            error = "channel " + name + ": " + status.getMessage();
            return nullptr;
        }
        return made;
    }

    bool monitor(const tessil::ChannelPtr& on, int queueSize,
                 const std::shared_ptr<ProbeMonitor>& requester, const char* fields,
                 std::string& error) {
        // For the update monitor and a queue of 4 this is
        // "record[queueSize=4]field(value,timeStamp)".
        const std::string text =
            "record[queueSize=" + std::to_string(queueSize) + "]field(" + fields + ")";
        lumet::CreateRequestPtr parser = lumet::CreateRequest::create();
        lumet::PVStructurePtr request = parser->createRequest(text);
        if (!request) {
            error = "request " + text + ": " + parser->getMessage();
            return false;
        }
        // Creates and connects the monitor without starting it; measureLatency() starts both once
        // the put is connected as well.
        tessil::MonitorPtr made = on->createMonitor(requester, request);
        const Status status = requester->answer.wait("monitor on " + on->getChannelName());
        if (!status.isOK()) {
            // Has to happen here, because a failed monitor is not yet in the list that the
            // destructor walks.
            made->destroy();
            error = "monitor on " + on->getChannelName() + ": " + status.getMessage();
            return false;
        }
        monitors.emplace_back(requester, made);
        return true;
    }
};

// The number a put's array carries: puts are numbered 0, 1, 2, ... and write -(number + 1),
// which no writer pass (0, 1, 2, ...) writes.
lumet::int64 putTag(std::int64_t number) { return -(number + 1); }

}  // namespace

// Each failure during setup returns early with error filled in and ok not set, and leaves the
// cleanup to the destructor of Probe. Failed puts are no such failure: they are counted, and the
// result is still ok.
LatencyResult measureLatency(const LatencyOptions& o) {
    LatencyResult result;
    result.provider = o.provider;
    // Remote means that another process holds the record and writes it. With tcp and no addresses
    // the probe serves its own records over loopback, and both time stamps come from one clock.
    const bool remote = o.provider == "tcp" && !o.addresses.empty();
    result.sameClock = !remote;
    if (o.provider != "local" && o.provider != "tcp") {
        result.error = "provider must be local or tcp, not " + o.provider;
        return result;
    }
    if (!o.addresses.empty() && o.provider != "tcp") {
        result.error = "addresses need the tcp provider";
        return result;
    }
    // The comparisons are negated so that NaN is refused. Later code divides by the rate and reads
    // the first element of the array, and relies on these bounds.
    if (o.size < 1 || !(o.rate > 0) || !std::isfinite(o.rate) || !(o.seconds > 0) ||
        !std::isfinite(o.seconds) || o.queueSize < 1) {
        result.error = "size, rate, seconds and queue size must be positive";
        return result;
    }

    // Declared outside the block of the Probe because the monitor threads write to them through
    // references; they must still exist while the destructor joins those threads.
    LatencyHistogram updates, roundTrips, visible;
    std::uint64_t negative = 0, merged = 0;  // update-monitor thread until it is joined
    PutState putState;

    {
        Probe probe;
        std::string error;
        if (remote) {
            // One record serves both purposes here, so its own writer and the probe's puts
            // overwrite each other.
            result.updateChannel = result.putChannel = o.channel;
        } else {
            // New names for every probe of the process: a record of an earlier one may still
            // be on its way out of the database.
            static std::atomic<unsigned> probes{0};
            // The counter is atomic, so probes on different threads get different numbers too. The
            // first one uses sorvendPerfLatency1 and sorvendPerfLatencyPut1.
            const std::string number = std::to_string(++probes);
            result.updateChannel = "sorvendPerfLatency" + number;
            result.putChannel = "sorvendPerfLatencyPut" + number;
            for (const std::string& name : {result.updateChannel, result.putChannel}) {
                sorvend::PVRecordPtr record = makeRecord(name);
                if (!record) {
                    result.error = "could not create the record " + name;
                    return result;
                }
                // Handed over at once, so that the first record is destroyed if the second cannot
                // be made. The update record comes first, which the writer relies on when it takes
                // front().
                probe.records.push_back(record);
            }
        }
        if (o.provider == "tcp") {
            // The client configuration is not part of a channel but set for the provider, so the
            // present one is kept for restoring, and a copy is changed. This has to be done before
            // the channels are created.
            probe.tcpConfig = tessil::getTcpClientConfig();
            tessil::TcpClientConfig config = probe.tcpConfig;
            if (remote) {
                config.servers = o.addresses;
            } else {
                tessil::ChannelServerConfig serverConfig;
                serverConfig.bindAddress = "127.0.0.1";
                // Port 0 lets the system choose a free port; the real number is read back from the
                // server below and goes into the client's address.
                serverConfig.port = 0;
                // The server's queue per monitor as long as the one asked for, as on "local".
                serverConfig.maxMonitorQueue = static_cast<std::uint32_t>(o.queueSize);
                Status status;
                probe.server = tessil::ChannelServer::create(serverConfig, &status);
                if (!probe.server) {
                    result.error = "could not serve on 127.0.0.1: " + status.getMessage();
                    return result;
                }
                result.served = "127.0.0.1:" + std::to_string(probe.server->getPort());
                config.servers = {result.served};
            }
            try {
                tessil::setTcpClientConfig(config);
            } catch (const std::invalid_argument& e) {
                // Returning from here leaves tcpConfigChanged false, so the destructor does not
                // restore what was not changed.
                result.error = e.what();
                return result;
            }
            probe.tcpConfigChanged = true;
        }

        tessil::ChannelPtr updateChannel = probe.channel(o.provider, result.updateChannel, error);
        // The second channel is tried only after the first has connected, so error still describes
        // the first failure.
        tessil::ChannelPtr putChannel =
            updateChannel ? probe.channel(o.provider, result.putChannel, error) : nullptr;
        if (!putChannel) {
            result.error = error;
            return result;
        }

        auto updateMonitor =
            std::make_shared<ProbeMonitor>(true, [&](const tessil::MonitorElementPtr& element,
                                                     std::int64_t realtime, Clock::time_point) {
                lumet::PVTimeStamp stamp;
                // An element without a usable time stamp cannot be measured and is left out of all
                // counts.
                if (!element->pvStructurePtr ||
                    !stamp.attach(element->pvStructurePtr->getSubField("timeStamp")))
                    return;
                lumet::TimeStamp written;
                stamp.get(written);
                const std::int64_t latency =
                    realtime -
                    (written.getSecondsPastEpoch() * 1000000000 + written.getNanoseconds());
                // The record's clock can be ahead of this one. Such a value does not fit the
                // unsigned histogram, so it is counted apart and does not enter the percentiles.
                if (latency < 0)
                    ++negative;
                else
                    updates.record(static_cast<std::uint64_t>(latency));
                // A set overrun bit means that the element stands for more than one update. It is
                // why the count can stay below the writer's passes; its latency is recorded all
                // the same.
                if (element->overrunBitSet && !element->overrunBitSet->isEmpty()) ++merged;
            });
        auto putMonitor = std::make_shared<ProbeMonitor>(
            false,
            [&](const tessil::MonitorElementPtr& element, std::int64_t, Clock::time_point arrival) {
                const lumet::PVLongArrayPtr value =
                    element->pvStructurePtr
                        ? element->pvStructurePtr->getSubField<lumet::PVLongArray>("value")
                        : lumet::PVLongArrayPtr();
                if (!value || value->view().empty()) return;
                // One element is enough, since a put fills the whole array with its tag.
                const lumet::int64 tag = value->view()[0];
                lumet::Lock guard(putState.mutex);
                // Matching the number keeps a late sighting of an earlier put from being taken for
                // the present one, and the test on seen keeps the first arrival if the same value
                // is delivered again.
                if (putState.number >= 0 && tag == putTag(putState.number) && !putState.seen) {
                    putState.seen = true;
                    putState.seenAt = arrival;
                    putState.changed.notify_all();
                }
            });
        if (!probe.monitor(updateChannel, o.queueSize, updateMonitor, "value,timeStamp", error) ||
            !probe.monitor(putChannel, o.queueSize, putMonitor, "value", error)) {
            result.error = error;
            return result;
        }

        probe.putRequester = std::make_shared<ProbePutRequester>(putState);
        {
            lumet::CreateRequestPtr parser = lumet::CreateRequest::create();
            probe.put =
                putChannel->createChannelPut(probe.putRequester, parser->createRequest("value"));
            const Status status = probe.putRequester->answer.wait("put on " + result.putChannel);
            if (!status.isOK()) {
                result.error = "put on " + result.putChannel + ": " + status.getMessage();
                return result;
            }
        }
        // Built from the structure that the put reported on connecting, so that it matches what
        // the other side expects. It is reused for all puts.
        const lumet::PVStructurePtr putStructure =
            lumet::getLumetCreate()->createPVStructure(probe.putRequester->structure);
        const lumet::PVLongArrayPtr putValue =
            putStructure->getSubField<lumet::PVLongArray>("value");
        const auto putBits = std::make_shared<lumet::BitSet>(putStructure->getNumberFields());
        // Marks value as the one field that changes.
        putBits->set(putValue->getFieldOffset());

        for (auto& [requester, monitor] : probe.monitors) {
            const Status status = monitor->start();
            if (!status.isOK()) {
                result.error = "monitor start: " + status.getMessage();
                return result;
            }
            // The thread starts after the monitor; the initial content that waits in the queue by
            // then is announced by the flag that monitorEvent sets.
            requester->startTaking(monitor);
        }
        for (auto& [requester, monitor] : probe.monitors) {
            (void)monitor;
            if (!requester->waitFirst()) {
                result.error = "a monitor delivered nothing within 10 s";
                return result;
            }
        }

        if (!remote) {
            // Started once both monitors have their initial content, so that its first pass
            // already counts as an update.
            probe.writer = std::make_unique<PacedWriter>(probe.records.front(), o.size, o.rate);
            probe.writer->start();
        }

        // The puts, on this thread: one slot of 1/rate seconds each, the next one only after
        // the previous one is done and seen, or given up on: on a record of the probe's own
        // nothing but a full queue could hide a put, so that takes long; on a record another
        // writer rewrites, a put that is not seen soon was most likely replaced before it was
        // sent, and waiting for it would only slow the puts down.
        const Clock::duration visibleWait = remote ? Clock::duration(std::chrono::milliseconds(100))
                                                   : Clock::duration(std::chrono::seconds(1));
        const Clock::duration period =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / o.rate));
        const Clock::time_point begin = Clock::now();
        const Clock::time_point end = begin + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(o.seconds));
        Clock::time_point next = begin;
        for (std::int64_t number = 0;; ++number) {
            // Waits for the slot in steps, so that a stop request is seen.
            while (Clock::now() < next && !stopAsked(o))
                std::this_thread::sleep_until(std::min(next, Clock::now() + stopCheck));
            // The time is checked before a put is issued, so a put begun just before the end is
            // still waited for and the run may last a little longer than asked.
            if (stopAsked(o) || Clock::now() >= end) break;

            // Prepared before the issue time is taken, so that building a large array is not
            // measured.
            lumet::shared_vector<lumet::int64> buffer(o.size, putTag(number));
            putValue->replace(lumet::freeze(buffer));
            {
                // The state must be reset before put() is called, because the completion and the
                // sighting may arrive before that call returns.
                lumet::Lock guard(putState.mutex);
                putState.number = number;
                putState.done = putState.seen = false;
                putState.issued = Clock::now();
            }
            ++result.puts;
            // Called without the lock: putDone() takes the same mutex and may run within this
            // call.
            probe.put->put(putStructure, putBits);
            lumet::Lock lock(putState.mutex);
            const Clock::time_point doneBy = putState.issued + putDoneWait;
            while (!putState.done)
                if (!lock.waitUntil(putState.changed, doneBy)) break;
            if (putState.done && putState.doneOk) {
                roundTrips.record(nanosecondsBetween(putState.issued, putState.doneAt));
                // Counted from the issue and not from the completion, so the time the round trip
                // took is already part of it. If the monitor saw the put first, there is no wait
                // at all.
                const Clock::time_point seenBy = putState.issued + visibleWait;
                while (!putState.seen)
                    if (!lock.waitUntil(putState.changed, seenBy)) break;
                // A put that was not seen in time is not a failure; it is just missing from the
                // putToVisible count.
                if (putState.seen)
                    visible.record(nanosecondsBetween(putState.issued, putState.seenAt));
            } else {
                // Counts puts that ended with an error as well as those that did not end within 5
                // s.
                ++result.putsFailed;
                // A put that never finished leaves the operation busy: no more puts.
                if (!putState.done) break;
            }
            lock.unlock();
            next += period;
            const Clock::time_point now = Clock::now();
            // Same rule as in the writer: a put that overran its slot is followed at once, without
            // making up for the slots missed.
            if (next < now) next = now;
        }
        // The time really spent, which differs from the one asked for after a stop request, a
        // stuck put or a late last one.
        result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        // An optional hook, called when the load of puts is over but before the writer and the
        // monitors are stopped.
        if (o.measured) o.measured();
        if (probe.writer) {
            // Stopped before the count is read, so that passes is final.
            probe.writer->stop();
            result.passes = probe.writer->passes();
        }
        // The monitors' threads end here; their counts may be read afterwards.
        for (auto& [requester, monitor] : probe.monitors) {
            (void)monitor;
            requester->stopTaking();
        }
    }
    // Read outside the block, after the threads that counted are joined and the probe is torn
    // down.
    result.negative = negative;
    result.merged = merged;
    result.updateToDelivery = latencyStats(updates);
    result.putRoundTrip = latencyStats(roundTrips);
    result.putToVisible = latencyStats(visible);
    result.ok = true;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Lines and JSON

namespace {

// Chooses the decimals by size: 3.14159 gives 3.14, 42.57 gives 42.6 and 1234.6 gives 1235. The
// choice is made before rounding, so 9.999 prints as 10.00.
std::string microseconds(double value) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(value < 10 ? 2 : value < 1000 ? 1 : 0) << value;
    return text.str();
}

// Begins with a space, so that it can be appended directly to the count before it.
std::string statsText(const LatencyStats& s) {
    std::ostringstream text;
    text << " p50Us " << microseconds(s.p50Us) << " p90Us " << microseconds(s.p90Us) << " p99Us "
         << microseconds(s.p99Us) << " p999Us " << microseconds(s.p999Us) << " maxUs "
         << microseconds(s.maxUs);
    return text.str();
}

nlohmann::json statsJson(const LatencyStats& s) {
    return {{"count", s.count}, {"p50Us", s.p50Us},   {"p90Us", s.p90Us},
            {"p99Us", s.p99Us}, {"p999Us", s.p999Us}, {"maxUs", s.maxUs}};
}

// Explains how far the update latency can be relied on. It is empty for local, where there is no
// network and one clock; over loopback it names the probe's own server, and otherwise the record
// whose host sets the stamps.
std::string clocksNote(const LatencyResult& r) {
    if (r.provider == "local") return "";
    if (r.sameClock)
        return "updateToDelivery compares the record's time stamp with the arrival time: across "
               "hosts that needs synchronised clocks; here the probe served its records itself"
               " (" +
               r.served + "), one host and one clock";
    return "updateToDelivery compares the record's time stamp, taken by the clock of the host "
           "that serves " +
           r.updateChannel +
           ", with this host's clock: it needs synchronised "
           "clocks, or it holds their offset";
}

}  // namespace

std::vector<std::string> latencyLines(const LatencyResult& r) {
    const std::string prefix = "# sorvend-perf latency ";
    std::vector<std::string> lines;
    // A failed measurement gives one line with the reason and no figures, which would all be
    // defaults.
    if (!r.ok) {
        lines.push_back(prefix + "failed " + r.error);
        return lines;
    }
    // The passes of another server's writer are not known here, so a dash stands in their place.
    // Otherwise "count 990 of 1000" shows how many updates were measured.
    const std::string passes = r.sameClock ? std::to_string(r.passes) : std::string("-");
    lines.push_back(prefix + "updateToDelivery count " + std::to_string(r.updateToDelivery.count) +
                    " of " + passes + statsText(r.updateToDelivery) + " negative " +
                    std::to_string(r.negative) + " merged " + std::to_string(r.merged));
    lines.push_back(prefix + "putRoundTrip count " + std::to_string(r.putRoundTrip.count) + " of " +
                    std::to_string(r.puts) + statsText(r.putRoundTrip) + " failed " +
                    std::to_string(r.putsFailed));
    // The shortfall against the puts issued consists of those that failed and those not seen in
    // time.
    lines.push_back(prefix + "putToVisible count " + std::to_string(r.putToVisible.count) + " of " +
                    std::to_string(r.puts) + statsText(r.putToVisible));
    const std::string note = clocksNote(r);
    if (!note.empty()) lines.push_back(prefix + "note " + note);
    return lines;
}

nlohmann::json latencyJson(const LatencyResult& r) {
    nlohmann::json j;
    j["ok"] = r.ok;
    // After a failure the object holds just ok and error, so a reader should look at ok before
    // using any other key.
    if (!r.ok) {
        j["error"] = r.error;
        return j;
    }
    j["provider"] = r.provider;
    j["served"] = r.served.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.served);
    j["updateChannel"] = r.updateChannel;
    j["putChannel"] = r.putChannel;
    j["sameClock"] = r.sameClock;
    const std::string note = clocksNote(r);
    j["clocks"] = note.empty() ? nlohmann::json(nullptr) : nlohmann::json(note);
    j["seconds"] = r.seconds;
    // Assigned before the keys below are added to it; the other way round the assignment would
    // wipe them out.
    j["updateToDelivery"] = statsJson(r.updateToDelivery);
    // Null, not 0, when the writer belongs to another server, so that an unknown total is not
    // taken for a writer that made no passes.
    j["updateToDelivery"]["of"] = r.sameClock ? nlohmann::json(r.passes) : nlohmann::json(nullptr);
    j["updateToDelivery"]["negative"] = r.negative;
    j["updateToDelivery"]["merged"] = r.merged;
    j["putRoundTrip"] = statsJson(r.putRoundTrip);
    j["putRoundTrip"]["of"] = r.puts;
    j["putRoundTrip"]["failed"] = r.putsFailed;
    j["putToVisible"] = statsJson(r.putToVisible);
    j["putToVisible"]["of"] = r.puts;
    return j;
}

}  // namespace quarn::perf
