// The sessions of the channel server: the requesters that bring the "local" operations'
// callbacks to the I/O thread, and each session's handling of its client's commands.
#include "session.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quarn/sorvend/record.h"

namespace quarn::tessil::serving {

using namespace quarn::lumet;

namespace {

// Base of the server's requesters to "local": they forward each callback to the I/O thread,
// where the session (if still there) handles it.
class Forwarder : public virtual Requester {
public:
    // The session is held weakly, so a requester kept by a "local" channel or operation does not
    // keep the session alive.
    Forwarder(IoPtr io, std::weak_ptr<Session> session)
        : io(std::move(io)), session(std::move(session)) {}
    std::string getRequesterName() override { return "channelServer"; }
    void message(const std::string&, MessageType) override {}

protected:
    template <typename F>
    void forward(F&& f) {
        // The post never runs f inside the caller, even on the I/O thread itself. A "local"
        // operation that calls back while createOp() is still creating it is therefore handled
        // after createOp() has returned, when the operation's pointer is in place. The weak
        // pointer is locked on the I/O thread, and a callback whose session is gone is dropped.
        asio::post(*io, [s = session, f = std::forward<F>(f)]() mutable {
            if (SessionPtr p = s.lock()) f(*p);
        });
    }
    IoPtr io;
    std::weak_ptr<Session> session;
};

class ServerChannelRequester : public ChannelRequester, public Forwarder {
public:
    ServerChannelRequester(IoPtr io, std::weak_ptr<Session> s, std::uint32_t id)
        : Forwarder(std::move(io), std::move(s)), id(id) {}
    // Nothing is needed here: on(CreateChannel) looks at isConnected() as soon as createChannel()
    // returns and answers the client from that.
    void channelCreated(const Status&, const ChannelPtr&) override {}
    void channelStateChange(const ChannelPtr&, Channel::ConnectionState state) override {
        // The id is copied into the posted function, which may run after this requester is gone.
        // Other state changes are not reported to the client.
        if (state == Channel::DISCONNECTED) forward([id = id](Session& s) { s.channelLost(id); });
    }
    const std::uint32_t id;
};

class ServerGetRequester : public ChannelGetRequester, public Forwarder {
public:
    ServerGetRequester(IoPtr io, std::weak_ptr<Session> s, std::uint32_t id)
        : Forwarder(std::move(io), std::move(s)), id(id) {}
    void channelGetConnect(const Status& status, const ChannelGetPtr&,
                           const StructureConstPtr& structure) override {
        forward([id = id, status, structure](Session& s) { s.opConnect(id, status, structure); });
    }
    // The value and its bits travel as shared pointers, and the answer is encoded later on the I/O
    // thread, where dataDone() also adds the operation's sequence number.
    void getDone(const Status& status, const ChannelGetPtr&, const PVStructurePtr& pv,
                 const BitSetPtr& bits) override {
        forward([id = id, status, pv, bits](Session& s) {
            s.dataDone<wire::GetDone>(id, status, pv, bits);
        });
    }
    const std::uint32_t id;
};

// A put operation has two kinds of completion: putDone for a write, and getDone for reading back,
// which goes out as PutGetDone so that the client can tell it from the answer of a plain get.
class ServerPutRequester : public ChannelPutRequester, public Forwarder {
public:
    ServerPutRequester(IoPtr io, std::weak_ptr<Session> s, std::uint32_t id)
        : Forwarder(std::move(io), std::move(s)), id(id) {}
    void channelPutConnect(const Status& status, const ChannelPutPtr&,
                           const StructureConstPtr& structure) override {
        forward([id = id, status, structure](Session& s) { s.opConnect(id, status, structure); });
    }
    void putDone(const Status& status, const ChannelPutPtr&) override {
        forward([id = id, status](Session& s) { s.putDone(id, status); });
    }
    void getDone(const Status& status, const ChannelPutPtr&, const PVStructurePtr& pv,
                 const BitSetPtr& bits) override {
        forward([id = id, status, pv, bits](Session& s) {
            s.dataDone<wire::PutGetDone>(id, status, pv, bits);
        });
    }
    const std::uint32_t id;
};

// pumpPosted is the same flag the RemoteOp holds. This side sets it when it posts a pump;
// Session::pump() clears it, or leaves it set to silence the writer while nothing can be sent.
class ServerMonitorRequester : public MonitorRequester, public Forwarder {
public:
    ServerMonitorRequester(IoPtr io, std::weak_ptr<Session> s, std::uint32_t id,
                           std::shared_ptr<std::atomic<bool>> pumpPosted)
        : Forwarder(std::move(io), std::move(s)), id(id), pumpPosted(std::move(pumpPosted)) {}
    void monitorConnect(const Status& status, const MonitorPtr&,
                        const StructureConstPtr& structure) override {
        forward([id = id, status, structure](Session& s) { s.opConnect(id, status, structure); });
    }
    // On the writer's thread with the record locked: only posts, at most one pump at a time.
    void monitorEvent(const MonitorPtr&) override {
        // exchange() returns the old value, so of three events arriving before the pump runs, the
        // first sees false and posts, and the other two see true and return. The updates
        // themselves wait in the local queue, so one pump finds them all.
        if (pumpPosted->exchange(true)) return;
        forward([id = id](Session& s) { s.pump(id); });
    }
    void unlisten(const MonitorPtr&) override {
        forward([id = id](Session& s) { s.unlisten(id); });
    }
    const std::uint32_t id;
    const std::shared_ptr<std::atomic<bool>> pumpPosted;
};

}  // namespace

// The pointers are cleared after the operations are destroyed. findOp() and pump() take an
// operation with no local pointer as gone, and a second call here finds nothing left to do.
void RemoteOp::destroy() {
    if (localGet) localGet->destroy();
    if (localPut) localPut->destroy();
    if (localMonitor) localMonitor->destroy();
    localGet.reset();
    localPut.reset();
    localMonitor.reset();
}

void Session::start() {
    // Ended before it started (its thread's sweep, a bound): the connection is never started,
    // and its socket closes with the last reference to the session.
    if (ended) return;
    started = true;
    // The session owns the connection and the connection keeps these handlers. A shared pointer
    // captured in them would make a cycle that keeps both alive.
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
            // Only protocol errors are worth a line in the log: "protocol: bad length" gives "bad
            // length" once the ten characters of the prefix are cut off. Any other reason, such as
            // the client going away, leaves the text empty and end() writes nothing.
            std::string log = why.rfind("protocol: ", 0) == 0 ? why.substr(10) : "";
            using Limit = wire::FrameAssembler::Limit;
            const Limit limit = s->connection->overLimit();
            if (limit != Limit::none) {
                // Counted here because this path calls end() directly and not endForBound(), which
                // would count it.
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
    // Set before anything is torn down, so that a call coming back into the session from the steps
    // below returns at once and the server's counters go down once for each entry.
    ended = true;
    if (!log.empty()) say("closing connection from " + connection->peer() + ": " + log);
    connection->close();
    blockedMonitors.clear();
    // Operations go before the channels they were created on, the same order as in
    // destroyChannel().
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
    // The server drops its reference here, which may be the last one outside the running call.
    // Code that goes on using the session after end() must hold its own reference, as the handlers
    // do with the pointer they locked.
    server.removeSession(shared_from_this());
}

void Session::endForBound(const std::string& why) {
    // Checked here as well as in end(), so that a session already ended is not counted as another
    // bound closure.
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
    if (!started) return;
    using Seconds = std::chrono::duration<double>;
    Connection::Clock::time_point since;
    // receivingFrame() fills in `since` only for a frame under way, so the time is read after it
    // has said yes.
    if (connection->receivingFrame(since) && Seconds(now - since).count() > config.frameTimeout)
        return endForBound("a frame took more than " + secondsText(config.frameTimeout) +
                           " to arrive (frameTimeout)");
    // False means the session has just ended, and the idle check must not run on it.
    if (!checkLiveness(now)) return;
    // The idle clock restarts at the sweep that notices a new request, not at the request's
    // arrival, so a session may live up to one sweep longer than idleTimeout. Destroying the last
    // channel is itself a request, so the full idle time starts anew after it.
    if (requestsReceived != requestsSeen) {
        requestsSeen = requestsReceived;
        lastRequest = now;
    }
    if (channels.empty() && Seconds(now - lastRequest).count() > config.idleTimeout)
        endForBound("no channel and nothing received for " + secondsText(config.idleTimeout) +
                    " (idleTimeout)");
}

bool Session::checkLiveness(Connection::Clock::time_point now) {
    using Duration = Connection::Clock::duration;
    auto duration = [](double s) {
        return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
    };
    if (!connection->heardWithin(now, duration(config.heartbeatTimeout))) {
        end("nothing heard for " + secondsText(config.heartbeatTimeout) + " (heartbeatTimeout)");
        return false;
    }
    connection->heartbeatIfQuiet(now, duration(config.heartbeatInterval));
    return true;
}

// Any call may end the session, which destroys its operations and empties its tables. Callers that
// go on afterwards must check `ended` first and must not rely on iterators they took before.
void Session::reply(wire::OutFrame&& frame) {
    if (ended) return;
    const std::size_t size = frame.totalSize();
    const std::size_t queued = connection->queuedBytes();
    // An empty queue takes a frame of any size, so one large answer can still be sent. With a
    // limit of 100 bytes, a 150-byte frame goes into an empty queue, but 50 bytes on top of 60
    // queued would make 110 and end the session.
    if (queued > 0 && queued + size > config.maxSendQueueBytes)
        return endForBound("answers waiting for it would pass " +
                           std::to_string(config.maxSendQueueBytes) +
                           " bytes (maxSendQueueBytes): the client is not reading");
    // This limit is shared by all of the server's sessions, and the one closed for it need not be
    // this one. If it is another, this frame is still sent; if it is this one, there is no
    // connection left to send it on.
    if (server.queued->inUse() + size > config.maxQueuedBytes &&
        server.closeLargestQueue(size) == this)
        return;
    connection->send(std::move(frame));
}

template <typename M>
M Session::decode(wire::Reader& r) const {
    try {
        return wire::decode<M>(r, config.maxRequestFields);
    } catch (const wire::FieldLimitError&) {
        // The same exception type is thrown again with clearer words, so the catch clauses in
        // handle() sort it as they would the first one.
        throw wire::FieldLimitError("request has more than " +
                                    std::to_string(config.maxRequestFields) +
                                    " fields (maxRequestFields)");
    }
}

void Session::handle(wire::Frame& frame) {
    if (ended) return;
    wire::Reader r = frame.reader();
    try {
        if (frame.command == wire::cmdHeartbeat) {
            // Decoded even though the result is dropped, so a malformed heartbeat ends the session
            // like any other malformed frame. It returns before the request count, so heartbeats
            // alone do not hold off idleTimeout.
            wire::decode<wire::Heartbeat>(r);  // hearing it was its purpose
            return;
        }
        ++requestsReceived;
        switch (frame.command) {
            case wire::cmdCreateChannel:
                on(decode<wire::CreateChannel>(r));
                break;
            case wire::cmdDestroyChannel:
                on(decode<wire::DestroyChannel>(r));
                break;
            case wire::cmdCreateGet:
                on(decode<wire::CreateGet>(r));
                break;
            case wire::cmdCreatePut:
                on(decode<wire::CreatePut>(r));
                break;
            case wire::cmdCreateMonitor:
                on(decode<wire::CreateMonitor>(r));
                break;
            case wire::cmdDestroyOp:
                on(decode<wire::DestroyOp>(r));
                break;
            case wire::cmdGet:
                on(decode<wire::Get>(r));
                break;
            case wire::cmdPut:
                // Only the head can be decoded here: the layout of the data that follows depends
                // on the structure of the put operation, which the handler has to look up first.
                on(wire::decodeHead<wire::Put>(r), r);
                break;
            case wire::cmdPutGet:
                on(decode<wire::PutGet>(r));
                break;
            case wire::cmdMonitorStart:
                on(decode<wire::MonitorStart>(r));
                break;
            case wire::cmdMonitorStop:
                on(decode<wire::MonitorStop>(r));
                break;
            case wire::cmdMonitorGrant:
                on(decode<wire::MonitorGrant>(r));
                break;
            default:
                throw wire::DecodeError("command " + std::to_string(frame.command) +
                                        " is not a request");
        }
    } catch (const wire::LimitError& e) {
        // This clause must stay ahead of the general one, as the first that matches is taken. A
        // refused limit is counted as a bound closure, a malformed frame is not.
        endForBound(std::string("frame (command ") + std::to_string(frame.command) +
                    ") refused: " + e.what());
    } catch (const std::exception& e) {
        end(std::string("malformed frame (command ") + std::to_string(frame.command) +
            "): " + e.what());
    }
}

void Session::on(const wire::CreateChannel& m) {
    // Reusing an id breaks the protocol and ends the session through handle(). A full table or an
    // unknown name is an ordinary refusal: the client gets an error status and the connection goes
    // on.
    if (channels.count(m.channelId)) throw wire::DecodeError("channel id in use");
    const std::string& name = m.name;
    wire::ChannelResult result{m.channelId, Status()};
    ChannelProviderPtr local = getChannelProviderRegistry()->getProvider("local");
    if (channels.size() >= config.maxChannelsPerConnection) {
        const std::string limit = std::to_string(config.maxChannelsPerConnection);
        sayOnce(saidChannels, "refusing channels beyond " + limit + " (maxChannelsPerConnection)");
        result.status = Status::error("channel " + name + " refused: the connection holds " +
                                      limit + " channels, the server's limit");
    } else if (!sorvend::getRecordDatabase()->findRecord(name) || !local) {
        result.status = Status::error("channel " + name + " not found");
    } else {
        auto requester =
            std::make_shared<ServerChannelRequester>(io, weak_from_this(), m.channelId);
        ChannelPtr channel = local->createChannel(name, requester);
        if (channel->isConnected()) {
            // The entry is made only for a connected channel, so a refused one takes no place
            // under the limit. Should destroying the unconnected channel report a disconnect,
            // channelLost() finds no entry and stays silent.
            channels[m.channelId].channel = channel;
            server.nChannels++;
        } else {
            channel->destroy();
            result.status = Status::error("channel " + name + " not found");
        }
    }
    reply(wire::encode(result));
}

void Session::on(const wire::DestroyChannel& m) { destroyChannel(m.channelId); }

void Session::on(const wire::Get& m) {
    // A request for an unknown operation is ignored rather than treated as an error, since the
    // operation may have failed to connect, and been removed, while the request was on its way.
    if (RemoteOpPtr op = findOp(m.opId, RemoteOp::get)) {
        op->seq = m.seq;
        op->localGet->get();
    }
}

void Session::on(const wire::Put& m, wire::Reader& data) {
    RemoteOpPtr op = findOp(m.opId, RemoteOp::put);
    if (!op) return;
    // opConnect() sets putStructure just before it queues the successful answer, so a client that
    // waits for that answer cannot get here without one.
    if (!op->putStructure) throw wire::DecodeError("put before its connection");
    BitSetPtr bits = wire::Put::readData(data, *op->putStructure);
    op->seq = m.seq;
    op->localPut->put(op->putStructure, bits);
}

void Session::on(const wire::PutGet& m) {
    if (RemoteOpPtr op = findOp(m.opId, RemoteOp::put)) {
        op->seq = m.seq;
        op->localPut->get();
    }
}

void Session::on(const wire::MonitorStart& m) {
    if (RemoteOpPtr op = findOp(m.opId, RemoteOp::monitor)) {
        if (m.count > config.maxMonitorCredit)
            sayOnce(saidCredit,
                    "monitor window of " + std::to_string(m.count) + " updates capped at " +
                        std::to_string(config.maxMonitorCredit) + " (maxMonitorCredit)");
        // The reply below tells the client the window really in force. If it asks for 500 updates
        // and the cap is 100, both sides then count with 100.
        op->windowCount = std::min(m.count, config.maxMonitorCredit);
        op->windowBytes = m.bytes;
        reply(wire::encode(wire::MonitorWindow{m.opId, op->windowCount, op->windowBytes}));
        // The reply may have ended the session, which resets localMonitor; calling start() after
        // that would go through a null pointer.
        if (ended) return;
        op->started = true;
        op->localMonitor->start();
        // Called directly, not left to an event: an earlier pump may have left pumpPosted set, and
        // then events post nothing until a pump clears it.
        pump(m.opId);
    }
}

void Session::on(const wire::MonitorStop& m) {
    if (RemoteOpPtr op = findOp(m.opId, RemoteOp::monitor)) {
        op->started = false;
        op->localMonitor->stop();
    }
}

void Session::on(const wire::MonitorGrant& m) {
    if (RemoteOpPtr op = findOp(m.opId, RemoteOp::monitor)) {
        // What is not in flight cannot come back: a larger count hands back all there is.
        for (std::uint32_t n = m.count; n > 0 && !op->inFlight.empty(); --n) {
            op->inFlightBytes -= op->inFlight.front();
            op->inFlight.pop_front();
        }
        pump(m.opId);
    }
}

void Session::destroyChannel(std::uint32_t channelId) {
    auto it = channels.find(channelId);
    if (it == channels.end()) return;
    // The set is moved out first because destroyOp() erases each id from the channel's own set,
    // which would upset a loop over it. The iterator stays valid, as destroyOp() removes nothing
    // from `channels`.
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
    if (PVFieldPtr option =
            request ? request->getSubField("record._options.queueSize") : PVFieldPtr()) {
        auto text = std::dynamic_pointer_cast<PVString>(option);
        if (!text) {
            why = "queueSize must be given as text";
            return PVStructurePtr();
        }
        // A number with blanks around it is read as the local monitor reads it; anything else
        // goes on as it is, for the local monitor to refuse in its own words.
        const std::string& value = text->get();
        // strtoll() sets errno on overflow but does not clear it on success, so an old ERANGE
        // would make a good number look bad.
        errno = 0;
        char* end = nullptr;
        const long long n = std::strtoll(value.c_str(), &end, 10);
        const bool number =
            end != value.c_str() && errno != ERANGE && end[std::strspn(end, " \t")] == '\0';
        // With a cap of 4, "3" is passed on as it is, while "4" and "9" both become "4" and only
        // the 9 is logged. With a cap of 1, "2" quietly becomes "1" and logging begins at 3.
        if (!number || n < static_cast<long long>(config.maxMonitorQueue)) {
            size = value;
        } else if (n > std::max<long long>(config.maxMonitorQueue, 2)) {
            // Said only past the ordinary default, which every plain monitor asks for.
            sayOnce(saidQueue, "monitor queue size " + std::to_string(n) + " capped at " +
                                   std::to_string(config.maxMonitorQueue) + " (maxMonitorQueue)");
        }
    }
    FieldBuilder builder;
    builder.addNestedStructure("record")
        .addNestedStructure("_options")
        .add("queueSize", pvString)
        .endNested()
        .endNested();
    PVStructurePtr field = request ? request->getSubField<PVStructure>("field") : PVStructurePtr();
    // Without a field selection the new request has no "field" member at all, leaving the choice
    // to the local monitor.
    if (field) builder.add("field", field->getStructure());
    PVStructurePtr out = getLumetCreate()->createPVStructure(builder.createStructure());
    out->getSubField<PVString>("record._options.queueSize")->put(size);
    // The types match by construction, since the builder was given this very field's structure.
    if (field) out->getSubField<PVStructure>("field")->copyUnchecked(*field);
    return out;
}

void Session::createOp(RemoteOp::Kind kind, std::uint32_t channelId, std::uint32_t opId,
                       PVStructurePtr request) {
    if (ops.count(opId)) throw wire::DecodeError("operation id in use");
    auto it = channels.find(channelId);
    if (it == channels.end()) {
        // The refusals below answer through opConnect() before anything is entered in `ops`, so
        // there is nothing to undo and the client may use the id again.
        opConnect(opId,
                  Status::error("no channel " + std::to_string(channelId) + " on this connection"),
                  StructureConstPtr());
        return;
    }
    if (ops.size() >= config.maxOperationsPerConnection) {
        const std::string limit = std::to_string(config.maxOperationsPerConnection);
        sayOnce(saidOps, "refusing operations beyond " + limit + " (maxOperationsPerConnection)");
        opConnect(opId,
                  Status::error("operation refused: the connection holds " + limit +
                                " operations, the server's limit"),
                  StructureConstPtr());
        return;
    }
    // Checking at creation is enough: on(Put) and on(PutGet) act only on an existing put
    // operation, and none can exist when puts are refused.
    if (kind == RemoteOp::put && !server.allowPuts) {
        opConnect(opId,
                  Status::error("puts are refused by the server at " + server.bindText +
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
    // Entered in both tables, so that destroying either the operation or its channel finds it, and
    // entered before the local operation is created, whose posted callbacks look it up by id.
    ops[opId] = op;
    it->second.ops.insert(opId);
    server.nOperations++;
    const ChannelPtr& channel = it->second.channel;
    switch (kind) {
        case RemoteOp::get:
            op->localGet = channel->createChannelGet(
                std::make_shared<ServerGetRequester>(io, weak_from_this(), opId), request);
            break;
        case RemoteOp::put:
            op->localPut = channel->createChannelPut(
                std::make_shared<ServerPutRequester>(io, weak_from_this(), opId), request);
            break;
        case RemoteOp::monitor:
            op->localMonitor =
                channel->createMonitor(std::make_shared<ServerMonitorRequester>(
                                           io, weak_from_this(), opId, op->pumpPosted),
                                       request);
            break;
    }
}

RemoteOpPtr Session::findOp(std::uint32_t opId, RemoteOp::Kind kind) {
    auto it = ops.find(opId);
    // An id of another kind is treated like an unknown one. Callers can then use the local pointer
    // that belongs to the kind without checking it.
    if (it == ops.end() || it->second->kind != kind) return RemoteOpPtr();
    if (!it->second->localGet && !it->second->localPut && !it->second->localMonitor)
        return RemoteOpPtr();
    return it->second;
}

void Session::destroyOp(std::uint32_t opId) {
    auto it = ops.find(opId);
    if (it == ops.end()) return;
    // Holds the operation after it leaves the table. It is taken out of every table before it is
    // destroyed, so nothing called meanwhile can find it half torn down.
    RemoteOpPtr op = it->second;
    ops.erase(it);
    auto channel = channels.find(op->channelId);
    if (channel != channels.end()) channel->second.ops.erase(opId);
    blockedMonitors.erase(opId);
    op->destroy();
    server.nOperations--;
}

void Session::opConnect(std::uint32_t opId, const Status& status,
                        const StructureConstPtr& structure) {
    if (ended) return;
    wire::OpConnect connect{opId, status, structure};
    auto it = ops.find(opId);
    if (status.isOK() && structure) {
        // Puts are decoded into this structure, so it is built once here, from the type the local
        // operation reported.
        if (it != ops.end() && it->second->kind == RemoteOp::put)
            it->second->putStructure = getLumetCreate()->createPVStructure(structure);
    } else {
        // An OK status without a structure becomes an error, so the client never sees a success it
        // cannot use. The failed operation is removed, which frees its id and its place under the
        // limit; a refusal from createOp() has no entry to remove.
        connect.status = status.isOK() ? Status::error("no structure") : status;
        connect.structure.reset();
        if (it != ops.end()) destroyOp(opId);
    }
    reply(wire::encode(connect));
}

template <typename Done>
void Session::dataDone(std::uint32_t opId, const Status& status, const PVStructurePtr& pv,
                       const BitSetPtr& bits) {
    // The operation may have been destroyed while its completion waited in the thread's queue; its
    // answer is then dropped.
    auto it = ops.find(opId);
    if (ended || it == ops.end()) return;
    Done done{opId, it->second->seq, status};
    if (!(status.isOK() && pv && bits))
        done.status = status.isOK() ? Status::error("no data") : status;
    reply(wire::encode(done, pv.get(), bits.get()));
}

void Session::putDone(std::uint32_t opId, const Status& status) {
    auto it = ops.find(opId);
    if (ended || it == ops.end()) return;
    reply(wire::encode(wire::PutDone{opId, it->second->seq, status}));
}

void Session::channelLost(std::uint32_t channelId) {
    // The client is only told. The channel and its operations stay, and count towards the limits,
    // until the client destroys the channel or the session ends.
    if (ended || !channels.count(channelId)) return;
    reply(wire::encode(wire::ChannelLost{channelId}));
}

void Session::unlisten(std::uint32_t opId) {
    if (ended || !ops.count(opId)) return;
    reply(wire::encode(wire::MonitorUnlisten{opId}));
}

void Session::drained() {
    if (ended) return;
    // The waiting ids are taken out first because pump() puts an id back when the send queue fills
    // again. If one pump ends the session, those after it return at once.
    const std::set<std::uint32_t> waiting = std::move(blockedMonitors);
    blockedMonitors.clear();
    for (std::uint32_t opId : waiting) pump(opId);
}

// Sends what the local queue holds for one monitor, as far as the window and the send queue allow.
// Events, a start, a grant, the drain handler and its own posted continuation all lead here. It
// leaves pumpPosted false when it stops for lack of updates, so that the next event wakes it, and
// true when something other than an event will call it again.
void Session::pump(std::uint32_t opId) {
    auto it = ops.find(opId);
    if (ended || it == ops.end() || !it->second->localMonitor) return;
    const RemoteOpPtr keep = it->second;  // a reply that ends the session drops the table's
    RemoteOp& op = *keep;
    if (!op.started || !op.windowOpen()) {
        // Nothing can be sent: updates wait in the local queue, and the next monitorStart or
        // monitorGrant pumps. Until then the writer's events post nothing, so a client with a
        // full window costs the writer and this thread no wake-ups.
        op.pumpPosted->store(true);
        return;
    }
    // Cleared before polling: an update queued from now on posts a new pump.
    op.pumpPosted->store(false);
    // The updates ready now go out together, one gather write for each batch of them (small
    // updates share one buffer); a batch is handed over once it holds this much, and the
    // next one is left to a later turn of this thread.
    constexpr std::size_t batchBytes = std::size_t{64} * 1024;
    wire::OutFrame batch;
    std::size_t batched = 0;
    bool blocked = false;
    while (op.started && op.windowOpen()) {
        // Looked at before each update. The batch being built is not in the send queue yet, so its
        // bytes do not count here until reply() hands it over.
        if (!connection->queuedBelow(config.monitorSendQueueBytes)) {
            // The client is behind: updates merge in the local queue until the send queue
            // drains, and the drain pumps again. No events are posted meanwhile.
            blocked = true;
            break;
        }
        MonitorElementPtr e = op.localMonitor->poll();
        if (!e) break;
        // Array buffers are held by the frame, not the element.
        wire::OutFrame update = wire::encode(wire::MonitorUpdate{opId}, *e->pvStructurePtr,
                                             *e->changedBitSet, *e->overrunBitSet);
        // Released only after encoding, which reads the value and both bit sets from the element.
        op.localMonitor->release(e);
        const std::size_t size = update.totalSize();
        // Counted before the batch is sent, so the loop's window check sees it. The window is
        // tested before an update's size is known, so the last one may pass it: with 1000 bytes
        // allowed and 900 in flight, an update of 400 still goes and the window closes at 1300.
        op.inFlight.push_back(size);
        op.inFlightBytes += size;
        batch.append(std::move(update));
        batched += size;
        // With updates of 30000 bytes, the third brings the batch to 90000, past 65536, and it is
        // handed over. If the window closed with it, the loop ends with nothing batched and the
        // last line of this function silences the writer.
        if (batched >= batchBytes) {
            reply(std::move(batch));
            if (ended) return;  // the monitor went with the session
            batch = wire::OutFrame();
            batched = 0;
            if (op.started && op.windowOpen()) {
                // One batch a turn: what else waits for this thread (the requests of this
                // client's other operations, other connections) goes in between. Events post
                // nothing meanwhile; the next turn clears the flag again.
                op.pumpPosted->store(true);
                asio::post(*io, [weak = weak_from_this(), opId] {
                    if (SessionPtr s = weak.lock()) s->pump(opId);
                });
                return;
            }
        }
    }
    // A part batch goes out even when the send queue is too full for more, as its updates have
    // already left the local queue and are counted as in flight.
    if (batched > 0) {
        reply(std::move(batch));
        if (ended) return;
    }
    if (blocked) {
        op.pumpPosted->store(true);
        // drained() pumps the ids in this set. Destroying the operation takes its id out again.
        blockedMonitors.insert(opId);
        return;
    }
    // The window is full: as above. An event posted between the last poll and here only costs
    // a pump that finds the window full.
    if (!op.windowOpen()) op.pumpPosted->store(true);
}

}  // namespace quarn::tessil::serving
