/*
 * Repeatedly creates and destroys a channel and one get, put or monitor on it, and samples memory,
 * descriptors, threads and surviving objects between cycles. runCycles drives a Churn, whose cycle
 * method issues requests and blocks on events that the requester callbacks signal. Scope guards
 * destroy each channel and operation on success and failure alike, and leave a weak reference
 * behind from which leaks are counted. Any failed wait or bad status becomes a Failure, which
 * runCycles turns into the text of its outcome. A lasting channel has to be opened before the
 * first cycle and closed after the last.
 */
#include "churnCycles.h"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "quarn/lumet/lumet.h"
#include "quarn/tessil/channel.h"

namespace quarn::churn {

namespace {

using lumet::BitSet;
using lumet::BitSetPtr;
using lumet::CreateRequest;
using lumet::Event;
using lumet::int64;
using lumet::MessageType;
using lumet::PVLongArray;
using lumet::PVLongArrayPtr;
using lumet::PVStructurePtr;
using lumet::shared_vector;
using lumet::Status;
using lumet::StructureConstPtr;
using namespace tessil;

using Clock = std::chrono::steady_clock;

std::string fixed(double value, int decimals) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(decimals) << value;
    return text.str();
}

// ---- requesters

std::atomic<long> alive{0};

// Ties the count to object lifetime: construction adds one and destruction takes one away, whoever
// held the last reference. Copying is deleted because a copy made by a default copy constructor
// would be subtracted without having been added.
struct Counted {
    Counted() { ++alive; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() { --alive; }
};

// The base of every requester here: a name and messages to standard error, under the name of
// the program that runs the cycles.
class Named : public virtual lumet::Requester, private Counted {
public:
    std::string getRequesterName() override { return program_invocation_short_name; }
    void message(const std::string& text, MessageType type) override {
        std::cerr << program_invocation_short_name << " message ("
                  << lumet::getMessageTypeName(type) << ") " << text << '\n';
    }
};

// Each callback stores what it delivers, then signals; the cycle reads only after its wait on
// that event has returned.
class ChannelWaiter : public Named, public ChannelRequester {
public:
    void channelCreated(const Status& s, const ChannelPtr&) override {
        status = s;
        created.signal();
    }
    void channelStateChange(const ChannelPtr&, Channel::ConnectionState state) override {
        // Counts every state other than CONNECTED, not just a disconnect. For the lasting channel
        // runCycles reads this before closeLasting(), so a change raised by that destroy is not
        // taken for a lost connection.
        if (state != Channel::CONNECTED) ++dropped;
    }
    Event created;
    Status status;
    std::atomic<long> dropped{0};  // state changes away from CONNECTED
};

class GetWaiter : public Named, public ChannelGetRequester {
public:
    void channelGetConnect(const Status& s, const ChannelGetPtr&,
                           const StructureConstPtr&) override {
        connectStatus = s;
        connected.signal();
    }
    void getDone(const Status& s, const ChannelGetPtr&, const PVStructurePtr& pv,
                 const BitSetPtr&) override {
        doneStatus = s;
        // Ends up null both when no structure came and when "value" is missing or of another type;
        // get() reports either case as one failure.
        value = pv ? pv->getSubField<PVLongArray>("value") : PVLongArrayPtr();
        done.signal();
    }
    Event connected, done;
    Status connectStatus, doneStatus;
    PVLongArrayPtr value;
};

class PutWaiter : public Named, public ChannelPutRequester {
public:
    void channelPutConnect(const Status& s, const ChannelPutPtr&,
                           const StructureConstPtr& st) override {
        connectStatus = s;
        // Kept because put() builds the structure it sends from this type, once the status has
        // been checked.
        structure = st;
        connected.signal();
    }
    void putDone(const Status& s, const ChannelPutPtr&) override {
        doneStatus = s;
        done.signal();
    }
    // Required by the interface; put() never asks its operation for a get, so there is nothing to
    // wait for or store.
    void getDone(const Status&, const ChannelPutPtr&, const PVStructurePtr&,
                 const BitSetPtr&) override {}
    Event connected, done;
    Status connectStatus, doneStatus;
    StructureConstPtr structure;
};

class MonitorWaiter : public Named, public MonitorRequester {
public:
    void monitorConnect(const Status& s, const MonitorPtr&, const StructureConstPtr&) override {
        connectStatus = s;
        connected.signal();
    }
    // Just wakes the cycle; the polling itself is done by the thread that waits in monitor().
    void monitorEvent(const MonitorPtr&) override { update.signal(); }
    void unlisten(const MonitorPtr&) override {
        // Set before the signal, so that the woken cycle sees the flag. Sharing `update` with
        // monitorEvent ends the wait at once instead of letting it run into the timeout.
        unlistened = true;
        update.signal();
    }
    Event connected, update;
    Status connectStatus;
    std::atomic<bool> unlistened{false};
};

// ---- what the cycles did not let go of

// Weak references to the most recently destroyed channels (or operations). The newest few
// may still be on their way out (work posted to the library's thread holds them for a
// moment); of the others, every one still alive is kept by someone, and a leak of the object
// shows here as a count near the window's size.
class Afterlife {
public:
    static constexpr std::size_t window = 256;
    static constexpr std::size_t settling = 8;

