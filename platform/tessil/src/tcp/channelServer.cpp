// The channel server: accepts "tcp" clients and serves each remote channel, get, put and
// monitor with an operation of the "local" provider.
//
// Threads: one I/O thread runs the acceptor, every connection and every session's state; the
// "local" operations' callbacks are posted to it (monitorEvent and unlisten arrive on writer
// threads with a record locked, so they only post). Nothing of a session is touched elsewhere.
//
// Bounds: everything a client can make the server hold is limited by ChannelServerConfig, per
// connection (channels, operations, queued answers, monitor credit and queue, request size)
// and in total (connections, memory of frames still arriving). A bound that bites says so in
// one line on standard error.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "connection.h"
#include "quarn/sorvend/record.h"
#include "quarn/tessil/channel.h"
#include "quarn/tessil/channelServer.h"
#include "wire.h"

namespace quarn::tessil {

using namespace quarn::lumet;
using wire::Writer;

namespace {
class Session;
using SessionPtr = std::shared_ptr<Session>;
using IoPtr = std::shared_ptr<asio::io_context>;

// Base of the server's requesters to "local": they forward each callback to the I/O thread,
// where the session (if still there) handles it.
class Forwarder : public virtual Requester {
public:
    Forwarder(IoPtr io, std::weak_ptr<Session> session) : io(std::move(io)), session(std::move(session)) {}
    std::string getRequesterName() override { return "channelServer"; }
    void message(const std::string&, MessageType) override {}

protected:
    template <typename F>
    void forward(F&& f) {
        asio::post(*io, [s = session, f = std::forward<F>(f)]() mutable {
            if (SessionPtr p = s.lock()) f(*p);
        });
    }
    IoPtr io;
    std::weak_ptr<Session> session;
};
}  // namespace

struct ChannelServer::Impl {
    ChannelServerConfig config;
    bool allowPuts = false;
    IoPtr io = std::make_shared<asio::io_context>(1);
    asio::ip::tcp::acceptor acceptor{*io};
    asio::steady_timer acceptTimer{*io};  // I/O thread: accepting again after running out
    asio::steady_timer sweepTimer{*io};   // I/O thread: frame and idle time-outs
    std::thread thread;
    std::string bindText;
    unsigned short port = 0;
    std::atomic<std::size_t> nConnections{0}, nChannels{0}, nOperations{0}, nBoundClosures{0};
    // Memory of frames still arriving (bounded) and of answers queued (counted), every
    // connection together.
    std::shared_ptr<wire::ByteBudget> arriving, queued = std::make_shared<wire::ByteBudget>();
    std::set<SessionPtr> sessions;  // I/O thread only
    bool acceptStalled = false;     // I/O thread: accept failed for want of resources, said so
    bool refusing = false;          // I/O thread: connections refused at the limit, said so
    std::mutex destroyMutex;        // serialises destroy()
    bool destroyed = false;         // guarded by destroyMutex

    void accept();
    void sweep();
    void shutdown();
    // Ends the session holding the most queued answers, to keep all of them within
    // maxQueuedBytes; returns it.
    Session* closeLargestQueue();
};

namespace {

// Writes the server's own words, marked as such, on standard error.
void say(const std::string& text) { std::cerr << "channelServer: " << text << std::endl; }

std::string numberText(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}
std::string secondsText(double s) { return numberText(s) + " s"; }

struct RemoteOp {
    enum Kind { get, put, monitor } kind;
    std::uint32_t opId = 0;
    std::uint32_t channelId = 0;
    ChannelGetPtr localGet;
    ChannelPutPtr localPut;
    MonitorPtr localMonitor;
    PVStructurePtr putStructure;  // decode target of puts
    std::uint32_t seq = 0;
    // Monitor flow control: elements the client can take now.
    std::uint32_t credit = 0;
    bool started = false;
    std::shared_ptr<std::atomic<bool>> pumpPosted = std::make_shared<std::atomic<bool>>(false);
    void destroy() {
        if (localGet) localGet->destroy();
        if (localPut) localPut->destroy();
        if (localMonitor) localMonitor->destroy();
        localGet.reset();
        localPut.reset();
        localMonitor.reset();
    }
};
using RemoteOpPtr = std::shared_ptr<RemoteOp>;

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(ChannelServer::Impl& server, ConnectionPtr connection)
        : server(server), config(server.config), connection(std::move(connection)) {}
    void start();
    void handle(wire::Frame& frame);
    // Frees everything the client had; `log` non-empty writes one line on standard error.
    void end(const std::string& log);
    // Ends the session because a bound bit; `why` names it.
    void endForBound(const std::string& why);
    // Closes the session when a frame is overdue or it has been idle with no channel too long.
    void checkTimes(Connection::Clock::time_point now);
    void pump(std::uint32_t opId);

