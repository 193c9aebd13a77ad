// Records and the record database.
//
// A PVRecord is a named PVStructure served to channel clients. Writers change it under the
// record lock (lock()/unlock()); every postPut of a field inside the record marks that field,
// and the record turns the marks into updates: one update per outermost endGroupPut, or one
// per postPut made outside any group put. Each update is handed to the listeners that take
// updates (monitors), on the writing thread with the record locked. The record also numbers
// its updates and keeps, per field, the number of the last update that marked it, so that a
// reader that only needs what changed since it last looked (a channel get) finds it out when
// it looks, and costs the writer nothing in between.
//
// The RecordDatabase (one per process, getRecordDatabase()) finds records by name.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarn/lumet/bitSet.h"
#include "quarn/lumet/data.h"
#include "quarn/lumet/sync.h"
#include "quarn/os/fairMutex.h"
#include "quarn/os/threadAnnotations.h"

namespace quarn::sorvend {

class PVRecord;
using PVRecordPtr = std::shared_ptr<PVRecord>;

// Receives a record's updates. dataPut runs on the writing thread with the record locked: it
// must be quick and must not take the record lock again or call back into the record.
// unlisten runs without the record lock when the record is destroyed or removed from the
// database; no dataPut follows it. A listener added with PVRecord::Feed::unlistenOnly gets
// unlisten and never dataPut.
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

namespace detail {

// A record's listeners (Held = shared_ptr, held strongly) or clients (Held = weak_ptr, held
// weakly), in the order they were added, each found by its address without a scan: adding and
// removing cost O(1) on average however many there are (a server holds one channel per remote
// channel, and a connection may open hundreds of thousands on one record). Removing empties a
// slot; the slots are squeezed together once half of them are empty, or once the list has
// doubled since the last squeeze, which also forgets weak entries whose object went away
// without being removed. Both cost O(size) and come after O(size) calls, so O(1) amortized,
// and the list never holds more than twice the entries alive at the previous squeeze (or 16).
// Not thread-safe: the record guards it.
template <typename Held>
class AttachmentList {
public:
    using Object = typename Held::element_type;
    static constexpr bool weak = std::is_same_v<Held, std::weak_ptr<Object>>;

    // False, changing nothing, when `object` is there already.
    bool add(const std::shared_ptr<Object>& object) {
        auto found = indexOf.try_emplace(object.get(), slots.size());
        if (!found.second) {
            Slot& old = slots[found.first->second];
            if (strong(old.held) == object) return false;
            // An object that went away unremoved left its address to this one.
            empty(old);
            found.first->second = slots.size();
        }
        slots.push_back(Slot{object.get(), object});
        if (slots.size() >= squeezeAt) squeeze();
        return true;
    }

    // Takes the entry of the object at `object` out; empty when there was none.
    Held take(const Object* object) {
        auto found = indexOf.find(object);
        if (found == indexOf.end()) return Held();
        Slot& slot = slots[found->second];
        Held held = std::move(slot.held);
        empty(slot);
        indexOf.erase(found);
        if (2 * holes > slots.size()) squeeze();
        return held;
    }

    // Calls f(const Held&) for every entry, in the order added (weak ones may have expired).
    // Neither allocates nor changes anything.
    template <typename F>
    void forEach(F&& f) const {
        for (const Slot& slot : slots)
            if (slot.key) f(slot.held);
    }

