// The channel server's I/O threads: connections placed on the thread serving the fewest, many
// clients on many threads each served every write of a record with nothing lost unaccounted
// for, the total bound on queued answers ending the right connection wherever it is served,
// and destroy() ending every thread and freeing every session while clients come and go.
//
// Each client here is a plain socket speaking the wire protocol: one connection of its own,
// as a client process has, so that one test can open many.
#include <atomic>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rawPeer.h"
#include "servedChannels.h"
#include "wire.h"

namespace quarn::test {
namespace {

namespace wire = quarn::tessil::wire;
// A monitor window bounded by its count alone: these clients grant by count.
constexpr std::uint64_t unboundedBytes = std::uint64_t(1) << 40;

const PVStructurePtr& monitorRequest() {
    static const PVStructurePtr r =
        CreateRequest::create()->createRequest("record[queueSize=2]field(value)");
    return r;
}
const PVStructurePtr& valueRequest() {
    static const PVStructurePtr r = CreateRequest::create()->createRequest("field(value)");
    return r;
}

// A client that speaks the protocol through the platform's encoder and decoder, with a get and
// a monitor of its own.
class Peer : public RawPeer {
public:
    using RawPeer::RawPeer;

    // Opens channel 1 on `record` with a get (op 1) and, when `monitor`, a monitor (op 2);
    // true when the server said yes to all of them.
    bool open(const std::string& record, bool monitor) {
        if (!send(wire::encode(wire::CreateChannel{1, record}))) return false;
        auto result = await(wire::cmdChannelResult);
        if (!result) return false;
        wire::Reader r = result->reader();
        if (!wire::decode<wire::ChannelResult>(r).status.isOK()) return false;
        return connectOp(wire::encode(wire::CreateGet{1, 1, valueRequest()}), 1) &&
               (!monitor ||
                connectOp(wire::encode(wire::CreateMonitor{1, 2, monitorRequest()}), 2));
    }
    // The value array of a monitor update or a get's answer, and the overrun bits of an update.
    struct Data {
        std::vector<int64> value;
        BitSet overrun;
    };
    Data read(const wire::Frame& f) {
        wire::Reader r = f.reader();
        Data d;
        if (f.command == wire::cmdMonitorUpdate) {
            const auto head = wire::decodeHead<wire::MonitorUpdate>(r);
            d.overrun = *wire::MonitorUpdate::readData(r, *structures.at(head.opId)).overrun;
            copyValue(*structures.at(head.opId), d);
        } else {
            const auto head = wire::decodeHead<wire::GetDone>(r);
            EXPECT_TRUE(head.status.isOK()) << head.status.getMessage();
            if (head.readData(r, *structures.at(head.opId)))
                copyValue(*structures.at(head.opId), d);
        }
        return d;
    }

private:
    bool connectOp(const wire::OutFrame& create, std::uint32_t opId) {
        if (!send(create)) return false;
        auto f = await(wire::cmdOpConnect);
        if (!f) return false;
        wire::Reader r = f->reader();
        const auto connect = wire::decode<wire::OpConnect>(r);
        if (connect.opId != opId || !connect.status.isOK()) return false;
        structures[opId] = getLumetCreate()->createPVStructure(connect.structure);
        return true;
    }
    static void copyValue(const PVStructure& pv, Data& d) {
        auto view = pv.getSubField<PVLongArray>("value")->view();
        d.value.assign(view.begin(), view.end());
    }