    void opConnect(std::uint32_t opId, const Status& status, const StructureConstPtr& structure);
    void getDone(std::uint32_t opId, wire::Command cmd, const Status& status, const PVStructurePtr& pv,
                 const BitSetPtr& bits);
    void putDone(std::uint32_t opId, const Status& status);
    void channelLost(std::uint32_t channelId);
    void unlisten(std::uint32_t opId);

    ChannelServer::Impl& server;
    const ChannelServerConfig& config;
    ConnectionPtr connection;

private:
    // A remote channel and the ids of the operations on it.
    struct ChannelEntry {
        ChannelPtr channel;
        std::set<std::uint32_t> ops;
    };
    void createChannel(wire::Reader& r);
    void destroyChannel(std::uint32_t channelId);
    void createOp(RemoteOp::Kind kind, wire::Reader& r);
    void destroyOp(std::uint32_t opId);
    RemoteOpPtr findOp(std::uint32_t opId, RemoteOp::Kind kind);
    // Queues an answer, or ends the session when the client leaves too much unread.
    void reply(wire::OutFrame&& frame);
    // Writes a line about this connection once for each `said` flag.
    void sayOnce(bool& said, const std::string& text);
    // The request the server's own monitor is made with: the client's field selection and its
    // queue size capped at maxMonitorQueue. Empty (with `why`) when the size is not text.
    PVStructurePtr monitorRequest(const PVStructurePtr& request, std::string& why);
    void drained();

