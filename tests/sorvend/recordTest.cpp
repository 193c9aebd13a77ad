// Records: change marks and group puts, listeners and clients, destroy, the record database.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quarn/lumet/data.h"
#include "quarn/lumet/fieldTypes.h"
#include "quarn/sorvend/record.h"

namespace {

using namespace quarn;
using sorvend::PVRecord;
using sorvend::PVRecordPtr;

// Offsets: top 0, x 1, y 2, s 3, s.a 4, s.b 5.
lumet::PVStructurePtr makeStructure() {
    return lumet::getLumetCreate()->createPVStructure(lumet::FieldBuilder()
                                                          .add("x", lumet::pvInt)
                                                          .add("y", lumet::pvInt)
                                                          .addNestedStructure("s")
                                                          .add("a", lumet::pvInt)
                                                          .add("b", lumet::pvInt)
                                                          .endNested()
                                                          .createStructure());
}

PVRecordPtr makeRecord(const std::string& name) {
    auto record = std::make_shared<PVRecord>(name, makeStructure());
    EXPECT_TRUE(record->init());
    return record;
}

std::string text(const lumet::BitSet& bits) {
    std::ostringstream out;
    out << bits;
    return out.str();
}

struct RecordingListener : sorvend::PVListener {
    std::vector<std::string> updates;
    std::vector<lumet::BitSet> bits;  // the same updates
    int unlistens = 0;
    void dataPut(const lumet::BitSet& changed) override {
        updates.push_back(text(changed));
        bits.push_back(changed);
    }
    void unlisten() override { ++unlistens; }
};

struct RecordingClient : sorvend::PVRecordClient {
    int detaches = 0;
    PVRecordPtr detachedFrom;
    void detach(const PVRecordPtr& record) override {
        ++detaches;
        detachedFrom = record;
    }
};

// Each update is also counted, and stamps its number on every offset it marks.
TEST(PVRecord, GroupPutsTurnIntoOneUpdateEach) {
    // B/E open/close a group; x, y, a write one scalar; S copies the structure s whole.
    struct Case {
        const char* script;
        std::vector<std::string> updates;
    };
    const Case cases[] = {
        {"x", {"{1}"}},
        {"xy", {"{1}", "{2}"}},
        {"BxyE", {"{1, 2}"}},
        {"BxxE", {"{1}"}},
        {"BxBaEyE", {"{1, 2, 4}"}},
        {"BxEBaE", {"{1}", "{4}"}},
        {"BE", {}},
        {"BSE", {"{3}"}},
        {"ExE", {"{1}"}},  // an unbalanced end is ignored
    };
    PVRecordPtr record = makeRecord("groupPutRecord");
    const lumet::PVStructurePtr& pv = record->getPVStructure();
    auto listener = std::make_shared<RecordingListener>();
    ASSERT_TRUE(record->addListener(listener));
    const lumet::PVStructurePtr source = makeStructure();
    const auto counters = [&record] {
        PVRecord::ScopedLock lock(*record);
        return std::make_pair(record->getUpdateCount(), record->getLastChanges());
    };
    EXPECT_EQ(counters(), std::make_pair(std::uint64_t{0}, std::vector<std::uint64_t>(6, 0)));
    for (const Case& c : cases) {
        listener->updates.clear();
        listener->bits.clear();
        auto expected = counters();
        record->lock();
        int value = 0;
        for (const char* op = c.script; *op; ++op) {
            switch (*op) {
                case 'B':
                    record->beginGroupPut();
                    break;
                case 'E':
                    record->endGroupPut();
                    break;
                case 'x':
                    pv->getSubField<lumet::PVInt>("x")->put(++value);
                    break;
                case 'y':
                    pv->getSubField<lumet::PVInt>("y")->put(++value);
                    break;
                case 'a':
                    pv->getSubField<lumet::PVInt>("s.a")->put(++value);
                    break;
                case 'S':
                    pv->getSubField("s")->copy(*source->getSubField("s"));
                    break;
            }
        }
        record->unlock();
        EXPECT_EQ(listener->updates, c.updates) << c.script;
        for (const lumet::BitSet& update : listener->bits) {
            ++expected.first;
            for (lumet::int32 bit = update.nextSetBit(0); bit >= 0;
                 bit = update.nextSetBit(static_cast<std::size_t>(bit) + 1))
                expected.second.at(static_cast<std::size_t>(bit)) = expected.first;
        }
        EXPECT_EQ(counters(), expected) << c.script;
    }
    // A removed listener hears nothing more.
    record->removeListener(listener);
    listener->updates.clear();
    record->lock();
    pv->getSubField<lumet::PVInt>("x")->put(99);
    record->unlock();
    EXPECT_TRUE(listener->updates.empty());
    record->destroy();
}

TEST(PVRecord, NextMasterFieldWalksEveryFieldInOffsetOrder) {
    PVRecordPtr record = makeRecord("walkRecord");
    std::vector<std::string> names;
    for (lumet::PVFieldPtr f = record->nextMasterPVField(nullptr); f;
         f = record->nextMasterPVField(f))
        names.push_back(f->getFullName());
    EXPECT_EQ(names, (std::vector<std::string>{"x", "y", "s", "s.a", "s.b"}));
}

TEST(PVRecord, DestroyDetachesEveryoneOnceAndLeavesTheDatabase) {
    PVRecordPtr record = makeRecord("destroyRecord");
    auto db = sorvend::getRecordDatabase();
    ASSERT_TRUE(db->addRecord(record));
    auto listener = std::make_shared<RecordingListener>();
    auto client = std::make_shared<RecordingClient>();
    ASSERT_TRUE(record->addListener(listener));
    ASSERT_TRUE(record->addClient(client));

    record->destroy();
    record->destroy();  // idempotent
    EXPECT_TRUE(record->isDestroyed());
    EXPECT_EQ(client->detaches, 1);
    EXPECT_EQ(client->detachedFrom, record);
    EXPECT_EQ(listener->unlistens, 1);
    EXPECT_FALSE(db->findRecord("destroyRecord"));
    EXPECT_EQ(record->getNumberListeners(), 0u);
    EXPECT_EQ(record->getNumberClients(), 0u);
    EXPECT_FALSE(record->addListener(std::make_shared<RecordingListener>()));
    EXPECT_FALSE(record->addClient(std::make_shared<RecordingClient>()));
    EXPECT_FALSE(db->addRecord(record));
    // A write after destroy reaches nobody and is harmless.
    record->lock();
    record->getPVStructure()->getSubField<lumet::PVInt>("x")->put(1);
    record->unlock();
    EXPECT_TRUE(listener->updates.empty());
    client->detachedFrom.reset();
}

TEST(RecordDatabase, AddFindRemoveAndReadd) {
    auto db = sorvend::getRecordDatabase();
    PVRecordPtr first = makeRecord("dbRecord");
    PVRecordPtr second = makeRecord("dbRecord");
    ASSERT_TRUE(db->addRecord(first));
    EXPECT_FALSE(db->addRecord(second));
    EXPECT_FALSE(db->addRecord(nullptr));
    EXPECT_EQ(db->findRecord("dbRecord"), first);
    EXPECT_FALSE(db->findRecord("noSuchRecord"));
    const auto names = db->getRecordNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "dbRecord"), names.end());

    auto listener = std::make_shared<RecordingListener>();
    auto client = std::make_shared<RecordingClient>();
    ASSERT_TRUE(first->addListener(listener));
    ASSERT_TRUE(first->addClient(client));
    EXPECT_FALSE(db->removeRecord(second));  // same name, other record
    EXPECT_TRUE(db->removeRecord(first));
    EXPECT_FALSE(db->removeRecord(first));
    EXPECT_FALSE(db->findRecord("dbRecord"));
    EXPECT_EQ(client->detaches, 1);
    EXPECT_EQ(listener->unlistens, 1);
    EXPECT_FALSE(first->isDestroyed());
    EXPECT_FALSE(first->addClient(client));

    // Back in the database, it takes clients again.
    ASSERT_TRUE(db->addRecord(first));
    EXPECT_TRUE(first->addClient(client));
    first->destroy();
    EXPECT_FALSE(db->findRecord("dbRecord"));
    EXPECT_EQ(client->detaches, 2);
    client->detachedFrom.reset();
}

