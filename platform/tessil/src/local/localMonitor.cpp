// The monitor queue of the "local" provider.
//
// Elements move free -> queued -> polled -> free. An update takes a free element if there is
// one; else it is merged into the newest queued element; else (every element is out with the
// client) it waits in the pending slot, merged the same way, and becomes an element at the
// next release. A merge replaces the data, ORs the changed bits and marks in the overrun bits
// every field that changed again, so no update is lost without a trace.
//
// The data travels by buffer swaps: the producer fills `spare` before it takes queueMutex and
// swaps it in under the lock; the replaced data comes back in `spare` and is let go of after
// the lock. A release swaps the client's data out into `released` the same way.
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "localChannel.h"
#include "quarn/os/futex.h"

namespace quarn::tessil::local {

namespace {

// The record's lock held for a scope (seen by the thread-safety analysis).
using RecordLock = sorvend::PVRecord::ScopedLock;
using Clock = std::chrono::steady_clock;

// Pauses between looks at the clock while an empty poll spins (a look costs about a pause).
constexpr unsigned pausesPerClockLook = 8;

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

LocalMonitor::LocalMonitor(const std::string& channelName, const sorvend::PVRecordPtr& record,
                           const MonitorRequesterPtr& monitorRequester)
    : channelName(channelName), record(record), requester(monitorRequester) {}

Status LocalMonitor::readQueueSize(const PVStructurePtr& pvRequest, std::size_t& queueSize) {
    queueSize = defaultQueueSize;
    const lumet::PVFieldPtr option =
        pvRequest ? pvRequest->getSubField("record._options.queueSize") : lumet::PVFieldPtr();
    if (!option) return Status();
    std::string text;
    if (auto asString = std::dynamic_pointer_cast<lumet::PVString>(option)) {
        text = asString->get();
    } else {
        std::ostringstream out;
        option->dumpValue(out);
        text = out.str();
    }
    text = trimmed(text);
    errno = 0;
    char* end = nullptr;
    const long long value = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE)
        return Status::error("queueSize must be a number, got \"" + text + "\"");
    if (value < 1)
        return Status::error("queueSize must be at least 1, got " + std::to_string(value));
    if (static_cast<unsigned long long>(value) > maxQueueSize)
        return Status::error("queueSize must be at most " + std::to_string(maxQueueSize) +
                             ", got " + std::to_string(value));
    queueSize = static_cast<std::size_t>(value);
    return Status();
}

LocalMonitor::Buffer LocalMonitor::makeBuffer() const {
    Buffer buffer;
    const std::size_t bits = selection->getNumberFields();
    buffer.pvStructure = selection->createPVStructure();
    buffer.changedBitSet = std::make_shared<lumet::BitSet>(bits);
    buffer.overrunBitSet = std::make_shared<lumet::BitSet>(bits);
    buffer.fields = FieldSelection::fieldsByOffset(buffer.pvStructure);
    return buffer;
}

void LocalMonitor::swapData(Slot& slot, Buffer& buffer) {
    std::swap(slot.element->pvStructurePtr, buffer.pvStructure);
    std::swap(slot.fields, buffer.fields);
}

void LocalMonitor::swapAll(Slot& slot, Buffer& buffer) {
    swapData(slot, buffer);
    std::swap(slot.element->changedBitSet, buffer.changedBitSet);
    std::swap(slot.element->overrunBitSet, buffer.overrunBitSet);
}

void LocalMonitor::swapAll(Buffer& a, Buffer& b) {
    std::swap(a.pvStructure, b.pvStructure);
    std::swap(a.fields, b.fields);
    std::swap(a.changedBitSet, b.changedBitSet);
    std::swap(a.overrunBitSet, b.overrunBitSet);
}

Status LocalMonitor::connect(const FieldSelectionConstPtr& fieldSelection, std::size_t queueSize,
                             const MonitorRequesterPtr& monitorRequester) {
    selection = fieldSelection;
    mapped = lumet::BitSet(selection->getNumberFields());
    spare = makeBuffer();
    released = makeBuffer();
    for (std::size_t offset = 0; offset < spare.fields.size(); ++offset)
        if (spare.fields[offset]->getField()->getType() == lumet::scalarArray)
            arrayOffsets.push_back(static_cast<std::uint32_t>(offset));
    {
        QueueLock guard(queueMutex);
        slots.resize(queueSize);
        for (std::uint32_t i = 0; i < queueSize; ++i) {
            Slot& slot = slots[i];
            Buffer buffer = makeBuffer();
            slot.element = std::make_shared<MonitorElement>();
            swapAll(slot, buffer);
            slotOf.emplace(slot.element.get(), i);
        }
        freeList.reserve(queueSize);
        // queueSize is at most maxQueueSize, well within 32 bits.
        for (auto i = static_cast<std::uint32_t>(queueSize); i > 0; --i) freeList.push_back(i - 1);
        ring.assign(queueSize, 0);
        pending = makeBuffer();
    }
    requester.hold(monitorRequester);
    if (!record->addListener(shared_from_this())) {
        requester.drop();
        return Status::error("channel " + channelName + " is disconnected");
    }
    return Status();
}

void LocalMonitor::pushQueueLocked(std::uint32_t index) {
    ring[(ringHead + ringCount) % ring.size()] = index;
    ++ringCount;
    slots[index].state = SlotState::queued;
    publishCountLocked();
}

void LocalMonitor::publishCountLocked() {
    queuedCount.store(static_cast<std::uint32_t>(ringCount), std::memory_order_relaxed);
}

void LocalMonitor::publishAcceptingLocked() {
    accepting.store(started && !destroyed && !detached, std::memory_order_relaxed);
}

bool LocalMonitor::eventDueLocked() {
    if (ringCount == 0 || !idle.load(std::memory_order_relaxed)) return false;
    idle.store(false, std::memory_order_relaxed);
    return true;
}

bool LocalMonitor::publishLocked(const lumet::BitSet& bits) {
    if (!freeList.empty()) {
        // The spare's marks are this update's; it gets the free element's buffer, which may
        // still hold the arrays of its last release (see release).
        const std::uint32_t index = freeList.back();
        freeList.pop_back();
        swapAll(slots[index], spare);
        pushQueueLocked(index);
        return true;
    }
    if (ringCount > 0) {
        Slot& newest = slots[ring[(ringHead + ringCount - 1) % ring.size()]];
        newest.element->overrunBitSet->or_and(*newest.element->changedBitSet, bits);
        *newest.element->changedBitSet |= bits;
        swapData(newest, spare);
        return true;
    }
    if (!pendingFull) {
        swapAll(pending, spare);
        pendingFull = true;
        return true;
    }
    pending.overrunBitSet->or_and(*pending.changedBitSet, bits);
    *pending.changedBitSet |= bits;
    std::swap(pending.pvStructure, spare.pvStructure);
    std::swap(pending.fields, spare.fields);
    return true;
}

MonitorRequesterPtr LocalMonitor::takeUpdate(const lumet::BitSet& bits) {
    // Record locked, queue not: the copy is the slow part, and only the producer touches spare.
    selection->copyFromRecord(spare.fields);
    spare.changedBitSet->clear();
    *spare.changedBitSet |= bits;
    spare.overrunBitSet->clear();
    bool letGo = true;  // whatever the spare holds after the lock is let go of
    bool eventDue = false;
    {
        QueueLock guard(queueMutex);
        if (started && !destroyed) {
            const std::size_t queuedBefore = ringCount;
            letGo = publishLocked(bits);
            // Only an element that entered can be due: a merge or the pending slot adds none.
            if (ringCount > queuedBefore) eventDue = eventDueLocked();
        }
    }
    // Replaced or released data (or an update that came too late to be taken) lets go of its
    // buffers here, not under the queue lock. Small buffers are thus freed on the thread that
    // made them, where the allocator recycles them without a lock.
    if (letGo) selection->clearArrays(spare.fields);
    return eventDue ? requester.get() : MonitorRequesterPtr();
}

void LocalMonitor::dataPut(const lumet::BitSet& changed) {
    // Record locked: the writer's thread, inside its group put. A stopped monitor costs no copy.
    if (!accepting.load(std::memory_order_relaxed)) return;
    mapped.clear();
    selection->mapRecordChanges(changed, mapped);
    if (mapped.isEmpty()) return;  // nothing this monitor carries has changed
    if (MonitorRequesterPtr current = takeUpdate(mapped)) current->monitorEvent(shared_from_this());
}

Status LocalMonitor::start() {
    if (!selection || !record) return Status::error("monitor is not connected");
    MonitorRequesterPtr current;
    {
        RecordLock lock(*record);
        {
            QueueLock guard(queueMutex);
            if (destroyed) return Status::error("monitor was destroyed");
            if (detached) return Status::error("channel " + channelName + " is disconnected");
            if (started) return Status();
            started = true;
            publishAcceptingLocked();
        }
        // The first element carries the current values, every selected field marked. The
        // record lock keeps the producer out until it is queued.
        mapped.clear();
        mapped |= selection->getAllRoots();
        current = takeUpdate(mapped);
    }
    if (current) current->monitorEvent(shared_from_this());
    return Status();
}

Status LocalMonitor::stop() {
    QueueLock guard(queueMutex);
    if (destroyed) return Status::error("monitor was destroyed");
    started = false;
    publishAcceptingLocked();
    return Status();
}

MonitorElementPtr LocalMonitor::poll() {
    if (queuedCount.load(std::memory_order_relaxed) == 0 &&
        accepting.load(std::memory_order_relaxed)) {
        // Watch for an element a few microseconds before giving nothing: a client that keeps
        // up with a fast producer then neither parks nor needs a wake-up. While it watches
        // the client is not idle, so the producer does not call it. Stop, destroy and
        // unlisten end the watch at once.
        // No lock needed: this store can only spare a monitorEvent the watch makes needless,
        // since the end of the watch looks at the queue again under the lock, and marks the
        // client idle there if it is still empty.
        if (markedIdle) {
            idle.store(false, std::memory_order_relaxed);
            markedIdle = false;
        }
        const Clock::time_point start = Clock::now();
        for (unsigned pauses = 1;; ++pauses) {
            os::cpuRelax();
            if (queuedCount.load(std::memory_order_relaxed) != 0 ||
                !accepting.load(std::memory_order_relaxed))
                break;
            if (pauses % pausesPerClockLook == 0 && Clock::now() - start >= pollSpin) break;
        }
    }
    QueueLock guard(queueMutex);
    if (ringCount == 0) {
        idle.store(true, std::memory_order_relaxed);  // the next element that enters is told
        markedIdle = true;
        return MonitorElementPtr();
    }
    const std::uint32_t index = ring[ringHead];
    ringHead = (ringHead + 1) % ring.size();
    --ringCount;
    publishCountLocked();
    slots[index].state = SlotState::polled;
    ++polledCount;
    // The client polls again before it waits.
    if (markedIdle) idle.store(false, std::memory_order_relaxed);
    markedIdle = false;
    return slots[index].element;
}

bool LocalMonitor::holdsLargeArray(const std::vector<lumet::PVField*>& fields) const {
    constexpr std::size_t widestElement = sizeof(lumet::int64);  // a bound: no size lookup
    for (std::uint32_t offset : arrayOffsets)
        if (static_cast<const lumet::PVScalarArray*>(fields[offset])->getLength() * widestElement >=
            largeArrayBytes)
            return true;
    return false;
}

void LocalMonitor::release(const MonitorElementPtr& element) {
    if (!element) return;
    auto found = slotOf.find(element.get());
    if (found == slotOf.end()) return;  // not one of ours
    const std::uint32_t index = found->second;
    bool eventDue = false;
    bool letGoHere = false;
    {
        QueueLock guard(queueMutex);
        Slot& slot = slots[index];
        if (slot.state != SlotState::polled) return;  // released twice
        --polledCount;
        // The client's data stays with the buffer, and the producer lets go of it when it
        // next takes the buffer: small arrays are then freed on the thread that allocated
        // them. Large ones (or any, once destroyed) are let go of here, after the lock, so the
        // pool has them back at once: the slot gets the emptied `released` buffer instead.
        if (destroyed || holdsLargeArray(slot.fields)) {
            swapAll(slot, released);
            letGoHere = true;
        }
        if (!destroyed && pendingFull) {
            // The waiting update becomes this element; the pending slot keeps the buffer.
            swapAll(slot, pending);
            pendingFull = false;
            pushQueueLocked(index);
            eventDue = eventDueLocked();
        } else {
            slot.state = SlotState::free;
            if (!destroyed) freeList.push_back(index);
            // Holding nothing with nothing queued, the client may wait for the next element.
            if (polledCount == 0 && ringCount == 0) {
                idle.store(true, std::memory_order_relaxed);
                markedIdle = true;
            }
        }
    }
    if (letGoHere) selection->clearArrays(released.fields);
    if (!eventDue) return;
    if (MonitorRequesterPtr current = requester.get()) current->monitorEvent(shared_from_this());
}

void LocalMonitor::destroy() {
    MonitorRequesterPtr dropped;
    {
        QueueLock guard(queueMutex);
        if (destroyed) return;
        destroyed = true;
        started = false;
        dropped = requester.drop();
        // Queued and free elements are ours: let their buffers go. Polled ones are the
        // client's until released.
        for (Slot& slot : slots)
            if (slot.state != SlotState::polled) {
                selection->clearArrays(slot.fields);
                slot.state = SlotState::free;
            }
        ringCount = 0;
        if (pending.pvStructure) selection->clearArrays(pending.fields);
        pendingFull = false;
        publishCountLocked();
        publishAcceptingLocked();
    }
    // Waits for a producer inside dataPut (it holds the record lock), which lets go of its
    // spare when it finds the monitor destroyed.
    if (record) record->removeListener(shared_from_this());
}

void LocalMonitor::unlisten() {
    MonitorRequesterPtr current;
    {
        QueueLock guard(queueMutex);
        if (destroyed || detached) return;
        detached = true;
        started = false;
        publishAcceptingLocked();
        current = requester.get();
    }
    if (current) current->unlisten(shared_from_this());
}

}  // namespace quarn::tessil::local