    std::map<std::uint32_t, ChannelEntry> channels;
    std::map<std::uint32_t, RemoteOpPtr> ops;
    // Started monitors that stopped sending because the send queue is full: the drain handler
    // pumps them again.
    std::set<std::uint32_t> blockedMonitors;
    bool ended = false;
    bool saidChannels = false, saidOps = false, saidCredit = false, saidQueue = false;
};

class ServerChannelRequester : public ChannelRequester, public Forwarder {
public:
    ServerChannelRequester(IoPtr io, std::weak_ptr<Session> s, std::uint32_t id)
        : Forwarder(std::move(io), std::move(s)), id(id) {}
    void channelCreated(const Status&, const ChannelPtr&) override {}
    void channelStateChange(const ChannelPtr&, Channel::ConnectionState state) override {
        if (state == Channel::DISCONNECTED) forward([id = id](Session& s) { s.channelLost(id); });
    }
    const std::uint32_t id;
};

class ServerGetRequester : public ChannelGetRequester, public Forwarder {
public:
    ServerGetRequester(IoPtr io, std::weak_ptr<Session> s, std::uint32_t id)
        : Forwarder(std::move(io), std::move(s)), id(id) {}
    void channelGetConnect(const Status& status, const ChannelGetPtr&, const StructureConstPtr& structure) override {
        forward([id = id, status, structure](Session& s) { s.opConnect(id, status, structure); });
    }
    void getDone(const Status& status, const ChannelGetPtr&, const PVStructurePtr& pv, const BitSetPtr& bits) override {
        forward([id = id, status, pv, bits](Session& s) { s.getDone(id, wire::cmdGetDone, status, pv, bits); });
    }
    const std::uint32_t id;
};

class ServerPutRequester : public ChannelPutRequester, public Forwarder {
public:
    ServerPutRequester(IoPtr io, std::weak_ptr<Session> s, std::uint32_t id)
        : Forwarder(std::move(io), std::move(s)), id(id) {}
    void channelPutConnect(const Status& status, const ChannelPutPtr&, const StructureConstPtr& structure) override {
        forward([id = id, status, structure](Session& s) { s.opConnect(id, status, structure); });
    }
    void putDone(const Status& status, const ChannelPutPtr&) override {
        forward([id = id, status](Session& s) { s.putDone(id, status); });
    }
    void getDone(const Status& status, const ChannelPutPtr&, const PVStructurePtr& pv, const BitSetPtr& bits) override {
        forward([id = id, status, pv, bits](Session& s) { s.getDone(id, wire::cmdPutGetDone, status, pv, bits); });
    }
    const std::uint32_t id;
};

class ServerMonitorRequester : public MonitorRequester, public Forwarder {
public:
    ServerMonitorRequester(IoPtr io, std::weak_ptr<Session> s, std::uint32_t id,
                           std::shared_ptr<std::atomic<bool>> pumpPosted)
        : Forwarder(std::move(io), std::move(s)), id(id), pumpPosted(std::move(pumpPosted)) {}
    void monitorConnect(const Status& status, const MonitorPtr&, const StructureConstPtr& structure) override {
        forward([id = id, status, structure](Session& s) { s.opConnect(id, status, structure); });
    }
    // On the writer's thread with the record locked: only posts, at most one pump at a time.
    void monitorEvent(const MonitorPtr&) override {
        if (pumpPosted->exchange(true)) return;
        forward([id = id](Session& s) { s.pump(id); });
    }
    void unlisten(const MonitorPtr&) override {
        forward([id = id](Session& s) { s.unlisten(id); });
    }
    const std::uint32_t id;
    const std::shared_ptr<std::atomic<bool>> pumpPosted;
};

void Session::start() {
    std::weak_ptr<Session> weak = shared_from_this();
    connection->setDrainHandler([weak] {
        if (SessionPtr s = weak.lock()) s->drained();
    });
    connection->start(
        [weak](wire::Frame& frame) {
            if (SessionPtr s = weak.lock()) s->handle(frame);
        },
        [weak](const std::string& why) {
            SessionPtr s = weak.lock();
            if (!s) return;
            std::string log = why.rfind("protocol: ", 0) == 0 ? why.substr(10) : "";
            using Limit = wire::FrameAssembler::Limit;
            const Limit limit = s->connection->overLimit();
            if (limit != Limit::none) {
                s->server.nBoundClosures++;
                log += limit == Limit::payload          ? " (maxFrameSize)"
                       : limit == Limit::controlPayload ? " (maxRequestFrameSize)"
                                                        : " (maxArrivingBytes)";
            }
            s->end(log);
        });
}

void Session::end(const std::string& log) {
    if (ended) return;
    ended = true;
    if (!log.empty()) say("closing connection from " + connection->peer() + ": " + log);
    connection->close();
    blockedMonitors.clear();
    for (auto& [id, op] : ops) {
        op->destroy();
        server.nOperations--;
    }
    ops.clear();
    for (auto& [id, entry] : channels) {
        entry.channel->destroy();
        server.nChannels--;
    }
    channels.clear();
    server.nConnections--;
    server.sessions.erase(shared_from_this());
}

void Session::endForBound(const std::string& why) {
    if (ended) return;
    server.nBoundClosures++;
    end(why);
}

void Session::sayOnce(bool& said, const std::string& text) {
    if (said) return;
    said = true;
    say("connection from " + connection->peer() + ": " + text);
}

void Session::checkTimes(Connection::Clock::time_point now) {
    using Seconds = std::chrono::duration<double>;
    Connection::Clock::time_point since;
    if (connection->receivingFrame(since) && Seconds(now - since).count() > config.frameTimeout)
        return endForBound("a frame took more than " + secondsText(config.frameTimeout) +
                           " to arrive (frameTimeout)");
    if (channels.empty() && Seconds(now - connection->lastReceived()).count() > config.idleTimeout)
        endForBound("no channel and nothing received for " + secondsText(config.idleTimeout) + " (idleTimeout)");
}

void Session::reply(wire::OutFrame&& frame) {
    if (ended) return;
    const std::size_t size = frame.totalSize();
    const std::size_t queued = connection->queuedBytes();
    if (queued > 0 && queued + size > config.maxSendQueueBytes)
        return endForBound("answers waiting for it would pass " + std::to_string(config.maxSendQueueBytes) +
                           " bytes (maxSendQueueBytes): the client is not reading");
    if (server.queued->inUse() + size > config.maxQueuedBytes && server.closeLargestQueue() == this) return;
    connection->send(std::move(frame));
}

void Session::handle(wire::Frame& frame) {
    if (ended) return;
    wire::Reader r = frame.reader();
    try {
        switch (frame.command) {
        case wire::cmdCreateChannel: createChannel(r); break;
        case wire::cmdDestroyChannel: {
            std::uint32_t id = r.u32();
            r.expectEnd();
            destroyChannel(id);
            break;
        }
        case wire::cmdCreateGet: createOp(RemoteOp::get, r); break;
        case wire::cmdCreatePut: createOp(RemoteOp::put, r); break;
        case wire::cmdCreateMonitor: createOp(RemoteOp::monitor, r); break;
        case wire::cmdDestroyOp: {
            std::uint32_t id = r.u32();
            r.expectEnd();
            destroyOp(id);
            break;
        }
        case wire::cmdGet: {
            std::uint32_t id = r.u32(), seq = r.u32();
            r.expectEnd();
            if (RemoteOpPtr op = findOp(id, RemoteOp::get)) {
                op->seq = seq;
                op->localGet->get();
            }
            break;
        }
        case wire::cmdPut: {
            std::uint32_t id = r.u32(), seq = r.u32();
            RemoteOpPtr op = findOp(id, RemoteOp::put);
            if (!op) break;
            if (!op->putStructure) throw wire::DecodeError("put before its connection");
            BitSetPtr bits = wire::readData(r, *op->putStructure);
            r.expectEnd();
            op->seq = seq;
            op->localPut->put(op->putStructure, bits);
            break;
        }
        case wire::cmdPutGet: {
            std::uint32_t id = r.u32(), seq = r.u32();
            r.expectEnd();
            if (RemoteOpPtr op = findOp(id, RemoteOp::put)) {
                op->seq = seq;
                op->localPut->get();
            }
            break;
        }
        case wire::cmdMonitorStart: {
            std::uint32_t id = r.u32(), credit = r.u32();
            r.expectEnd();
            if (RemoteOpPtr op = findOp(id, RemoteOp::monitor)) {
                if (credit > config.maxMonitorCredit)
                    sayOnce(saidCredit, "monitor credit " + std::to_string(credit) + " capped at " +
                                            std::to_string(config.maxMonitorCredit) + " (maxMonitorCredit)");
                op->credit = std::min(credit, config.maxMonitorCredit);
                op->started = true;
                op->localMonitor->start();
                pump(id);
            }
            break;
        }
        case wire::cmdMonitorStop: {
            std::uint32_t id = r.u32();
            r.expectEnd();
            if (RemoteOpPtr op = findOp(id, RemoteOp::monitor)) {
                op->started = false;
                op->localMonitor->stop();
            }
            break;
        }
        case wire::cmdMonitorGrant: {
            std::uint32_t id = r.u32(), count = r.u32();
            r.expectEnd();
            if (RemoteOpPtr op = findOp(id, RemoteOp::monitor)) {
                op->credit = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(std::uint64_t(op->credit) + count, config.maxMonitorCredit));
                pump(id);
            }
            break;
        }
        default:
            throw wire::DecodeError("command " + std::to_string(frame.command) + " is not a request");
        }
    } catch (const wire::LimitError& e) {
        endForBound(std::string("frame (command ") + std::to_string(frame.command) + ") refused: " + e.what());
    } catch (const std::exception& e) {
        end(std::string("malformed frame (command ") + std::to_string(frame.command) + "): " + e.what());
    }
}

