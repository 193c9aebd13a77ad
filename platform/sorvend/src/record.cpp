// Records: change marks, group puts, update delivery, detaching clients; the record database.
#include "quarn/sorvend/record.h"

#include <utility>

namespace quarn::sorvend {

PVListener::~PVListener() = default;
PVRecordClient::~PVRecordClient() = default;

PVRecord::PVRecord(const std::string& recordName, const lumet::PVStructurePtr& pvStructure)
    : recordName(recordName),
      pvStructure(pvStructure),
      changed(pvStructure ? pvStructure->getNumberFields() : 0),
      lastChanges(pvStructure ? pvStructure->getNumberFields() : 0, 0) {}

PVRecord::~PVRecord() {
    // The structure may outlive the record (anyone may hold it); it must not call us then.
    if (pvStructure && pvStructure->getPostListener() == this)
        pvStructure->setPostListener(nullptr);
}

lumet::PVFieldPtr PVRecord::nextMasterPVField(const lumet::PVFieldPtr& current) {
    if (!pvStructure) return lumet::PVFieldPtr();
    const std::size_t offset = current ? current->getFieldOffset() + 1 : std::size_t{1};
    return pvStructure->getSubField(offset);
}

bool PVRecord::init() {
    initPVRecord();
    return true;
}

void PVRecord::start() {}

void PVRecord::process() {}

void PVRecord::initPVRecord() {
    if (pvStructure) pvStructure->setPostListener(this);
}

void PVRecord::beginGroupPut() { ++groupDepth; }

void PVRecord::endGroupPut() {
    if (groupDepth == 0) return;  // unbalanced: nothing was opened
    if (--groupDepth == 0) deliver();
}

void PVRecord::fieldPosted(const lumet::PVField& field) {
    changed.set(field.getFieldOffset());
    if (groupDepth == 0) deliver();
}

void PVRecord::deliver() {
    // With the record locked. No allocation here: `changed` keeps its capacity and the
    // listener list is walked in place. The counters cost one store per marked offset, and
    // listeners fed unlisten only cost nothing.
    if (changed.isEmpty()) return;
    ++updateCount;
    for (lumet::int32 bit = changed.nextSetBit(0); bit >= 0;) {
        const auto offset = static_cast<std::size_t>(bit);
        if (offset >= lastChanges.size()) break;
        lastChanges[offset] = updateCount;
        bit = changed.nextSetBit(offset + 1);
    }
    // The lambda runs under this lock too, which the analysis does not follow into it.
    const lumet::BitSet* marks = &changed;
    fed.forEach([marks](const PVListenerPtr& listener) { listener->dataPut(*marks); });
    changed.clear();
}

bool PVRecord::addListener(const PVListenerPtr& listener, Feed feed) {
    if (!listener) return false;
    ScopedLock recordGuard(*this);
    lumet::Lock listGuard(listMutex);
    if (detached || isDestroyed()) return false;
    // False when it is there already: still attached, with the feed it was first given.
    if (listeners.add(listener) && feed == Feed::updates) fed.add(listener);
    return true;
}

void PVRecord::removeListener(const PVListenerPtr& listener) {
    PVListenerPtr dropped, droppedFed;  // let go of after the locks: may be the last references
    ScopedLock recordGuard(*this);
    lumet::Lock listGuard(listMutex);
    dropped = listeners.take(listener.get());
    if (dropped) droppedFed = fed.take(listener.get());
}

bool PVRecord::addClient(const PVRecordClientPtr& client) {
    if (!client) return false;
    lumet::Lock guard(listMutex);
    if (detached || isDestroyed()) return false;
    // Clients that went away without saying so are forgotten as the list grows, so it does
    // not grow without end.
    clients.add(client);  // false when it is there already: still attached
    return true;
}

void PVRecord::removeClient(const PVRecordClientPtr& client) {
    std::weak_ptr<PVRecordClient> dropped;  // its control block may go: after the mutex
    lumet::Lock guard(listMutex);
    dropped = clients.take(client.get());
}

std::size_t PVRecord::getNumberListeners() const {
    lumet::Lock guard(listMutex);
    return listeners.countAlive();
}

std::size_t PVRecord::getNumberClients() const {
    lumet::Lock guard(listMutex);
    return clients.countAlive();
}

void PVRecord::takeAttachments(ListenerList& listenersOut, ListenerList& fedOut,
                               ClientList& clientsOut) {
    lumet::Lock guard(listMutex);
    detached = true;
    std::swap(listenersOut, listeners);
    std::swap(fedOut, fed);
    std::swap(clientsOut, clients);
}

void PVRecord::detachAll() {
    ListenerList oldListeners, oldFed;
    ClientList oldClients;
    {
        // The record lock makes sure no delivery is running and none follows.
        ScopedLock recordGuard(*this);
        takeAttachments(oldListeners, oldFed, oldClients);
    }
    // Callbacks run without any lock: a client may destroy its channel from them.
    const PVRecordPtr self = weak_from_this().lock();
    oldClients.forEach([&self](const std::weak_ptr<PVRecordClient>& weakClient) {
        if (PVRecordClientPtr client = weakClient.lock()) client->detach(self);
    });
    oldListeners.forEach([](const PVListenerPtr& listener) { listener->unlisten(); });
}

void PVRecord::destroy() {
    if (destroyed.exchange(true, std::memory_order_acq_rel)) return;
    detachAll();
    getRecordDatabase()->eraseIfSame(this);
}

bool RecordDatabase::addRecord(const PVRecordPtr& record) {
    if (!record || record->isDestroyed()) return false;
    lumet::Lock guard(mutex);
    auto inserted = records.emplace(record->getRecordName(), record);
    if (!inserted.second) return false;
    // A record taken out earlier accepts channels again (lock order: database, then list).
    lumet::Lock listGuard(record->listMutex);
    record->detached = false;
    return true;
}

PVRecordPtr RecordDatabase::findRecord(const std::string& recordName) const {
    lumet::Lock guard(mutex);
    auto it = records.find(recordName);
    return it == records.end() ? PVRecordPtr() : it->second;
}

bool RecordDatabase::removeRecord(const PVRecordPtr& record) {
    if (!record) return false;
    if (!eraseIfSame(record.get())) return false;
    record->detachAll();
    return true;
}

std::vector<std::string> RecordDatabase::getRecordNames() const {
    lumet::Lock guard(mutex);
    std::vector<std::string> names;
    names.reserve(records.size());
    for (const auto& entry : records) names.push_back(entry.first);
    return names;
}

bool RecordDatabase::eraseIfSame(const PVRecord* record) {
    PVRecordPtr dropped;  // released after the mutex: it may be the last reference
    lumet::Lock guard(mutex);
    auto it = records.find(record->getRecordName());
    if (it == records.end() || it->second.get() != record) return false;
    dropped = std::move(it->second);
    records.erase(it);
    return true;
}

RecordDatabasePtr getRecordDatabase() {
    // Never destroyed: records may still be used by threads that outlive static destruction.
    static RecordDatabasePtr* database = new RecordDatabasePtr(new RecordDatabase);
    return *database;
}

}  // namespace quarn::sorvend
