// ChannelServer: serves this process's RecordDatabase to "tcp" clients in other processes.
//
// A server listens on one address and port and answers every remote channel, get, put and
// monitor with an operation of the "local" provider, so remote and in-process clients see the
// same semantics. It runs I/O threads of its own (ChannelServerConfig::ioThreads) and places
// each connection on one of them, so that many clients are served side by side; requesters of
// the "local" operations it creates are its own objects. The wire format is described in
// docs/wire-format.md.
//
// Ownership: create() returns the only strong reference the caller needs; the server keeps
// running until destroy() (or the last reference goes, which destroys it). Thread-safe: every
// member may be called from any thread, except that destroy() must not be called from a
// requester callback that the server itself is running (it joins the server's threads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quarn/lumet/status.h"

namespace quarn::tessil {

struct ChannelServerConfig {
    // Address or host name to listen on; "0.0.0.0" for every interface.
    std::string bindAddress = "127.0.0.1";
    // Port to listen on; 0 picks a free port (read it back with ChannelServer::getPort).
    unsigned short port = 7311;
    // Whether remote puts are served. Default: allowed when bound to a loopback address,
    // refused otherwise (the put's connection then fails with an error status saying so).
    enum class Puts { Default, Allow, Refuse };
    Puts puts = Puts::Default;
    // I/O threads serving the connections, from 1 to maxIoThreads (values outside are taken as
    // the nearer end). A connection stays on the thread it was placed on when accepted, the one
    // serving the fewest then; so one connection is served by one thread at a time, and more
    // threads help when there are several clients.
    static constexpr std::size_t maxIoThreads = 64;
    std::size_t ioThreads = 4;

    // Bounds on what one client, and all clients together, can make the server hold. Nothing
    // a client says (a length, a count, a credit) is trusted beyond them. Each bound that bites
    // writes one line on standard error that names it.

    // Payload bytes of a put frame (the only client command that carries data); a header
    // claiming more closes the connection.
    std::size_t maxFrameSize = std::size_t(256) << 20;
    // Payload bytes of every other client command (names and request structures).
    std::size_t maxRequestFrameSize = std::size_t(64) << 10;
    // Fields of one request structure, counted at every level.
    std::size_t maxRequestFields = 256;
    // Memory held for frames still arriving, all connections together; a connection whose
    // frame would take more is closed.
    std::size_t maxArrivingBytes = std::size_t(1) << 30;
    // Seconds a frame may take from its first byte to its last; a connection whose frame is
    // slower is closed.
    double frameTimeout = 30.0;
    // Seconds a connection that holds no channel may go without a request (heartbeats do not
    // count) before it is closed.
    double idleTimeout = 60.0;
    // Liveness: seconds without anything to send to a client after which a heartbeat goes to
    // it, and seconds with nothing heard from a client (not even its heartbeats) after which
    // its connection is closed with everything it held. Keep the time-out a few times the
    // clients' own heartbeat interval.
    double heartbeatInterval = 1.0;
    double heartbeatTimeout = 4.0;
    // Bytes of answers queued for one connection and not yet taken by the client. Past it the
    // connection is closed (a frame alone in the queue may be larger).
    std::size_t maxSendQueueBytes = std::size_t(256) << 20;
    // Bytes of answers queued for all connections together. An answer that would pass it
    // closes the connection that holds the most of them: at once when that one is served by
    // the same I/O thread, else as soon as its own thread gets to it.
    std::size_t maxQueuedBytes = std::size_t(4) << 30;
    // Monitor updates are queued for a connection only while less than this is queued; until
    // the client reads, further updates merge in the server's monitor queue (overrun bits).
    std::size_t monitorSendQueueBytes = std::size_t(16) << 20;
    // Updates in flight per monitor, whatever credit the client claims.
    std::uint32_t maxMonitorCredit = 1024;
    // Elements of the server's own queue per monitor (at least 1), whatever queue size the
    // client asks; the client's queue keeps the size it asked for. With 1, a monitor whose
    // client takes nothing holds only the record's latest array, which all such share.
    std::uint32_t maxMonitorQueue = 1;
    // Channels and operations (gets, puts, monitors) one connection may hold; more are
    // refused with an error status.
    std::size_t maxChannelsPerConnection = 10000;
    std::size_t maxOperationsPerConnection = 10000;
    // Open connections; more are accepted and closed at once.
    std::size_t maxConnections = 1000;
};

// Sets the bound called `name` (a member name above, such as "maxSendQueueBytes") from the
// text `value`: a whole number, byte counts also with a K, M or G suffix (powers of 1024),
// time-outs in seconds. Throws std::invalid_argument saying what is wrong.
void setServerLimit(ChannelServerConfig& config, const std::string& name, const std::string& value);
// The names setServerLimit() knows, each with its value in `config`, in declaration order.
std::vector<std::pair<std::string, std::string>> serverLimits(const ChannelServerConfig& config);

class ChannelServer;
using ChannelServerPtr = std::shared_ptr<ChannelServer>;

class ChannelServer {
public:
    // Binds, listens and starts serving. On failure (address in use, bad address) returns an
    // empty pointer and, when `error` is given, sets it to an error status saying why.
    static ChannelServerPtr create(const ChannelServerConfig& config = ChannelServerConfig(),
                                   lumet::Status* error = nullptr);

    ~ChannelServer();
    ChannelServer(const ChannelServer&) = delete;
    ChannelServer& operator=(const ChannelServer&) = delete;

    // The port actually listened on (the chosen one when the configuration asked for 0).
    unsigned short getPort() const;
    std::string getBindAddress() const;
    // True when this server serves remote puts.
    bool putsAllowed() const;

    // Stops listening, closes every connection, destroys every "local" operation and channel
    // the server made, and joins the server's thread. Idempotent.
    void destroy();

    // What the server holds now, to watch its load and its bounds from outside.
    std::size_t numberConnections() const;  // open client connections
    std::size_t numberChannels() const;     // remote channels, all connections
    std::size_t numberOperations() const;   // remote gets, puts and monitors, all connections
    // Bytes held for frames still arriving, and bytes of answers queued and not yet written,
    // all connections; each now and at its highest since the server started.
    std::size_t arrivingBytes() const;
    std::size_t peakArrivingBytes() const;
    std::size_t queuedBytes() const;
    std::size_t peakQueuedBytes() const;
    // Connections closed or refused because a bound bit, since the server started.
    std::size_t numberBoundClosures() const;
    // The I/O threads serving, and the open connections each serves now (in thread order).
    std::size_t numberIoThreads() const;
    std::vector<std::size_t> connectionsPerIoThread() const;

    struct Impl;

private:
    explicit ChannelServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl;
};

}  // namespace quarn::tessil