void Session::createChannel(wire::Reader& r) {
    std::uint32_t id = r.u32();
    std::string name = r.string();
    r.expectEnd();
    if (channels.count(id)) throw wire::DecodeError("channel id in use");
    Writer w(wire::cmdChannelResult);
    w.u32(id);
    ChannelProviderPtr local = getChannelProviderRegistry()->getProvider("local");
    if (channels.size() >= config.maxChannelsPerConnection) {
        const std::string limit = std::to_string(config.maxChannelsPerConnection);
        sayOnce(saidChannels, "refusing channels beyond " + limit + " (maxChannelsPerConnection)");
        w.status(Status::error("channel " + name + " refused: the connection holds " + limit +
                               " channels, the server's limit"));
    } else if (!sorvend::getRecordDatabase()->findRecord(name) || !local) {
        w.status(Status::error("channel " + name + " not found"));
    } else {
        auto requester = std::make_shared<ServerChannelRequester>(server.io, weak_from_this(), id);
        ChannelPtr channel = local->createChannel(name, requester);
        if (channel->isConnected()) {
            channels[id].channel = channel;
            server.nChannels++;
            w.status(Status());
        } else {
            channel->destroy();
            w.status(Status::error("channel " + name + " not found"));
        }
    }
    reply(w.finish());
}

void Session::destroyChannel(std::uint32_t channelId) {
    auto it = channels.find(channelId);
    if (it == channels.end()) return;
    const std::set<std::uint32_t> doomed = std::move(it->second.ops);
    for (std::uint32_t opId : doomed) destroyOp(opId);
    it->second.channel->destroy();
    channels.erase(it);
    server.nChannels--;
}