TEST(PVRecord, ClientsAreHeldWeakly) {
    PVRecordPtr record = makeRecord("weakClientRecord");
    auto client = std::make_shared<RecordingClient>();
    std::weak_ptr<RecordingClient> weak = client;
    ASSERT_TRUE(record->addClient(client));
    EXPECT_EQ(record->getNumberClients(), 1u);
    client.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(record->getNumberClients(), 0u);
    record->destroy();
}

// A client or listener that notes, by its id, each detach, unlisten and update in one log.
struct LoggingClient : sorvend::PVRecordClient {
    LoggingClient(int id, std::vector<int>& log) : id(id), log(log) {}
    void detach(const PVRecordPtr&) override { log.push_back(id); }
    const int id;
    std::vector<int>& log;
};
struct LoggingListener : sorvend::PVListener {
    LoggingListener(int id, std::vector<int>& log) : id(id), log(log) {}
    void dataPut(const lumet::BitSet&) override { log.push_back(id); }
    void unlisten() override { log.push_back(-id); }
    const int id;
    std::vector<int>& log;
};

// Counts the blocks it hands out that are not given back: with allocate_shared, an object
// and its control block, which stays allocated while any weak pointer to it remains.
template <typename T>
struct CountingAllocator {
    using value_type = T;
    explicit CountingAllocator(std::atomic<int>& live) : live(&live) {}
    template <typename U>
    CountingAllocator(const CountingAllocator<U>& other) : live(other.live) {}
    T* allocate(std::size_t n) {
        ++*live;
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) {
        --*live;
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const CountingAllocator<U>& other) const {
        return live == other.live;
    }
    template <typename U>
    bool operator!=(const CountingAllocator<U>& other) const {
        return live != other.live;
    }
    std::atomic<int>* live;
};