    // A ring: object number 256 (counting from 0) overwrites slot 0, so the memory used for
    // bookkeeping stays bounded however long the run is.
    void add(std::weak_ptr<void> object) { slots[added++ % window] = std::move(object); }
    // Alive among the destroyed ones older than the newest `settling`.
    long alive() const {
        long count = 0;
        // Age 0 is the newest. After 10 additions ages 8 and 9 are looked at, that is slots 1 and
        // 0; with 8 or fewer the result is 0. A full window examines 248 objects, which is the
        // highest count possible.
        for (std::size_t age = settling; age < window && age < added; ++age)
            if (!slots[(added - 1 - age) % window].expired()) ++count;
        return count;
    }

private:
    std::array<std::weak_ptr<void>, window> slots;
    std::size_t added = 0;
};

// ---- the cycles

void await(Event& event, double timeout, const std::string& what) {
    if (!event.wait(timeout)) throw Failure("no " + what + " within " + fixed(timeout, 1) + " s");
}

void check(const Status& status, const std::string& what) {
    if (!status.isOK()) throw Failure(what + " failed: " + status.getMessage());
}

// Destroys a channel or an operation on every way out of a cycle, and notes it among the
// destroyed ones.
template <typename T>
class DestroyOnExit {
public:
    DestroyOnExit(std::shared_ptr<T> object, Afterlife& afterlife)
        : object(std::move(object)), afterlife(afterlife) {}
    DestroyOnExit(const DestroyOnExit&) = delete;
    DestroyOnExit& operator=(const DestroyOnExit&) = delete;
    ~DestroyOnExit() { now(); }
    // The object outlives this scope after all: hands it over undestroyed.
    std::shared_ptr<T> dismiss() { return std::move(object); }
    // Destroys it now instead of at the end of the scope.
    void now() {
        // Empty after dismiss() or an earlier now(), which makes the destructor's call harmless
        // and lets a cycle choose the moment of destruction itself.
        if (!object) return;
        object->destroy();
        // Has to come before the reset: a weak reference taken from an already emptied pointer
        // would count as expired and hide a leak.
        afterlife.add(object);
        object.reset();
    }

private:
    std::shared_ptr<T> object;
    // Held by reference, so the record must outlive the guard; here it is a member of the Churn
    // whose method created the guard.
    Afterlife& afterlife;
};

// Holds what all cycles share: the provider, the parsed requests, the optional lasting channel and
// the records of destroyed objects. It keeps a reference to the options, not a copy, so they must
// outlive it.
class Churn {
public:
    explicit Churn(const CycleOptions& o) : o(o) {
        provider = getChannelProviderRegistry()->getProvider(o.provider);
        if (!provider) throw Failure("provider " + o.provider + " not found");
        // The requests are parsed once here and reused by every cycle, so that a bad request fails
        // before the first cycle and parsing adds nothing to the churn.
        getRequest = request("value,timeStamp,alarm");
        putRequest = request("value");
        monitorRequest = request("record[queueSize=2]field(value,timeStamp,alarm)");
    }