PVStructurePtr Session::monitorRequest(const PVStructurePtr& request, std::string& why) {
    // What the local monitor reads of a request is its field selection and its queue size, so
    // the server's request holds just those. A queue size of 1 by default: a monitor whose
    // client takes nothing then holds only the record's latest array, which every such monitor
    // shares, rather than arrays of passes long gone.
    std::string size = std::to_string(config.maxMonitorQueue);
    if (PVFieldPtr option = request ? request->getSubField("record._options.queueSize") : PVFieldPtr()) {
        auto text = std::dynamic_pointer_cast<PVString>(option);
        if (!text) {
            why = "queueSize must be given as text";
            return PVStructurePtr();
        }
        // A number with blanks around it is read as the local monitor reads it; anything else
        // goes on as it is, for the local monitor to refuse in its own words.
        const std::string& value = text->get();
        errno = 0;
        char* end = nullptr;
        const long long n = std::strtoll(value.c_str(), &end, 10);
        const bool number = end != value.c_str() && errno != ERANGE && end[std::strspn(end, " \t")] == '\0';
        if (!number || n < static_cast<long long>(config.maxMonitorQueue)) {
            size = value;
        } else if (n > std::max<long long>(config.maxMonitorQueue, 2)) {
            // Said only past the ordinary default, which every plain monitor asks for.
            sayOnce(saidQueue, "monitor queue size " + std::to_string(n) + " capped at " +
                                   std::to_string(config.maxMonitorQueue) + " (maxMonitorQueue)");
        }
    }
    FieldBuilder builder;
    builder.addNestedStructure("record").addNestedStructure("_options").add("queueSize", pvString).endNested().endNested();
    PVStructurePtr field = request ? request->getSubField<PVStructure>("field") : PVStructurePtr();
    if (field) builder.add("field", field->getStructure());
    PVStructurePtr out = getLumetCreate()->createPVStructure(builder.createStructure());
    out->getSubField<PVString>("record._options.queueSize")->put(size);
    if (field) out->getSubField<PVStructure>("field")->copyUnchecked(*field);
    return out;
}

void Session::createOp(RemoteOp::Kind kind, wire::Reader& r) {
    std::uint32_t channelId = r.u32(), opId = r.u32();
    PVStructurePtr request;
    try {
        request = wire::readRequest(r, config.maxRequestFields);
    } catch (const wire::FieldLimitError&) {
        throw wire::FieldLimitError("request has more than " + std::to_string(config.maxRequestFields) +
                                    " fields (maxRequestFields)");
    }
    r.expectEnd();
    if (ops.count(opId)) throw wire::DecodeError("operation id in use");
    auto it = channels.find(channelId);
    if (it == channels.end()) {
        opConnect(opId, Status::error("no channel " + std::to_string(channelId) + " on this connection"),
                  StructureConstPtr());
        return;
    }
    if (ops.size() >= config.maxOperationsPerConnection) {
        const std::string limit = std::to_string(config.maxOperationsPerConnection);
        sayOnce(saidOps, "refusing operations beyond " + limit + " (maxOperationsPerConnection)");
        opConnect(opId, Status::error("operation refused: the connection holds " + limit +
                                      " operations, the server's limit"),
                  StructureConstPtr());
        return;
    }
    if (kind == RemoteOp::put && !server.allowPuts) {
        opConnect(opId, Status::error("puts are refused by the server at " + server.bindText +
                                      ": it is not bound to a loopback address and was not started "
                                      "with puts allowed"),
                  StructureConstPtr());
        return;
    }
    if (kind == RemoteOp::monitor) {
        std::string why;
        request = monitorRequest(request, why);
        if (!request) {
            opConnect(opId, Status::error(why), StructureConstPtr());
            return;
        }
    }
    auto op = std::make_shared<RemoteOp>();
    op->kind = kind;
    op->opId = opId;
    op->channelId = channelId;
    ops[opId] = op;
    it->second.ops.insert(opId);
    server.nOperations++;
    const ChannelPtr& channel = it->second.channel;
    switch (kind) {
    case RemoteOp::get:
        op->localGet = channel->createChannelGet(
            std::make_shared<ServerGetRequester>(server.io, weak_from_this(), opId), request);
        break;
    case RemoteOp::put:
        op->localPut = channel->createChannelPut(
            std::make_shared<ServerPutRequester>(server.io, weak_from_this(), opId), request);
        break;
    case RemoteOp::monitor:
        op->localMonitor = channel->createMonitor(
            std::make_shared<ServerMonitorRequester>(server.io, weak_from_this(), opId, op->pumpPosted), request);
        break;
    }
}

RemoteOpPtr Session::findOp(std::uint32_t opId, RemoteOp::Kind kind) {
    auto it = ops.find(opId);
    if (it == ops.end() || it->second->kind != kind) return RemoteOpPtr();
    if (!it->second->localGet && !it->second->localPut && !it->second->localMonitor) return RemoteOpPtr();
    return it->second;
}

void Session::destroyOp(std::uint32_t opId) {
    auto it = ops.find(opId);
    if (it == ops.end()) return;
    RemoteOpPtr op = it->second;
    ops.erase(it);
    auto channel = channels.find(op->channelId);
    if (channel != channels.end()) channel->second.ops.erase(opId);
    blockedMonitors.erase(opId);
    op->destroy();
    server.nOperations--;
}