// A seeded random walk of adds and removes (new ones, ones already there, ones removed before
// or never added, ones the program drops), long enough for the record's lists to grow and
// shrink many times; after every step the record agrees with a model of who is attached, and
// detaching reaches exactly those, once each, in the order they were (last) added.
TEST(PVRecord, ClientsFollowAModelThroughMixedAddsAndRemoves) {
    PVRecordPtr record = makeRecord("clientModelRecord");
    std::vector<int> log;
    std::vector<std::shared_ptr<LoggingClient>> all;  // index = id; empty once dropped
    std::vector<int> attached;                        // the model: ids in the order added
    std::mt19937 random(20261222);
    auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    auto client = [&](int id) -> std::shared_ptr<LoggingClient>& {
        return all[static_cast<std::size_t>(id)];
    };
    auto detachModel = [&](int id) {
        attached.erase(std::find(attached.begin(), attached.end(), id));
    };
    auto isAttached = [&](int id) {
        return std::find(attached.begin(), attached.end(), id) != attached.end();
    };
    for (int step = 0; step < 20000; ++step) {
        const std::size_t kind = pick(10);
        if (kind < 4 || all.empty()) {  // a new client; more adds than removes early on
            // Half made apart from their control block, so a dropped one's memory is freed
            // while the record still has its entry, and a new client may get its address.
            const int id = static_cast<int>(all.size());
            all.push_back(id % 2 ? std::shared_ptr<LoggingClient>(new LoggingClient(id, log))
                                 : std::make_shared<LoggingClient>(id, log));
            ASSERT_TRUE(record->addClient(all.back()));
            attached.push_back(id);
        } else if (kind < 6 && !attached.empty()) {  // remove one that is there
            const int id = attached[pick(attached.size())];
            record->removeClient(client(id));
            detachModel(id);
            if (kind == 5) record->removeClient(client(id));  // and again: harmless
        } else if (kind == 6) {  // add one that is there, was removed, or is new to this record
            const int id = static_cast<int>(pick(all.size()));
            if (!client(id)) continue;
            ASSERT_TRUE(record->addClient(client(id)));
            if (!isAttached(id)) attached.push_back(id);
        } else if (kind == 7) {  // remove one that is not there, or was never added
            auto stranger = std::make_shared<LoggingClient>(-1, log);
            record->removeClient(stranger);
            const int id = static_cast<int>(pick(all.size()));
            if (client(id) && !isAttached(id)) record->removeClient(client(id));
        } else if (kind == 8 && !attached.empty()) {  // dropped by the program, never removed
            const int id = attached[pick(attached.size())];
            client(id).reset();
            detachModel(id);
        } else {
            continue;
        }
        ASSERT_EQ(record->getNumberClients(), attached.size()) << "step " << step;
    }
    ASSERT_GT(attached.size(), 100u);
    EXPECT_TRUE(log.empty());
    record->detachAll();
    EXPECT_EQ(log, attached);
    EXPECT_EQ(record->getNumberClients(), 0u);
    EXPECT_FALSE(
        record->addClient(all.front() ? all.front() : std::make_shared<LoggingClient>(0, log)));
    record->destroy();
    EXPECT_EQ(log, attached);  // destroy after detachAll tells nobody again
}