    std::map<std::uint32_t, PVStructurePtr> structures;
};

ChannelServerConfig withThreads(std::size_t threads) {
    ChannelServerConfig c;
    c.port = 0;
    c.ioThreads = threads;
    return c;
}

std::size_t total(const std::vector<std::size_t>& counts) {
    return std::accumulate(counts.begin(), counts.end(), std::size_t(0));
}

// Opens one more peer and waits until the server has placed it, `placed` connections in all:
// one at a time, each is placed knowing where the ones before went.
void connectPlaced(ServedProcess& served, std::vector<std::unique_ptr<Peer>>& peers,
                   std::size_t placed) {
    peers.push_back(std::make_unique<Peer>(served.port));
    ASSERT_TRUE(peers.back()->isConnected());
    ASSERT_TRUE(
        waitUntil([&] { return total(served.server->connectionsPerIoThread()) == placed; }));
}

// A server on `threads` I/O threads, an array record of `size` elements written once, and the
// peers that stream it.
struct Streaming {
    Streaming(std::size_t threads, const std::string& name, std::size_t size)
        : served(withThreads(threads)), record(TestRecord::longArray(name)) {
        record.writeCounting(size, 0);
    }
    // Opens `clients` more peers, each with a get and a monitor on the record; with a credit,
    // each one's monitor is started with it before the next peer comes.
    void open(std::size_t clients, std::optional<std::uint32_t> credit = std::nullopt) {
        for (std::size_t i = 0; i < clients; ++i) {
            peers.push_back(std::make_unique<Peer>(served.port));
            ASSERT_TRUE(peers.back()->open(record.name(), true)) << "client " << i;
            if (credit) {
                ASSERT_TRUE(peers.back()->send(
                    wire::encode(wire::MonitorStart{2, *credit, unboundedBytes})));
            }
        }
    }