void Session::opConnect(std::uint32_t opId, const Status& status, const StructureConstPtr& structure) {
    if (ended) return;
    Writer w(wire::cmdOpConnect);
    w.u32(opId);
    auto it = ops.find(opId);
    if (status.isOK() && structure) {
        w.status(status);
        wire::writeStructure(w, *structure);
        if (it != ops.end() && it->second->kind == RemoteOp::put)
            it->second->putStructure = getLumetCreate()->createPVStructure(structure);
    } else {
        w.status(status.isOK() ? Status::error("no structure") : status);
        if (it != ops.end()) destroyOp(opId);
    }
    reply(w.finish());
}

void Session::getDone(std::uint32_t opId, wire::Command cmd, const Status& status, const PVStructurePtr& pv,
                      const BitSetPtr& bits) {
    auto it = ops.find(opId);
    if (ended || it == ops.end()) return;
    Writer w(cmd);
    w.u32(opId);
    w.u32(it->second->seq);
    if (status.isOK() && pv && bits) {
        w.status(status);
        wire::writeData(w, *pv, *bits);
    } else {
        w.status(status.isOK() ? Status::error("no data") : status);
    }
    reply(w.finish());
}

void Session::putDone(std::uint32_t opId, const Status& status) {
    auto it = ops.find(opId);
    if (ended || it == ops.end()) return;
    Writer w(wire::cmdPutDone);
    w.u32(opId);
    w.u32(it->second->seq);
    w.status(status);
    reply(w.finish());
}

void Session::channelLost(std::uint32_t channelId) {
    if (ended || !channels.count(channelId)) return;
    Writer w(wire::cmdChannelLost);
    w.u32(channelId);
    reply(w.finish());
}

void Session::unlisten(std::uint32_t opId) {
    if (ended || !ops.count(opId)) return;
    Writer w(wire::cmdMonitorUnlisten);
    w.u32(opId);
    reply(w.finish());
}

void Session::drained() {
    if (ended) return;
    const std::set<std::uint32_t> waiting = std::move(blockedMonitors);
    blockedMonitors.clear();
    for (std::uint32_t opId : waiting) pump(opId);
}

void Session::pump(std::uint32_t opId) {
    auto it = ops.find(opId);
    if (ended || it == ops.end() || !it->second->localMonitor) return;
    const RemoteOpPtr keep = it->second;  // a reply that ends the session drops the table's
    RemoteOp& op = *keep;
    if (!op.started || op.credit == 0) {
        // Nothing can be sent: updates wait in the local queue, and the next monitorStart or
        // monitorGrant pumps. Until then the writer's events post nothing, so a client without
        // credit costs the writer and this thread no wake-ups.
        op.pumpPosted->store(true);
        return;
    }
    // Cleared before polling: an update queued from now on posts a new pump.
    op.pumpPosted->store(false);
    while (op.started && op.credit > 0) {
        if (!connection->queuedBelow(config.monitorSendQueueBytes)) {
            // The client is behind: updates merge in the local queue until the send queue
            // drains, and the drain pumps again. No events are posted meanwhile.
            op.pumpPosted->store(true);
            blockedMonitors.insert(opId);
            return;
        }
        MonitorElementPtr e = op.localMonitor->poll();
        if (!e) break;
        Writer w(wire::cmdMonitorUpdate);
        w.u32(opId);
        wire::writeData(w, *e->pvStructurePtr, *e->changedBitSet);
        wire::writeBitSet(w, *e->overrunBitSet);
        reply(w.finish());  // array buffers are held by the frame, not the element
        if (ended) return;  // the monitor went with the session
        op.localMonitor->release(e);
        --op.credit;
    }
    // Out of credit: as above. An event posted between the last poll and here only costs a
    // pump that finds no credit.
    if (op.credit == 0) op.pumpPosted->store(true);
}

}  // namespace

void ChannelServer::Impl::accept() {
    acceptor.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
            const int e = ec.value();
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
                // Out of descriptors or memory: the waiting connection stays in the backlog, and
                // trying again at once would spin. The connections there are go on meanwhile.
                if (!acceptStalled)
                    say("cannot accept connections: " + ec.message() + "; trying again every 0.1 s");
                acceptStalled = true;
                acceptTimer.expires_after(std::chrono::milliseconds(100));
                acceptTimer.async_wait([this](const asio::error_code& t) {
                    if (!t) accept();
                });
                return;
            }
            return accept();  // one connection failed before it was taken: the next
        }
        if (acceptStalled) say("accepting connections again");
        acceptStalled = false;
        if (sessions.size() >= config.maxConnections) {
            if (!refusing)
                say("refusing connections beyond " + std::to_string(config.maxConnections) + " (maxConnections)");
            refusing = true;
            nBoundClosures++;
            asio::error_code ignored;
            socket.close(ignored);
            return accept();
        }
        refusing = false;
        Connection::Limits limits{config.maxFrameSize, config.maxRequestFrameSize, arriving, queued};
        auto session = std::make_shared<Session>(*this, std::make_shared<Connection>(std::move(socket), limits));
        sessions.insert(session);
        nConnections++;
        session->start();
        accept();
    });
}