    // The channel kept for the whole run with keepChannel.
    void openLasting() {
        // Stored before the channel is opened, while `lasting` is set only on success. When
        // opening fails, `lasting` stays null and closeLasting() has nothing to destroy.
        lastingRequester = std::make_shared<ChannelWaiter>();
        lasting = openChannel(lastingRequester);
    }
    void closeLasting() {
        if (lasting) lasting->destroy();
        lasting.reset();
    }
    long lastingDrops() const { return lastingRequester ? lastingRequester->dropped.load() : 0; }

    // `number` becomes the value written by a put; the other kinds ignore it.
    void cycle(long number) {
        if (lasting) {
            // The operation is destroyed as the scope ends, while the lasting channel stays open
            // for the next cycle.
            DestroyOnExit<Destroyable> end(operate(lasting, number), operations);
            return;
        }
        auto requester = std::make_shared<ChannelWaiter>();
        ChannelPtr channel = openChannel(requester);
        // Declared before the operation's guard, because locals are destroyed in reverse: by
        // default the operation goes first and the channel after it. If operate() throws, this
        // guard still destroys the channel.
        DestroyOnExit<Channel> channelEnd(channel, channels);
        DestroyOnExit<Destroyable> operationEnd(operate(channel, number), operations);
        // Destroying the channel first leaves the operation to be destroyed on a channel that
        // is already gone, the order a client that simply drops its channel ends up in.
        if (o.channelFirst) channelEnd.now();
        // With channelFirst the channel has been destroyed by now, though the local `channel`
        // still holds a reference to it. Otherwise the channel follows when its guard leaves
        // scope.
        operationEnd.now();
    }

    long channelsKept() const { return channels.alive(); }
    long operationsKept() const { return operations.alive(); }

private:
    static PVStructurePtr request(const std::string& text) {
        auto parser = CreateRequest::create();
        PVStructurePtr pv = parser->createRequest(text);
        // A request that does not parse yields null, and the parser holds the reason.
        if (!pv) throw Failure("request \"" + text + "\": " + parser->getMessage());
        return pv;
    }

    ChannelPtr openChannel(const std::shared_ptr<ChannelWaiter>& requester) {
        ChannelPtr channel = provider->createChannel(o.channel, requester);
        // Guards a second reference while the checks below may throw. On success dismiss() hands
        // it to the caller, and the channel is not recorded as destroyed.
        DestroyOnExit<Channel> onFailure(channel, channels);
        await(requester->created, o.timeout, "channelCreated for " + o.channel);
        check(requester->status, "channel " + o.channel);
        // A good creation status does not by itself prove a connection, so this is asked
        // separately before an operation is tried.
        if (!channel->isConnected())
            throw Failure("channel " + o.channel + " created but not connected");
        return onFailure.dismiss();
    }

    // Runs one operation; returns it used and not yet destroyed (on a failure it is destroyed
    // before the exception leaves).
    std::shared_ptr<Destroyable> operate(const ChannelPtr& channel, long number) {
        // Any kind other than "get" and "put" runs as a monitor.
        if (o.kind == "get") return get(channel);
        if (o.kind == "put") return put(channel, number);
        return monitor(channel);
    }

    std::shared_ptr<Destroyable> get(const ChannelPtr& channel) {
        auto requester = std::make_shared<GetWaiter>();
        ChannelGetPtr op = channel->createChannelGet(requester, getRequest);
        // In place before the first wait, so that a timeout or bad status destroys the operation
        // and records it too.
        DestroyOnExit<ChannelGet> end(op, operations);
        await(requester->connected, o.timeout, "channelGetConnect");
        check(requester->connectStatus, "channel get creation");
        op->get();
        await(requester->done, o.timeout, "getDone");
        check(requester->doneStatus, "get");
        // The content is not compared with anything; a cycle asks only that the array field
        // arrived.
        if (!requester->value) throw Failure("get delivered no int64 array field value");
        return end.dismiss();
    }

