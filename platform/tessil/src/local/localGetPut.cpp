// Channel get and channel put of the "local" provider.
#include <mutex>

#include "localChannel.h"

namespace quarn::tessil::local {

namespace {

// The record's lock held for a scope (seen by the thread-safety analysis).
using RecordLock = sorvend::PVRecord::ScopedLock;

// A group put for a scope (with the record locked): listeners see one update at its end.
class GroupPut {
public:
    // The caller must hold the record's lock from construction to destruction, because the group
    // is opened here and closed by the destructor on every way out of the scope.
    explicit GroupPut(sorvend::PVRecord& record) QUARN_REQUIRES(record) : record(record) {
        record.beginGroupPut();
    }
    ~GroupPut() { record.endGroupPut(); }
    GroupPut(const GroupPut&) = delete;
    GroupPut& operator=(const GroupPut&) = delete;

private:
    sorvend::PVRecord& record;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// LocalChannelGet

LocalChannelGet::LocalChannelGet(const LocalChannelPtr& channel, const sorvend::PVRecordPtr& record,
                                 const ChannelGetRequesterPtr& getRequester)
    : channel(channel), record(record), requester(getRequester) {}

// Builds the instance that each get refills, notes the record's update count, then registers as a
// listener. It needs shared_from_this, so a shared_ptr must already own the object.
Status LocalChannelGet::connect(const FieldSelectionConstPtr& fieldSelection,
                                const ChannelGetRequesterPtr& getRequester) {
    selection = fieldSelection;
    pvStructure = selection->createPVStructure();
    fields = FieldSelection::fieldsByOffset(pvStructure);
    bitSet = std::make_shared<lumet::BitSet>(selection->getNumberFields());
    {
        // Changes count from here: the first get marks every selected field, and inside them
        // what changed after this.
        RecordLock lock(*record);
        // With a count of 7 here, a field last marked by update 7 counts as old and one marked by
        // update 8 as changed.
        seenUpdate = record->getUpdateCount();
    }
    requester.hold(getRequester);
    // The record can refuse a listener; the requester is then let go of again, so a later get
    // answers with an error instead of reading.
    if (!record->addListener(shared_from_this(), sorvend::PVRecord::Feed::unlistenOnly)) {
        requester.drop();
        return Status::error("channel " + channel->getChannelName() + " is disconnected");
    }
    return Status();
}

// Each path answers the requester at most once, on this thread. The same structure and bit set are
// handed out every time, so the next get overwrites what the previous one delivered.
void LocalChannelGet::get() {
    const ChannelGetPtr self = shared_from_this();
    // This strong reference keeps the requester alive through the callback even if destroy runs
    // meanwhile on another thread.
    const ChannelGetRequesterPtr current = requester.get();
    if (!current) {
        // Destroyed, or never connected: answer whoever still listens, hold nothing.
        if (auto late = requester.any())
            late->getDone(Status::error(destroyed ? "channelGet was destroyed"
                                                  : "channelGet is not connected"),
                          self, pvStructure, bitSet);
        return;
    }
    Status status = channel->checkConnected();
    if (status.isOK() && detached.load(std::memory_order_acquire))
        status = Status::error("channel " + channel->getChannelName() + " is disconnected");
    if (!status.isOK()) {
        // Leaves no marks from an earlier get beside the error. seenUpdate stays as it was, so the
        // next successful get still reports what changed in between.
        bitSet->clear();
        current->getDone(status, self, pvStructure, bitSet);
        return;
    }
    {
        RecordLock lock(*record);
        // Copy, marks and count share one lock scope, so the bits describe exactly the values
        // copied and no update falls between two gets.
        selection->copyFromRecord(fields);
        bitSet->clear();
        // The first get marks every selected field.
        if (!gotten) *bitSet |= selection->getAllRoots();
        gotten = true;
        // With seenUpdate 7 and a record count of 9, offsets last marked by update 8 or 9 are
        // mapped; seenUpdate then becomes 9, so the next get starts after them.
        selection->mapChangesSince(record->getLastChanges(), seenUpdate, *bitSet);
        seenUpdate = record->getUpdateCount();
    }
    // Called after the record lock is released, so the requester may use the record or call get
    // again.
    current->getDone(status, self, pvStructure, bitSet);
}

void LocalChannelGet::destroy() {
    if (destroyed.exchange(true, std::memory_order_acq_rel)) return;
    // Kept in a local so that, if this was the last reference, the requester is destroyed only on
    // return, after the listener is removed.
    const ChannelGetRequesterPtr dropped = requester.drop();
    if (record) record->removeListener(shared_from_this());
}

void LocalChannelGet::dataPut(const lumet::BitSet& /*changed*/) {}

// The release store pairs with the acquire load in get, which then answers with an error.
void LocalChannelGet::unlisten() { detached.store(true, std::memory_order_release); }

// ---------------------------------------------------------------------------------------------
// LocalChannelPut

LocalChannelPut::LocalChannelPut(const LocalChannelPtr& channel, const sorvend::PVRecordPtr& record,
                                 const ChannelPutRequesterPtr& putRequester)
    : channel(channel), record(record), requester(putRequester) {}

// Registers no listener, unlike the get's connect, so nothing here can be refused.
Status LocalChannelPut::connect(const FieldSelectionConstPtr& fieldSelection,
                                const ChannelPutRequesterPtr& putRequester) {
    selection = fieldSelection;
    readBack = selection->createPVStructure();
    readBackFields = FieldSelection::fieldsByOffset(readBack);
    readBackBits = std::make_shared<lumet::BitSet>(selection->getNumberFields());
    requester.hold(putRequester);
    return Status();
}

void LocalChannelPut::put(const PVStructurePtr& pvPutStructure, const BitSetPtr& putBitSet) {
    const ChannelPutPtr self = shared_from_this();
    const ChannelPutRequesterPtr current = requester.get();
    if (!current) {
        if (auto late = requester.any())
            late->putDone(Status::error(destroyed ? "channelPut was destroyed"
                                                  : "channelPut is not connected"),
                          self);
        return;
    }
    Status status = channel->checkConnected();
    if (status.isOK() && (!pvPutStructure || !putBitSet))
        status = Status::error("channel " + channel->getChannelName() +
                               ": put needs a structure and a bit set");
    if (status.isOK()) {
        // Reached only with both arguments non-null. The pointer comparison spares the full one
        // when the client uses the structure it was given; an equal structure built separately
        // passes too.
        const StructureConstPtr& expected = selection->getStructure();
        const StructureConstPtr given = pvPutStructure->getStructure();
        if (given != expected && !given->equals(*expected))
            status = Status::error("channel " + channel->getChannelName() +
                                   ": put structure does not match the channel put's structure");
    }
    if (status.isOK()) {
        RecordLock lock(*record);
        // Declared after the lock, so it is destroyed first: the group ends, and listeners are
        // told, while the record is still locked.
        GroupPut group(*record);
        selection->copyToRecord(*pvPutStructure, *putBitSet);
    }
    current->putDone(status, self);
}

void LocalChannelPut::get() {
    const ChannelPutPtr self = shared_from_this();
    const ChannelPutRequesterPtr current = requester.get();
    if (!current) {
        if (auto late = requester.any())
            late->getDone(Status::error(destroyed ? "channelPut was destroyed"
                                                  : "channelPut is not connected"),
                          self, readBack, readBackBits);
        return;
    }
    Status status = channel->checkConnected();
    if (status.isOK()) {
        RecordLock lock(*record);
        selection->copyFromRecord(readBackFields);
        // No change tracking here: each successful read-back marks every root, whatever changed
        // since the last.
        readBackBits->clear();
        *readBackBits |= selection->getAllRoots();
    } else if (readBackBits) {
        readBackBits->clear();
    }
    current->getDone(status, self, readBack, readBackBits);
}

// Has no listener to remove, and a put already past its requester check still finishes and
// answers.
void LocalChannelPut::destroy() {
    if (destroyed.exchange(true, std::memory_order_acq_rel)) return;
    const ChannelPutRequesterPtr dropped = requester.drop();
}

}  // namespace quarn::tessil::local