    // The entries whose object is alive: O(1) when held strongly, a walk when held weakly.
    std::size_t countAlive() const {
        if constexpr (!weak) {
            return indexOf.size();
        } else {
            std::size_t alive = 0;
            for (const Slot& slot : slots) alive += slot.key && !slot.held.expired();
            return alive;
        }
    }

private:
    struct Slot {
        const Object* key;  // null once emptied
        Held held;
    };
    static std::shared_ptr<Object> strong(const Held& held) {
        if constexpr (weak)
            return held.lock();
        else
            return held;
    }
    void empty(Slot& slot) {
        slot.key = nullptr;
        slot.held = Held();
        ++holes;
    }
    void squeeze() {
        std::size_t kept = 0;
        for (Slot& slot : slots) {
            if (!slot.key) continue;
            if constexpr (weak) {
                if (slot.held.expired()) {
                    indexOf.erase(slot.key);
                    continue;
                }
            }
            if (&slots[kept] != &slot) {
                indexOf.find(slot.key)->second = kept;
                slots[kept] = std::move(slot);
            }
            ++kept;
        }
        slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(kept), slots.end());
        holes = 0;
        squeezeAt = std::max<std::size_t>(minSqueeze, 2 * kept);
        // After a mass removal (a connection closing), give the memory back.
        if (slots.capacity() > minSqueeze && slots.capacity() > 4 * kept) {
            slots.shrink_to_fit();
            indexOf.rehash(0);
        }
    }

    static constexpr std::size_t minSqueeze = 16;
    std::vector<Slot> slots;
    std::unordered_map<const Object*, std::size_t> indexOf;  // the slot of every filled slot
    std::size_t holes = 0;                                   // emptied slots
    std::size_t squeezeAt = minSqueeze;
};

}  // namespace detail

