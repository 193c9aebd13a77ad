// Records and the record database.
//
// A PVRecord is a named PVStructure served to channel clients. Writers change it under the
// record lock (lock()/unlock()); every postPut of a field inside the record marks that field,
// and the record turns the marks into updates for its listeners (monitors, gets): one update
// per outermost endGroupPut, or one per postPut made outside any group put. Listeners are
// called on the writing thread with the record locked.
//
// The RecordDatabase (one per process, getRecordDatabase()) finds records by name.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quarn/lumet/bitSet.h"
#include "quarn/lumet/data.h"
#include "quarn/os/fairMutex.h"

namespace quarn::sorvend {

class PVRecord;
using PVRecordPtr = std::shared_ptr<PVRecord>;

// Receives a record's updates. dataPut runs on the writing thread with the record locked: it
// must be quick and must not take the record lock again or call back into the record.
// unlisten runs without the record lock when the record is destroyed or removed from the
// database; no dataPut follows it.
class PVListener {
public:
    virtual ~PVListener();
    // `changed` marks, by field offset in the record's structure, the fields posted since the
    // previous update (a structure's bit stands for all of it).
    virtual void dataPut(const lumet::BitSet& changed) = 0;
    virtual void unlisten() = 0;
};
using PVListenerPtr = std::shared_ptr<PVListener>;

// Something that uses a record (a channel) and must let go of it when the record is destroyed
// or removed from the database. Called without the record lock, on the destroying thread.
class PVRecordClient {
public:
    virtual ~PVRecordClient();
    virtual void detach(const PVRecordPtr& record) = 0;
};
using PVRecordClientPtr = std::shared_ptr<PVRecordClient>;

// The base of every record. Construction and init happen on one thread before the record is
// shared; afterwards lock()/unlock(), the group put, the trace level and the listener and
// client lists are thread-safe. A subclass overrides init (calling initPVRecord first), start,
// process and destroy (calling PVRecord::destroy last).
class PVRecord : public std::enable_shared_from_this<PVRecord>, private lumet::PostListener {
public:
    PVRecord(const std::string& recordName, const lumet::PVStructurePtr& pvStructure);
    virtual ~PVRecord();
    PVRecord(const PVRecord&) = delete;
    PVRecord& operator=(const PVRecord&) = delete;

    // The field after `current` in offset order (the first field inside the structure when
    // `current` is empty); empty after the last.
    virtual lumet::PVFieldPtr nextMasterPVField(const lumet::PVFieldPtr& current);
    // Default: initPVRecord(), then true.
    virtual bool init();
    // Default: nothing.
    virtual void start();
    // Default: nothing. Called by writers with the record locked.
    virtual void process();
    // Detaches every client and listener (channels go DISCONNECTED, monitors get unlisten),
    // removes the record from the database if it is there, and marks it destroyed. Later
    // calls do nothing. Never call with the record locked.
    virtual void destroy();

    // First step of a subclass's init: makes the record watch its structure's postPut calls.
    void initPVRecord();

    const std::string& getRecordName() const { return recordName; }
    const lumet::PVStructurePtr& getPVStructure() const { return pvStructure; }
    // The record's own shared pointer; throws std::bad_weak_ptr unless a shared pointer owns
    // the record.
    PVRecordPtr getPtrSelf() { return shared_from_this(); }

    // The record lock: guards the structure's values and the group put.
    void lock() { recordMutex.lock(); }
    void unlock() { recordMutex.unlock(); }
    bool tryLock() { return recordMutex.try_lock(); }

    // With the record locked: bracket field changes that listeners are to see as one update.
    // Groups nest; the outermost endGroupPut delivers the update.
    void beginGroupPut();
    void endGroupPut();

    int getTraceLevel() const { return traceLevel.load(std::memory_order_relaxed); }
    void setTraceLevel(int level) { traceLevel.store(level, std::memory_order_relaxed); }
    bool isDestroyed() const { return destroyed.load(std::memory_order_acquire); }

    // Listeners and clients; add returns false (and keeps nothing) once the record is
    // destroyed or detached from the database. Call without the record lock: adding and
    // removing a listener take it, so no dataPut runs on a listener once removeListener has
    // returned. Clients are held weakly.
    bool addListener(const PVListenerPtr& listener);
    void removeListener(const PVListenerPtr& listener);
    bool addClient(const PVRecordClientPtr& client);
    void removeClient(const PVRecordClientPtr& client);
    std::size_t getNumberListeners() const;
    std::size_t getNumberClients() const;

    // Detaches every client and listener as destroy does, without destroying the record (used
    // by RecordDatabase::removeRecord). Later addClient/addListener calls are refused.
    void detachAll();

private:
    friend class RecordDatabase;
    void fieldPosted(const lumet::PVField& field) override;
    void deliver();
    // Takes the listener and client lists out and refuses new ones; with the record locked.
    void takeAttachments(std::vector<PVListenerPtr>& listenersOut,
                         std::vector<std::weak_ptr<PVRecordClient>>& clientsOut);

    const std::string recordName;
    const lumet::PVStructurePtr pvStructure;
    // Fair, so that a writer re-locking in a tight loop cannot starve gets, puts and monitors.
    FairMutex recordMutex;
    // Guarded by the record lock:
    int groupDepth = 0;
    lumet::BitSet changed;  // offsets posted since the last update
    // Written with both the record lock and listMutex held, so either one is enough to read
    // it: deliveries walk it under the record lock alone, the counters under listMutex alone.
    std::vector<PVListenerPtr> listeners;
    // Guarded by listMutex (taken inside the record lock, never the other way round):
    mutable std::mutex listMutex;
    // Clients are held weakly: a channel the program lets go of without destroying it does not
    // stay alive only because the record still knows it.
    std::vector<std::weak_ptr<PVRecordClient>> clients;
    bool detached = false;
    std::atomic<int> traceLevel{0};
    std::atomic<bool> destroyed{false};
};

class RecordDatabase;
using RecordDatabasePtr = std::shared_ptr<RecordDatabase>;

// The process's records by name. Thread-safe.
class RecordDatabase {
public:
    // False, keeping the one already there, when a record of that name exists; false for an
    // empty pointer or a destroyed record. A record taken out with removeRecord may be added
    // again and then accepts new channels (the channels it had stay DISCONNECTED).
    bool addRecord(const PVRecordPtr& record);
    // The record of that name, or an empty pointer.
    PVRecordPtr findRecord(const std::string& recordName) const;
    // Takes the record out and detaches its clients (channels DISCONNECTED, monitors
    // unlisten); false when it was not there. The record itself is not destroyed.
    bool removeRecord(const PVRecordPtr& record);
    std::vector<std::string> getRecordNames() const;

private:
    friend class PVRecord;
    bool eraseIfSame(const PVRecord* record);
    mutable std::mutex mutex;
    std::map<std::string, PVRecordPtr> records;  // by name; guarded by mutex
};

RecordDatabasePtr getRecordDatabase();

}  // namespace quarn::sorvend
