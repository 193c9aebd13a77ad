// ChannelServer: serves this process's RecordDatabase to "tcp" clients in other processes.
//
// A server listens on one address and port and answers every remote channel, get, put and
// monitor with an operation of the "local" provider, so remote and in-process clients see the
// same semantics. It runs its own I/O thread; requesters of the "local" operations it creates
// are its own objects. The wire format is described in docs/wire-format.md.
//
// Ownership: create() returns the only strong reference the caller needs; the server keeps
// running until destroy() (or the last reference goes, which destroys it). Thread-safe: every
// member may be called from any thread, except that destroy() must not be called from a
// requester callback that the server itself is running (it joins the server's thread).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "quarn/lumet/status.h"

namespace quarn::tessil {

struct ChannelServerConfig {
    // Address to listen on; "0.0.0.0" for every interface.
    std::string bindAddress = "127.0.0.1";
    // Port to listen on; 0 picks a free port (read it back with ChannelServer::getPort).
    unsigned short port = 7311;
    // Frames whose header claims more payload bytes than this close the connection.
    std::size_t maxFrameSize = std::size_t(256) << 20;
    // Whether remote puts are served. Default: allowed when bound to a loopback address,
    // refused otherwise (the put's connection then fails with an error status saying so).
    enum class Puts { Default, Allow, Refuse };
    Puts puts = Puts::Default;
};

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

    // What the server holds now; for tests and monitoring.
    std::size_t numberConnections() const;  // open client connections
    std::size_t numberChannels() const;     // remote channels, all connections
    std::size_t numberOperations() const;   // remote gets, puts and monitors, all connections

    struct Impl;

private:
    explicit ChannelServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl;
};

}  // namespace quarn::tessil
