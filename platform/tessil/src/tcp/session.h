// One client connection of the channel server: its remote channels and operations, each served
// by a channel or an operation of the "local" provider. Private to the server.
//
// Threads: everything runs on the one server I/O thread the session was placed on (`io`). The
// "local" operations' callbacks reach the session through requesters that post to that thread
// (monitorEvent and unlisten arrive on writer threads with a record locked, so they only post).
//
// Each client command has a handler that receives its decoded message; every answer is
// encoded from its message type (wire.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "channelServerImpl.h"
#include "quarn/tessil/channel.h"

namespace quarn::tessil::serving {

// A remote get, put or monitor and the "local" operation that serves it.
struct RemoteOp {
    enum Kind { get, put, monitor } kind;
    std::uint32_t opId = 0;
    std::uint32_t channelId = 0;
    ChannelGetPtr localGet;
    ChannelPutPtr localPut;
    MonitorPtr localMonitor;
    lumet::PVStructurePtr putStructure;  // decode target of puts
    std::uint32_t seq = 0;
    // Monitor flow control: the client's window (count capped at maxMonitorCredit) and the
    // updates in flight, sent and not yet granted back, by their frame sizes, oldest first.
    // In flight stays counted across a stop and a start, as the client counts it.
    std::uint32_t windowCount = 0;
    std::uint64_t windowBytes = 0;
    std::deque<std::uint64_t> inFlight;
    std::uint64_t inFlightBytes = 0;
    bool windowOpen() const { return inFlight.size() < windowCount && inFlightBytes < windowBytes; }
    bool started = false;
    std::shared_ptr<std::atomic<bool>> pumpPosted = std::make_shared<std::atomic<bool>>(false);
    void destroy();
};
using RemoteOpPtr = std::shared_ptr<RemoteOp>;

class Session : public std::enable_shared_from_this<Session> {
public:
    // `io` is the io_context of the server's I/O thread that serves `connection`.
    Session(ChannelServer::Impl& server, IoPtr io, ConnectionPtr connection)
        : server(server),
          config(server.config),
          io(std::move(io)),
          connection(std::move(connection)) {}
    void start();
    void handle(wire::Frame& frame);
    // Frees everything the client had; `log` non-empty writes one line on standard error.
    void end(const std::string& log);
    // Ends the session because a bound bit; `why` names it.
    void endForBound(const std::string& why);
    // Closes the session when a frame is overdue, it has been idle with no channel too long, or
    // nothing has been heard from the client for heartbeatTimeout; else sends a heartbeat when
    // the connection has been quiet for heartbeatInterval. Called every so often by the server.
    void checkTimes(Connection::Clock::time_point now);

    // What the "local" operations report, on the I/O thread.
    void pump(std::uint32_t opId);
    void opConnect(std::uint32_t opId, const lumet::Status& status,
                   const lumet::StructureConstPtr& structure);
    // The answer of a get (GetDone) or of a put's get (PutGetDone).
    template <typename Done>
    void dataDone(std::uint32_t opId, const lumet::Status& status, const lumet::PVStructurePtr& pv,
                  const lumet::BitSetPtr& bits);
    void putDone(std::uint32_t opId, const lumet::Status& status);
    void channelLost(std::uint32_t channelId);
    void unlisten(std::uint32_t opId);

    ChannelServer::Impl& server;
    const ChannelServerConfig& config;
    // The thread this session lives on; the "local" operations' callbacks are posted to it.
    const IoPtr io;
    ConnectionPtr connection;

private:
    // A remote channel and the ids of the operations on it.
    struct ChannelEntry {
        ChannelPtr channel;
        std::set<std::uint32_t> ops;
    };

    // Decodes a client's message; a request over the server's field limit is refused in the
    // limit's words.
    template <typename M>
    M decode(wire::Reader& r) const;
    // One handler per client command.
    void on(const wire::CreateChannel& m);
    void on(const wire::DestroyChannel& m);
    void on(const wire::CreateGet& m) { createOp(RemoteOp::get, m.channelId, m.opId, m.request); }
    void on(const wire::CreatePut& m) { createOp(RemoteOp::put, m.channelId, m.opId, m.request); }
    void on(const wire::CreateMonitor& m) {
        createOp(RemoteOp::monitor, m.channelId, m.opId, m.request);
    }
    void on(const wire::DestroyOp& m) { destroyOp(m.opId); }
    void on(const wire::Get& m);
    // `data` is the reader left at the put's data.
    void on(const wire::Put& m, wire::Reader& data);
    void on(const wire::PutGet& m);
    void on(const wire::MonitorStart& m);
    void on(const wire::MonitorStop& m);
    void on(const wire::MonitorGrant& m);

    void destroyChannel(std::uint32_t channelId);
    void createOp(RemoteOp::Kind kind, std::uint32_t channelId, std::uint32_t opId,
                  lumet::PVStructurePtr request);
    void destroyOp(std::uint32_t opId);
    RemoteOpPtr findOp(std::uint32_t opId, RemoteOp::Kind kind);
    // Queues an answer, or ends the session when the client leaves too much unread.
    void reply(wire::OutFrame&& frame);
    // Writes a line about this connection once for each `said` flag.
    void sayOnce(bool& said, const std::string& text);
    // The request the server's own monitor is made with: the client's field selection and its
    // queue size capped at maxMonitorQueue. Empty (with `why`) when the size is not text.
    lumet::PVStructurePtr monitorRequest(const lumet::PVStructurePtr& request, std::string& why);
    void drained();
    // The liveness part of checkTimes(); false when it ended the session.
    bool checkLiveness(Connection::Clock::time_point now);

    std::map<std::uint32_t, ChannelEntry> channels;
    std::map<std::uint32_t, RemoteOpPtr> ops;
    // Started monitors that stopped sending because the send queue is full: the drain handler
    // pumps them again.
    std::set<std::uint32_t> blockedMonitors;
    bool ended = false;
    // Set by start(). A session is placed in its thread's table before its start() runs there,
    // so the thread's sweep can meet it first: there is nothing to time until it has started
    // (its connection has heard nothing yet, and closing a connection not started does not
    // close its socket).
    bool started = false;
    // Frames other than heartbeats received, and checkTimes()'s view of them: their number when
    // it last looked and when that number last changed (for idleTimeout).
    std::uint64_t requestsReceived = 0, requestsSeen = 0;
    Connection::Clock::time_point lastRequest = Connection::Clock::now();
    bool saidChannels = false, saidOps = false, saidCredit = false, saidQueue = false;
};

}  // namespace quarn::tessil::serving
