// The monitor queue of the "local" provider.
//
// Elements move free -> queued -> polled -> free. An update takes a free element if there is
// one; else it is merged into the newest queued element; else (every element is out with the
// client) it waits in the pending slot, merged the same way, and becomes an element at the
// next release. A merge replaces the data, ORs the changed bits and marks in the overrun bits
// every field that changed again, so no update is lost without a trace.
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "localChannel.h"

namespace quarn::tessil::local {

namespace {

// The record's lock held for a scope (seen by the thread-safety analysis).
using RecordLock = sorvend::PVRecord::ScopedLock;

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

Status LocalMonitor::connect(const FieldSelectionConstPtr& fieldSelection, std::size_t queueSize,
                             const MonitorRequesterPtr& monitorRequester) {
    selection = fieldSelection;
    const std::size_t bits = selection->getNumberFields();
    mapped = lumet::BitSet(bits);
    {
        lumet::Lock guard(queueMutex);
        slots.resize(queueSize);
        for (std::uint32_t i = 0; i < queueSize; ++i) {
            Slot& slot = slots[i];
            slot.element = std::make_shared<MonitorElement>();
            slot.element->pvStructurePtr = selection->createPVStructure();
            slot.element->changedBitSet = std::make_shared<lumet::BitSet>(bits);
            slot.element->overrunBitSet = std::make_shared<lumet::BitSet>(bits);
            slot.fields = FieldSelection::fieldsByOffset(slot.element->pvStructurePtr);
            slotOf.emplace(slot.element.get(), i);
        }
        freeList.reserve(queueSize);
        // queueSize is at most maxQueueSize, well within 32 bits.
        for (auto i = static_cast<std::uint32_t>(queueSize); i > 0; --i) freeList.push_back(i - 1);
        ring.assign(queueSize, 0);
        pending.pvStructure = selection->createPVStructure();
        pending.changedBitSet = std::make_shared<lumet::BitSet>(bits);
        pending.overrunBitSet = std::make_shared<lumet::BitSet>(bits);
        pending.fields = FieldSelection::fieldsByOffset(pending.pvStructure);
    }
    requester.hold(monitorRequester);
    if (!record->addListener(shared_from_this())) {
        requester.drop();
        return Status::error("channel " + channelName + " is disconnected");
    }
    return Status();
}

void LocalMonitor::fillLocked(const std::vector<lumet::PVField*>& fields, lumet::BitSet& changed,
                              lumet::BitSet& overrun, const lumet::BitSet& bits) {
    selection->copyFromRecord(fields);
    changed.clear();
    changed |= bits;
    overrun.clear();
}

void LocalMonitor::mergeLocked(const std::vector<lumet::PVField*>& fields, lumet::BitSet& changed,
                               lumet::BitSet& overrun, const lumet::BitSet& bits) {
    selection->copyFromRecord(fields);
    overrun.or_and(changed, bits);
    changed |= bits;
}

void LocalMonitor::pushQueueLocked(std::uint32_t index) {
    ring[(ringHead + ringCount) % ring.size()] = index;
    ++ringCount;
    slots[index].state = SlotState::queued;
}

bool LocalMonitor::updateLocked(const lumet::BitSet& bits) {
    if (!freeList.empty()) {
        const std::uint32_t index = freeList.back();
        freeList.pop_back();
        Slot& slot = slots[index];
        fillLocked(slot.fields, *slot.element->changedBitSet, *slot.element->overrunBitSet, bits);
        pushQueueLocked(index);
        return true;
    }
    if (ringCount > 0) {
        Slot& newest = slots[ring[(ringHead + ringCount - 1) % ring.size()]];
        mergeLocked(newest.fields, *newest.element->changedBitSet, *newest.element->overrunBitSet,
                    bits);
        return false;
    }
    if (!pending.full) {
        fillLocked(pending.fields, *pending.changedBitSet, *pending.overrunBitSet, bits);
        pending.full = true;
    } else {
        mergeLocked(pending.fields, *pending.changedBitSet, *pending.overrunBitSet, bits);
    }
    return false;
}

void LocalMonitor::dataPut(const lumet::BitSet& changed) {
    // Record locked: the writer's thread, inside its group put.
    mapped.clear();
    selection->mapRecordChanges(changed, mapped);
    if (mapped.isEmpty()) return;  // nothing this monitor carries has changed
    MonitorRequesterPtr current;
    {
        lumet::Lock guard(queueMutex);
        if (!started || destroyed) return;
        if (!updateLocked(mapped)) return;
        current = requester.get();
    }
    if (current) current->monitorEvent(shared_from_this());
}

Status LocalMonitor::start() {
    if (!selection || !record) return Status::error("monitor is not connected");
    MonitorRequesterPtr current;
    {
        RecordLock lock(*record);
        lumet::Lock guard(queueMutex);
        if (destroyed) return Status::error("monitor was destroyed");
        if (detached) return Status::error("channel " + channelName + " is disconnected");
        if (started) return Status();
        started = true;
        // The first element carries the current values, every selected field marked.
        mapped.clear();
        mapped |= selection->getAllRoots();
        if (updateLocked(mapped)) current = requester.get();
    }
    if (current) current->monitorEvent(shared_from_this());
    return Status();
}

Status LocalMonitor::stop() {
    lumet::Lock guard(queueMutex);
    if (destroyed) return Status::error("monitor was destroyed");
    started = false;
    return Status();
}

MonitorElementPtr LocalMonitor::poll() {
    lumet::Lock guard(queueMutex);
    if (ringCount == 0) return MonitorElementPtr();
    const std::uint32_t index = ring[ringHead];
    ringHead = (ringHead + 1) % ring.size();
    --ringCount;
    slots[index].state = SlotState::polled;
    return slots[index].element;
}

void LocalMonitor::release(const MonitorElementPtr& element) {
    if (!element) return;
    MonitorRequesterPtr current;
    {
        lumet::Lock guard(queueMutex);
        auto found = slotOf.find(element.get());
        if (found == slotOf.end()) return;  // not one of ours
        Slot& slot = slots[found->second];
        if (slot.state != SlotState::polled) return;  // released twice
        if (destroyed) {
            slot.state = SlotState::free;
            selection->clearArrays(slot.fields);
            return;
        }
        if (pending.full) {
            // The waiting update becomes this element; the released data goes to the pending
            // slot, emptied of its buffers.
            std::swap(slot.element->pvStructurePtr, pending.pvStructure);
            std::swap(slot.element->changedBitSet, pending.changedBitSet);
            std::swap(slot.element->overrunBitSet, pending.overrunBitSet);
            std::swap(slot.fields, pending.fields);
            pending.full = false;
            selection->clearArrays(pending.fields);
            pushQueueLocked(found->second);
            current = requester.get();
        } else {
            selection->clearArrays(slot.fields);
            slot.state = SlotState::free;
            freeList.push_back(found->second);
        }
    }
    if (current) current->monitorEvent(shared_from_this());
}

void LocalMonitor::destroy() {
    MonitorRequesterPtr dropped;
    {
        lumet::Lock guard(queueMutex);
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
        pending.full = false;
    }
    if (record) record->removeListener(shared_from_this());
}

void LocalMonitor::unlisten() {
    MonitorRequesterPtr current;
    {
        lumet::Lock guard(queueMutex);
        if (destroyed || detached) return;
        detached = true;
        started = false;
        current = requester.get();
    }
    if (current) current->unlisten(shared_from_this());
}

}  // namespace quarn::tessil::local