Session* ChannelServer::Impl::closeLargestQueue() {
    SessionPtr largest;
    std::size_t most = 0;
    for (const SessionPtr& s : sessions) {
        const std::size_t q = s->connection->queuedBytes();
        if (q > most) {
            most = q;
            largest = s;
        }
    }
    if (!largest) return nullptr;
    largest->endForBound("answers queued for all connections would pass " + std::to_string(config.maxQueuedBytes) +
                         " bytes (maxQueuedBytes), and this connection held the most of them (" +
                         std::to_string(most) + " bytes)");
    return largest.get();
}

void ChannelServer::Impl::sweep() {
    const double period = std::clamp(std::min(config.frameTimeout, config.idleTimeout) / 4, 0.01, 1.0);
    sweepTimer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(period)));
    sweepTimer.async_wait([this](const asio::error_code& ec) {
        if (ec) return;
        const auto now = Connection::Clock::now();
        const std::vector<SessionPtr> all(sessions.begin(), sessions.end());
        for (const SessionPtr& s : all) s->checkTimes(now);
        sweep();
    });
}

void ChannelServer::Impl::shutdown() {
    asio::error_code ignored;
    acceptor.close(ignored);
    acceptTimer.cancel();
    sweepTimer.cancel();
    std::set<SessionPtr> all = sessions;
    for (const SessionPtr& s : all) s->end("");
    sessions.clear();
    io->stop();
}

namespace {

// One settable bound: how to read it from text and show it.
struct Limit {
    const char* name;
    std::function<void(ChannelServerConfig&, const std::string&)> set;
    std::function<std::string(const ChannelServerConfig&)> show;
};

// A whole number, with an optional K, M or G (powers of 1024) when `bytes`.
std::uint64_t parseCount(const std::string& name, const std::string& text, bool bytes, std::uint64_t max) {
    std::size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    std::uint64_t shift = 0;
    const std::string suffix = text.substr(digits);
    if (bytes && (suffix == "K" || suffix == "k")) shift = 10;
    else if (bytes && (suffix == "M" || suffix == "m")) shift = 20;
    else if (bytes && (suffix == "G" || suffix == "g")) shift = 30;
    else if (!suffix.empty()) digits = 0;
    const std::string what = bytes ? "a byte count (with K, M or G if wanted)" : "a whole number";
    if (digits == 0 || digits > 18) throw std::invalid_argument(name + " must be " + what + ", got \"" + text + "\"");
    const std::uint64_t n = std::stoull(text.substr(0, digits));
    if (n > (max >> shift)) throw std::invalid_argument(name + " is too large: " + text);
    return n << shift;
}

double parseSeconds(const std::string& name, const std::string& text) {
    std::size_t used = 0;
    double s = 0;
    try {
        s = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || !(s > 0) || s > 1e9)
        throw std::invalid_argument(name + " must be a positive number of seconds, got \"" + text + "\"");
    return s;
}

template <typename T>
Limit countLimit(const char* name, T ChannelServerConfig::*member, bool bytes) {
    return Limit{name,
                 [=](ChannelServerConfig& c, const std::string& v) {
                     c.*member = static_cast<T>(parseCount(name, v, bytes, std::numeric_limits<T>::max()));
                 },
                 [=](const ChannelServerConfig& c) { return std::to_string(c.*member); }};
}

Limit secondsLimit(const char* name, double ChannelServerConfig::*member) {
    return Limit{name, [=](ChannelServerConfig& c, const std::string& v) { c.*member = parseSeconds(name, v); },
                 [=](const ChannelServerConfig& c) { return numberText(c.*member); }};
}

const std::vector<Limit>& limits() {
    using C = ChannelServerConfig;
    static const std::vector<Limit> all = {
        countLimit("maxFrameSize", &C::maxFrameSize, true),
        countLimit("maxRequestFrameSize", &C::maxRequestFrameSize, true),
        countLimit("maxRequestFields", &C::maxRequestFields, false),
        countLimit("maxArrivingBytes", &C::maxArrivingBytes, true),
        secondsLimit("frameTimeout", &C::frameTimeout),
        secondsLimit("idleTimeout", &C::idleTimeout),
        countLimit("maxSendQueueBytes", &C::maxSendQueueBytes, true),
        countLimit("maxQueuedBytes", &C::maxQueuedBytes, true),
        countLimit("monitorSendQueueBytes", &C::monitorSendQueueBytes, true),
        countLimit("maxMonitorCredit", &C::maxMonitorCredit, false),
        countLimit("maxMonitorQueue", &C::maxMonitorQueue, false),
        countLimit("maxChannelsPerConnection", &C::maxChannelsPerConnection, false),
        countLimit("maxOperationsPerConnection", &C::maxOperationsPerConnection, false),
        countLimit("maxConnections", &C::maxConnections, false),
    };
    return all;
}

// An address as written, else the first IPv4 address of the host name (so that "localhost"
// serves the loopback address the clients try first), else its first address of any kind.
asio::ip::address bindAddressOf(asio::io_context& io, const std::string& text) {
    asio::error_code ec;
    asio::ip::address address = asio::ip::make_address(text, ec);
    if (!ec) return address;
    asio::ip::tcp::resolver resolver(io);
    auto results = resolver.resolve(text, "", asio::ip::resolver_base::passive);  // throws when unknown
    for (const auto& r : results)
        if (r.endpoint().address().is_v4()) return r.endpoint().address();
    return results.begin()->endpoint().address();
}
}  // namespace