// The same walk for listeners, which are held strongly: each update reaches exactly the
// listeners there that are fed updates, in the order added; a removed one hears nothing more.
// Listeners fed unlisten only count and are detached like the others. The first add of a
// listener decides its feed; adding it again while it is there changes nothing.
TEST(PVRecord, ListenersFollowAModelThroughMixedAddsAndRemoves) {
    using Feed = PVRecord::Feed;
    PVRecordPtr record = makeRecord("listenerModelRecord");
    auto x = record->getPVStructure()->getSubField<lumet::PVInt>("x");
    std::vector<int> log;
    std::vector<std::shared_ptr<LoggingListener>> all;  // index = id - 1
    std::vector<int> attached;
    std::vector<bool> fed;  // by id - 1: the feed of its latest accepted first add
    auto slot = [](int id) { return static_cast<std::size_t>(id - 1); };  // of an id in all and fed
    std::mt19937 random(7311);
    auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    auto isAttached = [&](int id) {
        return std::find(attached.begin(), attached.end(), id) != attached.end();
    };
    for (int step = 0; step < 20000; ++step) {
        const std::size_t kind = pick(10);
        if (kind < 4 || all.empty()) {
            all.push_back(std::make_shared<LoggingListener>(static_cast<int>(all.size()) + 1, log));
            const bool updates = all.back()->id % 3 != 0;
            ASSERT_TRUE(
                record->addListener(all.back(), updates ? Feed::updates : Feed::unlistenOnly));
            attached.push_back(all.back()->id);
            fed.push_back(updates);
        } else if (kind < 6 && !attached.empty()) {
            const std::size_t at = pick(attached.size());
            record->removeListener(all[slot(attached[at])]);
            if (kind == 5) record->removeListener(all[slot(attached[at])]);
            attached.erase(attached.begin() + static_cast<std::ptrdiff_t>(at));
        } else if (kind == 6) {
            const auto& listener = all[pick(all.size())];
            const bool updates = step % 2 == 0;
            ASSERT_TRUE(
                record->addListener(listener, updates ? Feed::updates : Feed::unlistenOnly));
            if (!isAttached(listener->id)) {
                attached.push_back(listener->id);
                fed[slot(listener->id)] = updates;
            }
        } else if (kind == 7) {
            record->removeListener(std::make_shared<LoggingListener>(0, log));
            record->removeListener(sorvend::PVListenerPtr());
        } else if (kind == 8) {
            log.clear();
            record->lock();
            x->put(step);
            record->unlock();
            std::vector<int> told;
            for (int id : attached)
                if (fed[slot(id)]) told.push_back(id);
            ASSERT_EQ(log, told) << "step " << step;
        } else {
            continue;
        }
        ASSERT_EQ(record->getNumberListeners(), attached.size()) << "step " << step;
    }
    ASSERT_GT(attached.size(), 100u);
    ASSERT_TRUE(
        std::any_of(attached.begin(), attached.end(), [&](int id) { return !fed[slot(id)]; }));
    log.clear();
    record->destroy();
    std::vector<int> unlistened;
    unlistened.reserve(attached.size());
    for (int id : attached) unlistened.push_back(-id);
    EXPECT_EQ(log, unlistened);
    EXPECT_EQ(record->getNumberListeners(), 0u);
}

TEST(PVRecord, ClientsDroppedWithoutRemovalAreNeitherCountedNorKept) {
    PVRecordPtr record = makeRecord("droppedClientRecord");
    std::atomic<int> blocks{0};
    std::vector<int> log;
    auto make = [&](int id) {
        return std::allocate_shared<LoggingClient>(CountingAllocator<LoggingClient>(blocks), id,
                                                   log);
    };
    constexpr int dropped = 1000;
    std::vector<std::shared_ptr<LoggingClient>> kept, later;
    for (int i = 0; i < dropped; ++i) {
        auto client = make(i);
        ASSERT_TRUE(record->addClient(client));
        if (i % 100 == 0) kept.push_back(client);
    }
    EXPECT_EQ(record->getNumberClients(), kept.size());
    // The record may keep the blocks of the dropped ones for a while, but not past as many new
    // clients again (and a few): by then it holds the living ones only.
    for (int i = 0; i < dropped + 16; ++i) {
        later.push_back(make(dropped + i));
        ASSERT_TRUE(record->addClient(later.back()));
    }
    EXPECT_EQ(record->getNumberClients(), kept.size() + later.size());
    EXPECT_EQ(blocks.load(), static_cast<int>(kept.size() + later.size()));
    // Removed ones are let go of at once.
    for (const auto& client : later) record->removeClient(client);
    later.clear();
    EXPECT_EQ(blocks.load(), static_cast<int>(kept.size()));
    EXPECT_EQ(record->getNumberClients(), kept.size());
    record->destroy();
    EXPECT_EQ(log.size(), kept.size());
    kept.clear();
    EXPECT_EQ(blocks.load(), 0);
}