    std::shared_ptr<Destroyable> put(const ChannelPtr& channel, long number) {
        auto requester = std::make_shared<PutWaiter>();
        ChannelPutPtr op = channel->createChannelPut(requester, putRequest);
        DestroyOnExit<ChannelPut> end(op, operations);
        await(requester->connected, o.timeout, "channelPutConnect");
        check(requester->connectStatus, "channel put creation");
        PVStructurePtr pv = lumet::getLumetCreate()->createPVStructure(requester->structure);
        PVLongArrayPtr value = pv->getSubField<PVLongArray>("value");
        if (!value) throw Failure("the put structure has no int64 array field value");
        // Every element carries the cycle number: cycle 3 with the default putSize of 10 sends ten
        // 3s.
        shared_vector<int64> data(o.putSize, static_cast<int64>(number));
        value->replace(lumet::freeze(data));
        auto bits = std::make_shared<BitSet>(pv->getNumberFields());
        // Marks only the array field as changed, using its offset within the whole structure as
        // the bit index.
        bits->set(value->getFieldOffset());
        op->put(pv, bits);
        await(requester->done, o.timeout, "putDone");
        check(requester->doneStatus, "put");
        return end.dismiss();
    }

    std::shared_ptr<Destroyable> monitor(const ChannelPtr& channel) {
        auto requester = std::make_shared<MonitorWaiter>();
        MonitorPtr op = channel->createMonitor(requester, monitorRequest);
        DestroyOnExit<Monitor> end(op, operations);
        await(requester->connected, o.timeout, "monitorConnect");
        check(requester->connectStatus, "monitor creation");
        check(op->start(), "monitor start");
        // A monitorEvent may find the queue already drained by an earlier poll; wait again
        // until an element comes, within one deadline.
        const auto deadline = Clock::now() + std::chrono::duration<double>(o.timeout);
        bool got = false;
        while (!got) {
            // Recomputed each round so that empty wake-ups cannot stretch the limit: with a
            // timeout of 10 s and an empty queue found after 4 s, the next wait lasts at most 6 s.
            const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
            if (left <= 0 || !requester->update.wait(left))
                throw Failure("no monitor update within " + fixed(o.timeout, 1) + " s");
            if (requester->unlistened) throw Failure("monitor unlistened (record gone)");
            // Everything queued now, at most a few queues' worth.
            for (int i = 0; i < 16; ++i) {
                MonitorElementPtr element = op->poll();
                // Ends the draining but not the outer loop, which waits again if nothing has been
                // received yet.
                if (!element) break;
                // Noted before the release, since the element goes back to the monitor's queue
                // there and must not be read afterwards. Throwing comes after it, so a bad element
                // is handed back as well.
                const bool valid = element->pvStructurePtr != nullptr;
                op->release(element);
                if (!valid) throw Failure("monitor element without a structure");
                got = true;
            }
        }
        check(op->stop(), "monitor stop");
        return end.dismiss();
    }

