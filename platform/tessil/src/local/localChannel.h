// The "local" provider's channel and operations: channels to the records of this process's
// RecordDatabase.
//
// Every callback that answers a call (channelCreated, channelGetConnect, channelPutConnect,
// monitorConnect, getDone, putDone) runs on the calling thread before the call returns.
// monitorEvent runs on the thread that changed the record, with the record locked (it must
// only signal), or on the thread that called Monitor::start or Monitor::release, without
// locks. No other callback runs while this code holds a lock.
//
// Ownership: an operation holds its channel and record strongly; a channel holds its
// operations weakly and the record holds channels weakly, so nothing here keeps a thing the
// program has let go of, except that a record holds its listeners (gets and monitors) until
// they are destroyed. Requesters are held strongly until destroy, then only
// weakly: a call on a destroyed object still answers (with an error) while its requester
// lives elsewhere, and keeps nothing alive.
//
// Lock order: record lock -> monitor queue lock; the channel's and operations' own mutexes
// are never held while taking another lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "../requesterSlot.h"
#include "fieldSelection.h"
#include "quarn/lumet/sync.h"
#include "quarn/os/fairMutex.h"
#include "quarn/sorvend/record.h"
#include "quarn/tessil/channel.h"

namespace quarn::tessil::local {

class LocalChannel final : public Channel,
                           public sorvend::PVRecordClient,
                           public std::enable_shared_from_this<LocalChannel> {
public:
    // `record` empty: a channel whose record was not found (NEVER_CONNECTED).
    LocalChannel(const std::string& channelName, const sorvend::PVRecordPtr& record);
    ~LocalChannel() override;

    // Called by the provider, in this order: connect before the record is asked to accept
    // the channel, abandon if it refused, createdReported after channelCreated (a removal of
    // the record in between is told by channelStateChange only after channelCreated).
    void connect(const ChannelRequesterPtr& requester);
    void abandon();
    void createdReported();

    const std::string& getChannelName() const override { return channelName; }
    std::string getProviderName() const override { return "local"; }
    ConnectionState getConnectionState() override {
        return static_cast<ConnectionState>(state.load(std::memory_order_acquire));
    }
    ChannelGetPtr createChannelGet(const ChannelGetRequesterPtr& requester,
                                   const PVStructurePtr& pvRequest) override;
    ChannelPutPtr createChannelPut(const ChannelPutRequesterPtr& requester,
                                   const PVStructurePtr& pvRequest) override;
    MonitorPtr createMonitor(const MonitorRequesterPtr& requester,
                             const PVStructurePtr& pvRequest) override;
    void destroy() override;
    void detach(const sorvend::PVRecordPtr& record) override;

    // Ok while CONNECTED, else an error that says why the channel cannot serve.
    Status checkConnected() const;

private:
    FieldSelectionConstPtr select(const PVStructurePtr& pvRequest, Status& status) const;
    // Remembers an operation for destroy; false (and nothing kept) once destroyed.
    bool addOperation(const std::shared_ptr<Destroyable>& operation);

    const std::string channelName;
    const sorvend::PVRecordPtr record;
    std::atomic<int> state{NEVER_CONNECTED};
    lumet::Mutex mutex;
    ChannelRequesterPtr requester QUARN_GUARDED_BY(mutex);
    std::vector<std::weak_ptr<Destroyable>> operations QUARN_GUARDED_BY(mutex);
    // The size of `operations` at which the expired ones are next dropped.
    static constexpr std::size_t minForgetAt = 16;
    std::size_t forgetAt QUARN_GUARDED_BY(mutex) = minForgetAt;
    bool reported QUARN_GUARDED_BY(mutex) = false;
    bool disconnectDeferred QUARN_GUARDED_BY(mutex) = false;
};
using LocalChannelPtr = std::shared_ptr<LocalChannel>;

// A get is a listener of its record for unlisten only: the writer never calls it. Each get
// finds what changed since the previous one from the record's change counters.
class LocalChannelGet final : public ChannelGet,
                              public sorvend::PVListener,
                              public std::enable_shared_from_this<LocalChannelGet> {
public:
    LocalChannelGet(const LocalChannelPtr& channel, const sorvend::PVRecordPtr& record,
                    const ChannelGetRequesterPtr& requester);
    // Before the object is shared: prepares the structures and starts following changes.
    Status connect(const FieldSelectionConstPtr& selection,
                   const ChannelGetRequesterPtr& requester);

    void get() override;
    ChannelPtr getChannel() override { return channel; }
    void destroy() override;
    void dataPut(const lumet::BitSet& changed) override;  // never called (Feed::unlistenOnly)
    void unlisten() override;

private:
    const LocalChannelPtr channel;
    const sorvend::PVRecordPtr record;
    RequesterSlot<ChannelGetRequester> requester;
    std::atomic<bool> destroyed{false};
    std::atomic<bool> detached{false};
    // Set by connect, then only read (their contents are written by get under the record lock):
    FieldSelectionConstPtr selection;
    PVStructurePtr pvStructure;
    std::vector<lumet::PVField*> fields;
    BitSetPtr bitSet;
    // The record's update count as of the previous get (as of connect before the first), and
    // whether a get has been answered yet.
    std::uint64_t seenUpdate QUARN_GUARDED_BY(*record) = 0;
    bool gotten QUARN_GUARDED_BY(*record) = false;
};

class LocalChannelPut final : public ChannelPut,
                              public std::enable_shared_from_this<LocalChannelPut> {
public:
    LocalChannelPut(const LocalChannelPtr& channel, const sorvend::PVRecordPtr& record,
                    const ChannelPutRequesterPtr& requester);
    Status connect(const FieldSelectionConstPtr& selection,
                   const ChannelPutRequesterPtr& requester);

    void put(const PVStructurePtr& pvPutStructure, const BitSetPtr& putBitSet) override;
    void get() override;
    ChannelPtr getChannel() override { return channel; }
    void destroy() override;

private:
    const LocalChannelPtr channel;
    const sorvend::PVRecordPtr record;
    RequesterSlot<ChannelPutRequester> requester;
    std::atomic<bool> destroyed{false};
    // Set by connect, then only read:
    FieldSelectionConstPtr selection;
    // What get() reads back into; written under the record lock, one get at a time.
    PVStructurePtr readBack;
    std::vector<lumet::PVField*> readBackFields;
    BitSetPtr readBackBits;
};

// The monitor queue. Elements are made once (queueSize of them, plus one pending slot); each
// holds its own copy of the selected fields, whose arrays share the record's buffers.
//
// Threads: dataPut (and start) on the thread that changed the record, with the record locked,
// so one producer at a time; poll and release on one client thread at a time; stop, destroy
// and unlisten on any thread.
//
// The producer never waits on the client's work: it copies the record into a buffer of its
// own (`spare`) with only the record lock held, then takes queueMutex for a few pointer swaps
// and bit operations to put that buffer in place; the data it replaced comes back in `spare`
// and is let go of after the lock. poll and release hold queueMutex just as briefly. A
// released element keeps its small arrays until the producer next takes its buffer (so they
// are freed on the thread that made them); large ones are let go of by release itself, after
// the lock. queueMutex spins before it parks, so a holder that is not preempted costs the
// other side no system call.
//
// monitorEvent comes when an element enters the queue while the client is idle: its last
// poll gave nothing, or its last release left it holding no element with the queue empty (or
// it has not polled yet). A client that polls until poll gives nothing is thus told of every
// element; one that is still busy with an element, or draining, costs the producer no call.
// A poll that finds the queue empty while the monitor is started first watches for an element
// for a few microseconds (so a client that keeps up with a fast producer neither parks nor
// needs waking; the producer does not call it meanwhile); then it gives nothing, and the next
// element that enters brings a monitorEvent.
class LocalMonitor final : public Monitor,
                           public sorvend::PVListener,
                           public std::enable_shared_from_this<LocalMonitor> {
public:
    static constexpr std::size_t defaultQueueSize = 2;
    static constexpr std::size_t maxQueueSize = 10000;
    // How long an empty poll watches for an element before it gives nothing: below the 40-50
    // us a sleep and a wake-up cost, and above what a producer rewriting an array of up to
    // about 1e5 elements needs for a pass (about 11 us here), so a client that keeps up with
    // it never parks; for larger arrays the client parks between passes, as it must.
    static constexpr std::chrono::nanoseconds pollSpin = std::chrono::microseconds(15);
    // A released element whose arrays hold this many bytes lets go of them at once, so that
    // the pool has them back; smaller ones wait for the producer (see above).
    static constexpr std::size_t largeArrayBytes = std::size_t{64} * 1024;

    LocalMonitor(const std::string& channelName, const sorvend::PVRecordPtr& record,
                 const MonitorRequesterPtr& requester);
    Status connect(const FieldSelectionConstPtr& selection, std::size_t queueSize,
                   const MonitorRequesterPtr& requester);
    // The queue size `pvRequest` asks for (record[queueSize=N]), or an error saying what is
    // wrong with it.
    static Status readQueueSize(const PVStructurePtr& pvRequest, std::size_t& queueSize);

    Status start() override;
    Status stop() override;
    MonitorElementPtr poll() override;
    void release(const MonitorElementPtr& element) override;
    void destroy() override;
    void dataPut(const lumet::BitSet& changed) override;
    void unlisten() override;

private:
    // A locked queueMutex for a scope, seen by the thread-safety analysis.
    class QUARN_SCOPED_CAPABILITY QueueLock {
    public:
        explicit QueueLock(os::FairMutex& mutex) QUARN_ACQUIRE(mutex) : mutex(mutex) {
            mutex.lock();
        }
        ~QueueLock() QUARN_RELEASE() { mutex.unlock(); }
        QueueLock(const QueueLock&) = delete;
        QueueLock& operator=(const QueueLock&) = delete;

    private:
        os::FairMutex& mutex;
    };

    enum class SlotState : std::uint8_t { free, queued, polled };
    // One copy of the selected fields with its marks. Buffers move between slots, the pending
    // slot and the two scratch buffers by swapping pointers.
    struct Buffer {
        PVStructurePtr pvStructure;
        BitSetPtr changedBitSet;
        BitSetPtr overrunBitSet;
        std::vector<lumet::PVField*> fields;  // of pvStructure, by offset
    };
    struct Slot {
        MonitorElementPtr element;            // its three pointers are the slot's buffer
        std::vector<lumet::PVField*> fields;  // of element->pvStructurePtr, by offset
        SlotState state = SlotState::free;
    };

    Buffer makeBuffer() const;
    // Swap the data (structure and fields) or the whole buffer (with the marks) of a slot and
    // a buffer, or of two buffers.
    static void swapData(Slot& slot, Buffer& buffer);
    static void swapAll(Slot& slot, Buffer& buffer);
    static void swapAll(Buffer& a, Buffer& b);

    // With the record locked (queueMutex not held): copies the record into `spare`, marks it
    // as an update whose operation bits are `bits`, and puts it in place (publishLocked).
    // Returns the requester to call monitorEvent on, if one is due.
    MonitorRequesterPtr takeUpdate(const lumet::BitSet& bits);
    // queueMutex held: `spare` (holding an update marked `bits`) takes a free element, or its
    // data replaces the newest queued element's, or it becomes (or replaces) the pending
    // update; marks are merged as the header of localMonitor.cpp says. Returns whether the
    // spare now holds a replaced element's data, to be let go of after the lock.
    bool publishLocked(const lumet::BitSet& bits) QUARN_REQUIRES(queueMutex);
    void pushQueueLocked(std::uint32_t index) QUARN_REQUIRES(queueMutex);
    // Whether any array among `fields` (a buffer's) holds at least largeArrayBytes.
    bool holdsLargeArray(const std::vector<lumet::PVField*>& fields) const;
    // Whether a monitorEvent is due: an element has entered the queue while the client is
    // idle. Clears the mark, so the client is told once.
    bool eventDueLocked() QUARN_REQUIRES(queueMutex);
    // Keep the lock-free views `queuedCount` and `accepting` in step with the state.
    void publishCountLocked() QUARN_REQUIRES(queueMutex);
    void publishAcceptingLocked() QUARN_REQUIRES(queueMutex);

    const std::string channelName;
    const sorvend::PVRecordPtr record;
    RequesterSlot<MonitorRequester> requester;
    // Set by connect, then only read:
    FieldSelectionConstPtr selection;
    std::unordered_map<const MonitorElement*, std::uint32_t> slotOf;
    std::vector<std::uint32_t> arrayOffsets;  // of the array fields, in every buffer
    // The producer's scratch, guarded by the record lock (dataPut and start run with it held):
    // the current update in operation bits, and the buffer the record is copied into. Not
    // marked so, because in dataPut the lock is held by the calling record, which the analysis
    // cannot see through PVListener.
    lumet::BitSet mapped;
    Buffer spare;
    // The client's scratch (poll and release run on one thread at a time): where release puts
    // a released element's large arrays (and any, once destroyed), let go of after the lock.
    Buffer released;

    os::FairMutex queueMutex;
    std::vector<Slot> slots QUARN_GUARDED_BY(queueMutex);
    // Capacity reserved: never allocates.
    std::vector<std::uint32_t> freeList QUARN_GUARDED_BY(queueMutex);
    // The queue, oldest at ringHead.
    std::vector<std::uint32_t> ring QUARN_GUARDED_BY(queueMutex);
    std::size_t ringHead QUARN_GUARDED_BY(queueMutex) = 0;
    std::size_t ringCount QUARN_GUARDED_BY(queueMutex) = 0;
    Buffer pending QUARN_GUARDED_BY(queueMutex);
    bool pendingFull QUARN_GUARDED_BY(queueMutex) = false;
    bool started QUARN_GUARDED_BY(queueMutex) = false;
    bool destroyed QUARN_GUARDED_BY(queueMutex) = false;
    bool detached QUARN_GUARDED_BY(queueMutex) = false;
    // Elements out with the client (polled, not yet released).
    std::size_t polledCount QUARN_GUARDED_BY(queueMutex) = 0;
    // Lock-free views, written under queueMutex (each only when it changes) and read without
    // it, each on a cache line of its own so that a poll spinning on one does not pull in the
    // producer's state: ringCount, which an empty poll watches; and whether updates are taken
    // at all (started, not destroyed nor detached: the producer skips the copy, a watching
    // poll gives up).
    alignas(64) std::atomic<std::uint32_t> queuedCount{0};
    alignas(64) std::atomic<bool> accepting{false};
    // The client is idle (see above): the next element that enters the queue is told. Set
    // (and cleared by the producer) under queueMutex; also cleared without it by a poll that
    // begins to watch, which can only spare a needless monitorEvent: the end of the watch
    // looks at the queue again under the lock and sets it there if the queue is still empty.
    std::atomic<bool> idle{true};
    // The client's own note that it has set `idle` since it last cleared it, so that a poll
    // stores to `idle` (a line the producer reads) only when it changes. Touched by poll and
    // release only (one client thread at a time).
    bool markedIdle = true;
};

}  // namespace quarn::tessil::local