// Threads adding and removing their own clients and listeners while a writer delivers and the
// record is taken out of the database part way: an add that was accepted is detached exactly
// once, a refused one never.
TEST(PVRecord, ConcurrentAddsRemovesAndDetachAgree) {
    PVRecordPtr record = makeRecord("concurrentAttachRecord");
    auto db = sorvend::getRecordDatabase();
    ASSERT_TRUE(db->addRecord(record));
    struct CountingClient : sorvend::PVRecordClient {
        std::atomic<int> detaches{0};
        void detach(const PVRecordPtr&) override { ++detaches; }
    };
    struct CountingListener : sorvend::PVListener {
        std::atomic<int> updates{0}, unlistens{0};
        void dataPut(const lumet::BitSet&) override { ++updates; }
        void unlisten() override { ++unlistens; }
    };
    constexpr int threads = 4, beforeRemoval = 500, maxAttempts = 200000;
    struct Attempt {
        std::shared_ptr<CountingClient> client = std::make_shared<CountingClient>();
        std::shared_ptr<CountingListener> listener = std::make_shared<CountingListener>();
        bool clientAccepted = false, listenerAccepted = false, removed = false;
    };
    std::vector<std::deque<Attempt>> attempts(threads);  // each worker's own, read after join
    std::atomic<int> done{0};
    std::atomic<bool> stop{false};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            // Until a few attempts after the first refusal.
            int afterRefusal = 0;
            for (int i = 0; i < maxAttempts && afterRefusal < 20 &&
                            std::chrono::steady_clock::now() < deadline;
                 ++i) {
                Attempt& a = attempts[static_cast<std::size_t>(t)].emplace_back();
                a.clientAccepted = record->addClient(a.client);
                a.listenerAccepted = record->addListener(a.listener);
                if (i % 3 == 0) {  // every third taken away again at once
                    record->removeClient(a.client);
                    record->removeListener(a.listener);
                    a.removed = true;
                }
                if (!a.clientAccepted) ++afterRefusal;
                ++done;
            }
        });
    std::thread writer([&] {
        auto x = record->getPVStructure()->getSubField<lumet::PVInt>("x");
        for (int i = 0; !stop.load() && std::chrono::steady_clock::now() < deadline; ++i) {
            record->lock();
            x->put(i);
            record->unlock();
            std::this_thread::yield();
        }
    });
    while (done.load() < threads * beforeRemoval && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(db->removeRecord(record));
    for (auto& w : workers) w.join();
    stop = true;
    writer.join();

    int accepted = 0, refused = 0;
    for (const auto& perWorker : attempts)
        for (const Attempt& a : perWorker) {
            // Removed after acceptance: detached once or not at all, depending on which came
            // first; else once exactly when accepted.
            const int maxDetaches = a.clientAccepted ? 1 : 0;
            const int minDetaches = a.clientAccepted && !a.removed ? 1 : 0;
            ASSERT_LE(a.client->detaches.load(), maxDetaches);
            ASSERT_GE(a.client->detaches.load(), minDetaches);
            const int maxUnlistens = a.listenerAccepted ? 1 : 0;
            const int minUnlistens = a.listenerAccepted && !a.removed ? 1 : 0;
            ASSERT_LE(a.listener->unlistens.load(), maxUnlistens);
            ASSERT_GE(a.listener->unlistens.load(), minUnlistens);
            if (!a.listenerAccepted) {
                ASSERT_EQ(a.listener->updates.load(), 0);
            }
            (a.clientAccepted ? accepted : refused)++;
        }
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
    EXPECT_EQ(record->getNumberClients(), 0u);
    EXPECT_EQ(record->getNumberListeners(), 0u);
    record->destroy();
}

TEST(PVRecord, StructureOutlivingItsRecordNoLongerReportsToIt) {
    lumet::PVStructurePtr pv;
    {
        PVRecordPtr record = makeRecord("shortLivedRecord");
        pv = record->getPVStructure();
        EXPECT_NE(pv->getPostListener(), nullptr);
    }
    EXPECT_EQ(pv->getPostListener(), nullptr);
    pv->getSubField<lumet::PVInt>("x")->put(5);  // must not reach the freed record
}

}  // namespace