    const CycleOptions& o;
    ChannelProviderPtr provider;
    PVStructurePtr getRequest, putRequest, monitorRequest;
    std::shared_ptr<ChannelWaiter> lastingRequester;
    ChannelPtr lasting;
    // Fed by the guards in cycle() and by those of the opening and operation methods, so objects
    // from failed attempts are recorded too.
    Afterlife channels, operations;
};

}  // namespace

ProcessFigures readFigures(const std::string& who) {
    ProcessFigures figures;
    const std::string base = "/proc/" + who;
    std::ifstream status(base + "/status");
    if (!status) throw Failure("cannot read " + base + "/status (process gone?)");
    std::string text;
    while (std::getline(status, text)) {
        std::istringstream fields(text);
        std::string key;
        long value = 0;
        // A line such as "VmRSS:  1234 kB" gives the key "VmRSS:" and 1234, with the unit left
        // unread. Lines whose value is not a number do no harm, as their keys match neither test.
        fields >> key >> value;
        if (key == "VmRSS:") figures.rssKb = value;
        if (key == "Threads:") figures.threads = value;
    }
    DIR* dir = opendir((base + "/fd").c_str());
    if (!dir) throw Failure("cannot list " + base + "/fd");
    long count = 0;
    // Skips "." and ".."; the remaining names are descriptor numbers.
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    // The directory stream opened above is itself one of this process's descriptors: 12 entries
    // for "self" are reported as 11. For another process nothing is subtracted.
    figures.fds = who == "self" ? count - 1 : count;
    // Both start at -1, so a negative value means the line was never seen. A process that has
    // exited but was not yet reaped, for example, has no VmRSS line.
    if (figures.rssKb < 0 || figures.threads < 0)
        throw Failure(base + "/status has no VmRSS or Threads line");
    return figures;
}

long requestersAlive() { return alive.load(); }

// 100000 cycles give 10000; 5 cycles would give 0 and are raised to 1.
long warmupCycle(long cycles) { return std::max(1L, cycles / 10); }

// Needs a later sample to compare with: a run of one cycle has its warm-up sample as its last and
// so gets null. The pointer leads into `samples` and is valid only until that vector changes.
const Sample* RunOutcome::warm(long cycles) const {
    const long cycle = warmupCycle(cycles);
    const Sample* found = nullptr;
    for (const Sample& s : samples)
        if (s.cycle == cycle) found = &s;
    const Sample* end = last();
    return found && end && end->cycle > found->cycle ? found : nullptr;
}

RunOutcome runCycles(const CycleOptions& options, const RunPlan& plan,
                     const std::function<void(const Sample&)>& onSample) {
    RunOutcome outcome;
    const long warmup = warmupCycle(plan.cycles);
    // At least 1, because it is used as a divisor below.
    const long sampleEvery = std::max(1L, plan.sampleEvery);
    // Room for every sample up front, so that the bookkeeping does not grow the heap it
    // measures.
    outcome.samples.reserve(
        static_cast<std::size_t>(std::min(plan.cycles / sampleEvery + 4, 1000000L)));
    const auto begin = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - begin).count(); };
    // Created inside the try block, so that an unknown provider or a bad request is reported in
    // the outcome rather than thrown to the caller.
    std::unique_ptr<Churn> churn;
    // An alias, so the outcome always holds the current count, also when a cycle throws.
    long& done = outcome.done;
    auto takeSample = [&] {
        // At most one sample per cycle count. After a complete run the closing call finds the last
        // cycle already sampled and does nothing; after a failure at, say, 1234 completed cycles
        // it adds a sample for 1234.
        if (!outcome.samples.empty() && outcome.samples.back().cycle == done) return;
        Sample s;
        s.cycle = done;
        s.elapsed = elapsed();
        // May throw; the sample is appended only after all figures were read, so a partly filled
        // one is never stored.
        s.client = readFigures("self");
        if (!plan.serverWho.empty()) s.server = readFigures(plan.serverWho);
        s.requesters = requestersAlive();
        s.channelsKept = churn ? churn->channelsKept() : 0;
        s.operationsKept = churn ? churn->operationsKept() : 0;
        outcome.samples.push_back(s);
        if (onSample) onSample(outcome.samples.back());
    };

    try {
        churn = std::make_unique<Churn>(options);
        if (options.keepChannel) churn->openLasting();
        // The baseline at cycle 0, taken with the provider, the requests and any lasting channel
        // already in place.
        takeSample();
        while (done < plan.cycles) {
            try {
                churn->cycle(done + 1);
            } catch (const std::exception& error) {
                throw Failure("cycle " + std::to_string(done + 1) + ": " + error.what());
            }
            ++done;
            // With 100000 cycles and sampleEvery 3000, the samples at 10000 and 100000 come from
            // the two extra conditions, as neither is a multiple of 3000.
            if (done % sampleEvery == 0 || done == warmup || done == plan.cycles) takeSample();
            // Checked between cycles, so a cycle in progress is not cut short and the run may
            // overshoot the limit by one. A run that has just finished its last cycle is not
            // failed for being late.
            if (done < plan.cycles && elapsed() > plan.maxSeconds)
                throw Failure("--max-seconds " + fixed(plan.maxSeconds, 0) + " ran out after " +
                              std::to_string(done) + " of " + std::to_string(plan.cycles) +
                              " cycles");
        }
        // Reached only when every cycle was completed; an earlier failure keeps its own message.
        if (churn->lastingDrops() > 0)
            throw Failure("the lasting channel lost its connection " +
                          std::to_string(churn->lastingDrops()) + " times");
    } catch (const std::exception& error) {
        outcome.failure = error.what();
    }
    // Outside the try block so that it runs after a failure too.
    if (churn) churn->closeLasting();
    outcome.seconds = elapsed();
    try {
        takeSample();
    } catch (const std::exception& error) {
        // The first failure is the one reported; trouble with the closing sample is noted only if
        // the run itself went well.
        if (outcome.failure.empty()) outcome.failure = error.what();
    }
    return outcome;
}

}  // namespace quarn::churn