void setServerLimit(ChannelServerConfig& config, const std::string& name, const std::string& value) {
    for (const Limit& l : limits())
        if (name == l.name) return l.set(config, value);
    std::string known;
    for (const Limit& l : limits()) known += std::string(known.empty() ? "" : ", ") + l.name;
    throw std::invalid_argument("no server limit called \"" + name + "\" (known: " + known + ")");
}

std::vector<std::pair<std::string, std::string>> serverLimits(const ChannelServerConfig& config) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Limit& l : limits()) out.emplace_back(l.name, l.show(config));
    return out;
}

ChannelServerPtr ChannelServer::create(const ChannelServerConfig& config, Status* error) {
    auto impl = std::make_shared<Impl>();
    impl->config = config;
    impl->config.maxMonitorQueue = std::max<std::uint32_t>(impl->config.maxMonitorQueue, 1);
    impl->arriving = std::make_shared<wire::ByteBudget>(config.maxArrivingBytes);
    try {
        asio::ip::address address = bindAddressOf(*impl->io, config.bindAddress);
        asio::ip::tcp::endpoint endpoint(address, config.port);
        impl->acceptor.open(endpoint.protocol());
        impl->acceptor.set_option(asio::socket_base::reuse_address(true));
        impl->acceptor.bind(endpoint);
        impl->acceptor.listen();
        impl->port = impl->acceptor.local_endpoint().port();
        impl->bindText = config.bindAddress + ":" + std::to_string(impl->port);
        impl->allowPuts = config.puts == ChannelServerConfig::Puts::Allow ||
                          (config.puts == ChannelServerConfig::Puts::Default && address.is_loopback());
    } catch (const std::exception& e) {
        if (error)
            *error = Status::error("cannot listen on " + config.bindAddress + ":" + std::to_string(config.port) +
                                   ": " + e.what());
        return ChannelServerPtr();
    }
    impl->accept();
    impl->sweep();
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] {
        try {
            raw->io->run();
        } catch (const std::exception& e) {
            std::cerr << "channelServer: I/O thread ended: " << e.what() << std::endl;
        }
    });
    return ChannelServerPtr(new ChannelServer(std::move(impl)));
}

ChannelServer::ChannelServer(std::shared_ptr<Impl> impl) : impl(std::move(impl)) {}
ChannelServer::~ChannelServer() { destroy(); }

void ChannelServer::destroy() {
    std::lock_guard<std::mutex> guard(impl->destroyMutex);
    if (impl->destroyed) return;
    impl->destroyed = true;
    Impl* raw = impl.get();
    asio::post(*impl->io, [raw] { raw->shutdown(); });
    if (impl->thread.joinable()) impl->thread.join();
    // Handlers still queued hold only weak references; run them down without a thread.
    impl->sessions.clear();
}

unsigned short ChannelServer::getPort() const { return impl->port; }
std::string ChannelServer::getBindAddress() const { return impl->config.bindAddress; }
bool ChannelServer::putsAllowed() const { return impl->allowPuts; }
std::size_t ChannelServer::numberConnections() const { return impl->nConnections.load(); }
std::size_t ChannelServer::numberChannels() const { return impl->nChannels.load(); }
std::size_t ChannelServer::numberOperations() const { return impl->nOperations.load(); }
std::size_t ChannelServer::arrivingBytes() const { return impl->arriving->inUse(); }
std::size_t ChannelServer::peakArrivingBytes() const { return impl->arriving->highest(); }
std::size_t ChannelServer::queuedBytes() const { return impl->queued->inUse(); }
std::size_t ChannelServer::peakQueuedBytes() const { return impl->queued->highest(); }
std::size_t ChannelServer::numberBoundClosures() const { return impl->nBoundClosures.load(); }

}  // namespace quarn::tessil