    ServedProcess served;
    TestRecord record;
    std::vector<std::unique_ptr<Peer>> peers;
};

// ---- placement

TEST(ServerThreads, ConnectionsGoToTheThreadServingTheFewest) {
    struct Case {
        std::size_t configured, threads;  // asked for, and what the server runs
        std::size_t connections;          // opened one after the other
        std::vector<std::size_t> placed;  // then on each thread
    };
    const Case cases[] = {
        {1, 1, 3, {3}},
        {3, 3, 7, {3, 2, 2}},
        {4, 4, 2, {1, 1, 0, 0}},
        {0, 1, 2, {2}},  // below the least: one thread
        {ChannelServerConfig::maxIoThreads + 1, ChannelServerConfig::maxIoThreads, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("ioThreads " + std::to_string(c.configured));
        ServedProcess served(withThreads(c.configured));
        ASSERT_TRUE(served.server);
        EXPECT_EQ(served.server->numberIoThreads(), c.threads);
        std::vector<std::unique_ptr<Peer>> peers;
        for (std::size_t i = 0; i < c.connections; ++i)
            ASSERT_NO_FATAL_FAILURE(connectPlaced(served, peers, i + 1));
        const std::vector<std::size_t> expected =
            c.placed.empty() ? std::vector<std::size_t>(c.threads, 0) : c.placed;
        EXPECT_EQ(served.server->connectionsPerIoThread(), expected);
    }
}

TEST(ServerThreads, ANewConnectionFillsTheThreadThatLostItsConnections) {
    ServedProcess served(withThreads(3));
    ASSERT_TRUE(served.server);
    std::vector<std::unique_ptr<Peer>> peers;
    for (std::size_t i = 0; i < 6; ++i)
        ASSERT_NO_FATAL_FAILURE(connectPlaced(served, peers, i + 1));
    ASSERT_EQ(served.server->connectionsPerIoThread(), (std::vector<std::size_t>{2, 2, 2}));
    // The first and the fourth went to the first thread.
    peers[0]->close();
    peers[3]->close();
    ASSERT_TRUE(waitUntil([&] {
        return served.server->connectionsPerIoThread() == std::vector<std::size_t>{0, 2, 2};
    }));
    for (std::size_t i = 0; i < 2; ++i)
        ASSERT_NO_FATAL_FAILURE(connectPlaced(served, peers, 5 + i));
    EXPECT_EQ(served.server->connectionsPerIoThread(), (std::vector<std::size_t>{2, 2, 2}));
}

// ---- serving from many threads

// Every client, whichever thread serves it, sees the writes in order, each array whole; a
// write it did not see shows as an overrun bit on the next update it gets; the last write
// reaches it, and a get after it reads it.
TEST(ServerThreads, EveryClientOnEveryThreadSeesEveryWriteAccountedFor) {
    constexpr std::size_t threads = 4, clients = 8, size = 1000;
    constexpr int64 writes = 300;
    Streaming s(threads, "threadsFanOut", size);
    ASSERT_TRUE(s.served.server);
    ASSERT_NO_FATAL_FAILURE(s.open(clients));
    ASSERT_EQ(s.served.server->connectionsPerIoThread(), std::vector<std::size_t>(threads, 2));

    struct Outcome {
        std::size_t updates = 0, unaccounted = 0, torn = 0, outOfOrder = 0;
        int64 last = -1, got = -1;
    };
    std::vector<Outcome> outcomes(clients);
    std::atomic<std::size_t> streaming{0};  // clients that have their first update
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < clients; ++i) {
        readers.emplace_back([&, i] {
            Peer& p = *s.peers[i];
            Outcome& o = outcomes[i];
            // A small credit, granted back one by one: the server's monitor merges while
            // this client is behind.
            if (!p.send(wire::encode(wire::MonitorStart{2, 2, unboundedBytes}))) return;
            while (o.last < writes) {
                auto f = p.await(wire::cmdMonitorUpdate);
                if (!f) return;
                const Peer::Data d = p.read(*f);
                ++o.updates;
                if (d.value.size() != size || d.value.back() != d.value.front() + int64(size) - 1)
                    ++o.torn;
                const int64 first = d.value.empty() ? -1 : d.value.front();
                if (first <= o.last) ++o.outOfOrder;
                // The first update is the record as it was; after it every skip must show.
                if (o.updates > 1 && first > o.last + 1 && !d.overrun.get(1)) ++o.unaccounted;
                o.last = first;
                if (o.updates == 1) ++streaming;
                if (!p.send(wire::encode(wire::MonitorGrant{2, 1}))) return;
            }
            if (!p.send(wire::encode(wire::Get{1, 1}))) return;
            if (auto f = p.await(wire::cmdGetDone)) {
                const Peer::Data d = p.read(*f);
                if (!d.value.empty()) o.got = d.value.front();
            }
        });
    }
    // Every write comes while every client is streaming.
    EXPECT_TRUE(waitUntil([&] { return streaming == clients; }));
    for (int64 w = 1; w <= writes; ++w) s.record.writeCounting(size, w);
    for (std::thread& t : readers) t.join();

    for (std::size_t i = 0; i < clients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        const Outcome& o = outcomes[i];
        EXPECT_EQ(o.last, writes);
        EXPECT_EQ(o.got, writes);
        EXPECT_GE(o.updates, 2u);
        EXPECT_EQ(o.torn, 0u);
        EXPECT_EQ(o.outOfOrder, 0u);
        EXPECT_EQ(o.unaccounted, 0u);
    }
}

// ---- the total bound on queued answers

// A client that never reads holds nearly the whole total; another client's unread answers then
// pass it. The one holding the most is closed, whether it is served by the same thread as the
// client whose answer passed the bound or by another; the other client is served in full.
TEST(ServerThreads, TheTotalBoundEndsTheLargestQueueWhereverItIsServed) {
    constexpr std::size_t size = 8192;  // a 64 KiB array per answer
    for (const std::size_t threads : {std::size_t(1), std::size_t(2)}) {
        SCOPED_TRACE("ioThreads " + std::to_string(threads));
        ChannelServerConfig c = withThreads(threads);
        c.monitorSendQueueBytes = std::size_t(1) << 20;
        c.maxQueuedBytes = std::size_t(3) << 19;  // 1.5 MiB
        ServedProcess served(c);
        ASSERT_TRUE(served.server);
        TestRecord record = TestRecord::longArray("threadsTotal");
        record.writeCounting(size, 0);

        Peer hoarder(served.port, 4096), asker(served.port, 4096);
        ASSERT_TRUE(hoarder.open(record.name(), true));
        ASSERT_TRUE(asker.open(record.name(), false));
        ASSERT_EQ(served.server->connectionsPerIoThread(),
                  std::vector<std::size_t>(threads, 2 / threads));
        ASSERT_TRUE(hoarder.send(wire::encode(wire::MonitorStart{2, 100000, unboundedBytes})));
        // Written until the hoarder's queue stops at monitorSendQueueBytes, short of the total.
        int64 w = 1;
        ASSERT_TRUE(waitUntil([&] {
            record.writeCounting(size, w++);
            return served.server->queuedBytes() >= c.monitorSendQueueBytes;
        }));
        EXPECT_EQ(served.server->numberBoundClosures(), 0u);

        // Gets never read until the bound bites: the asker's queue grows past what the total
        // leaves it, and no further (so it stays the smaller of the two). The record changes
        // before each, so each answer carries the array.
        std::uint32_t asked = 0;
        const bool bit = waitUntil([&] {
            if (asked < 2000 && served.server->queuedBytes() <= c.maxQueuedBytes) {
                record.writeCounting(size, w++);
                if (asker.send(wire::encode(wire::Get{1, asked + 1}))) ++asked;
            }
            return served.server->numberBoundClosures() > 0;
        });
        ASSERT_TRUE(bit) << "queued " << served.server->queuedBytes() << " after " << asked
                         << " gets";
        EXPECT_TRUE(hoarder.closedByServer());
        std::uint32_t answered = 0;
        while (answered < asked && asker.await(wire::cmdGetDone)) ++answered;
        EXPECT_EQ(answered, asked);
        EXPECT_EQ(served.server->numberBoundClosures(), 1u);
        EXPECT_EQ(served.server->numberConnections(), 1u);
    }
}

// ---- destroy

// destroy() with clients streaming on every thread and others connecting as it runs: it
// returns, every connection is closed, every session and "local" operation freed.
TEST(ServerThreads, DestroyEndsEveryThreadAndFreesEverySession) {
    constexpr std::size_t threads = 4, clients = 8, size = 4096;
    Streaming s(threads, "threadsDestroy", size);
    ASSERT_TRUE(s.served.server);
    ASSERT_NO_FATAL_FAILURE(s.open(clients, 1000));
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> connects{0};
    std::thread writer([&] {
        for (int64 w = 1; w <= 100000 && !stop; ++w) s.record.writeCounting(size, w);
    });
    // The clients read nothing: answers are queued on every thread when destroy() comes.
    EXPECT_TRUE(waitUntil([&] { return s.served.server->queuedBytes() > 0; }));
    std::thread connector([&] {
        for (std::size_t i = 0; i < 500 && !stop; ++i) {
            Peer p(s.served.port);
            if (p.isConnected()) ++connects;
            (void)p.send(wire::encode(wire::CreateChannel{1, s.record.name()}));
        }
    });
    ASSERT_TRUE(waitUntil([&] { return connects >= 20; }));
    s.served.server->destroy();
    stop = true;
    writer.join();
    connector.join();

    EXPECT_EQ(s.served.server->numberConnections(), 0u);
    EXPECT_EQ(s.served.server->numberChannels(), 0u);
    EXPECT_EQ(s.served.server->numberOperations(), 0u);
    EXPECT_EQ(s.served.server->connectionsPerIoThread(), std::vector<std::size_t>(threads, 0));
    EXPECT_EQ(s.served.server->queuedBytes(), 0u);
    EXPECT_EQ(s.record.get()->getNumberClients(), 0u);
    for (auto& p : s.peers) EXPECT_TRUE(p->closedByServer());
}

}  // namespace
}  // namespace quarn::test
