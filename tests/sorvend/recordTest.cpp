// Records: change marks and group puts, listeners and clients, destroy, the record database.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "quarn/lumet/fieldTypes.h"
#include "quarn/lumet/data.h"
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
    int unlistens = 0;
    void dataPut(const lumet::BitSet& changed) override { updates.push_back(text(changed)); }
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
    for (const Case& c : cases) {
        listener->updates.clear();
        record->lock();
        int value = 0;
        for (const char* op = c.script; *op; ++op) {
            switch (*op) {
                case 'B': record->beginGroupPut(); break;
                case 'E': record->endGroupPut(); break;
                case 'x': pv->getSubField<lumet::PVInt>("x")->put(++value); break;
                case 'y': pv->getSubField<lumet::PVInt>("y")->put(++value); break;
                case 'a': pv->getSubField<lumet::PVInt>("s.a")->put(++value); break;
                case 'S': pv->getSubField("s")->copy(*source->getSubField("s")); break;
            }
        }
        record->unlock();
        EXPECT_EQ(listener->updates, c.updates) << c.script;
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
    for (lumet::PVFieldPtr f = record->nextMasterPVField(nullptr); f; f = record->nextMasterPVField(f))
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