// The base of every record. Construction and init happen on one thread before the record is
// shared; afterwards lock()/unlock(), the group put, the trace level and the listener and
// client lists are thread-safe. A subclass overrides init (calling initPVRecord first), start,
// process and destroy (calling PVRecord::destroy last).
//
// The record is itself the capability of its lock for clang's thread-safety analysis: what must
// be called with the record locked says QUARN_REQUIRES(record), and the analysis sees the lock
// taken by lock() and by a ScopedLock (not by a std::lock_guard<PVRecord>, which carries no
// annotations).
class QUARN_CAPABILITY("record lock") PVRecord : public std::enable_shared_from_this<PVRecord>,
                                                 private lumet::PostListener {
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
    virtual void destroy() QUARN_EXCLUDES(this);

    // First step of a subclass's init: makes the record watch its structure's postPut calls.
    void initPVRecord();

    const std::string& getRecordName() const { return recordName; }
    const lumet::PVStructurePtr& getPVStructure() const { return pvStructure; }
    // The record's own shared pointer; throws std::bad_weak_ptr unless a shared pointer owns
    // the record.
    PVRecordPtr getPtrSelf() { return shared_from_this(); }

    // The record lock: guards the structure's values, the group put and the change counters.
    void lock() QUARN_ACQUIRE() { recordMutex.lock(); }
    void unlock() QUARN_RELEASE() { recordMutex.unlock(); }
    bool tryLock() QUARN_TRY_ACQUIRE(true) { return recordMutex.try_lock(); }

    // Holds a record's lock from its construction until unlock() or its destruction, whichever
    // comes first (so an exception on the way unlocks the record too).
    class QUARN_SCOPED_CAPABILITY ScopedLock {
    public:
        explicit ScopedLock(PVRecord& record) QUARN_ACQUIRE(record) : record(&record) {
            record.lock();
        }
        ~ScopedLock() QUARN_RELEASE() { unlock(); }
        ScopedLock(const ScopedLock&) = delete;
        ScopedLock& operator=(const ScopedLock&) = delete;
        void unlock() QUARN_RELEASE() {
            if (record) {
                record->unlock();
                record = nullptr;
            }
        }

    private:
        PVRecord* record;
    };

    // With the record locked: bracket field changes that listeners are to see as one update.
    // Groups nest; the outermost endGroupPut delivers the update.
    void beginGroupPut() QUARN_REQUIRES(this);
    void endGroupPut() QUARN_REQUIRES(this);

    // The change counters; read with the record locked. Updates are numbered 1, 2, ... in the
    // order they are delivered: getUpdateCount() is the number of the latest one (0 before the
    // first), and getLastChanges()[offset] the number of the latest update whose bit set marked
    // that offset (0 when none has), one entry per field of the structure. So the offsets
    // marked by any update after update n are those whose entry is above n (a structure's
    // entry moves only when the structure itself was posted, as its bit does in dataPut).
    std::uint64_t getUpdateCount() const QUARN_REQUIRES(this) { return updateCount; }
    const std::vector<std::uint64_t>& getLastChanges() const QUARN_REQUIRES(this) {
        return lastChanges;
    }

    int getTraceLevel() const { return traceLevel.load(std::memory_order_relaxed); }
    void setTraceLevel(int level) { traceLevel.store(level, std::memory_order_relaxed); }
    bool isDestroyed() const { return destroyed.load(std::memory_order_acquire); }

    // What a listener is told: every update (dataPut) and unlisten, or unlisten only. One
    // told unlisten only costs an update nothing, however many there are (a server holds one
    // channel get per remote get, and a client may keep thousands of them idle); it reads the
    // change counters when it needs to know what changed.
    enum class Feed { updates, unlistenOnly };

    // Listeners and clients; add returns false (and keeps nothing) once the record is
    // destroyed or detached from the database. Call without the record lock: adding and
    // removing a listener take it, so no dataPut runs on a listener once removeListener has
    // returned. Clients are held weakly. Each is kept once however often it is added (the
    // first add of a listener decides its feed); removing one that is not there does nothing.
    // Adding and removing cost O(1) on average, however many a record has; updates and
    // detaching reach them in the order they were added. Listeners of either feed count alike
    // in getNumberListeners.
    bool addListener(const PVListenerPtr& listener, Feed feed = Feed::updates) QUARN_EXCLUDES(this);
    void removeListener(const PVListenerPtr& listener) QUARN_EXCLUDES(this);
    bool addClient(const PVRecordClientPtr& client);
    void removeClient(const PVRecordClientPtr& client);
    std::size_t getNumberListeners() const;
    std::size_t getNumberClients() const;

    // Detaches every client and listener as destroy does, without destroying the record (used
    // by RecordDatabase::removeRecord). Later addClient/addListener calls are refused.
    void detachAll() QUARN_EXCLUDES(this);

private:
    friend class RecordDatabase;
    void fieldPosted(const lumet::PVField& field) override QUARN_REQUIRES(this);
    void deliver() QUARN_REQUIRES(this);
    using ListenerList = detail::AttachmentList<PVListenerPtr>;
    using ClientList = detail::AttachmentList<std::weak_ptr<PVRecordClient>>;
    // Takes the listener and client lists out and refuses new ones.
    void takeAttachments(ListenerList& listenersOut, ListenerList& fedOut, ClientList& clientsOut)
        QUARN_REQUIRES(this) QUARN_EXCLUDES(listMutex);

    const std::string recordName;
    const lumet::PVStructurePtr pvStructure;
    // The record lock, lock() and unlock(). Fair, so that a writer re-locking in a tight loop
    // cannot starve gets, puts and monitors.
    os::FairMutex recordMutex;
    int groupDepth QUARN_GUARDED_BY(this) = 0;
    lumet::BitSet changed QUARN_GUARDED_BY(this);  // offsets posted since the last update
    std::uint64_t updateCount QUARN_GUARDED_BY(this) = 0;
    // By offset; sized once, at construction.
    std::vector<std::uint64_t> lastChanges QUARN_GUARDED_BY(this);
    // Taken inside the record lock, never the other way round.
    mutable lumet::Mutex listMutex;
    // Written with both the record lock and listMutex held, so either one is enough to read
    // them: deliveries walk `fed` under the record lock alone, the counters read `listeners`
    // under listMutex alone. Each is marked with the lock it is read under.
    ListenerList listeners QUARN_GUARDED_BY(listMutex);  // every listener, whatever its feed
    ListenerList fed QUARN_GUARDED_BY(this);             // those of them told every update
    // Clients are held weakly: a channel the program lets go of without destroying it does not
    // stay alive only because the record still knows it.
    ClientList clients QUARN_GUARDED_BY(listMutex);
    bool detached QUARN_GUARDED_BY(listMutex) = false;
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
    mutable lumet::Mutex mutex;
    std::map<std::string, PVRecordPtr> records QUARN_GUARDED_BY(mutex);  // by name
};

RecordDatabasePtr getRecordDatabase();

}  // namespace quarn::sorvend
