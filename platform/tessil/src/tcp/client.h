// What the parts of the "tcp" client share: the client context, the server link, the channel
// and the operation base, declared here and defined in serverLink.cpp, tcpChannel.cpp and
// tcpOperation.cpp; gets, puts and monitors (tcpGet.cpp, tcpPut.cpp, tcpMonitor.cpp) build on
// them, and tcpProvider.cpp makes channels.
//
// Threads: one I/O thread per process runs every connection, timer and the state of every
// channel and operation (their members marked "I/O thread"); user calls post work to it.
// Requesters are called from that thread (and a monitor's monitorEvent also from the thread
// whose release lets a waiting update into its queue), never with a lock of ours held. The few
// members that user threads touch directly are atomic, guarded by the object's `mutex`, or its
// requester slot (which is thread-safe).
//
// Connections: one per server address, shared by every channel of the process. A lost
// connection turns its channels DISCONNECTED, fails the gets and puts in flight, and is
// re-made with back-off while channels remain; then channels, operations and started monitors
// are set up again under the same ids. A connection that has had nothing to send for a while
// sends a heartbeat; one on which nothing has been heard for the heartbeat time-out counts as
// lost (a server gone silent, or a way to it broken), so that it is made again at once rather
// than when TCP's retransmissions next get through.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../requesterSlot.h"
#include "clientConfig.h"
#include "connection.h"
#include "quarn/tessil/channel.h"
#include "quarn/tessil/tcp.h"
#include "wire.h"

namespace quarn::tessil::tcpclient {

// Objects alive and routing-table entries, for getTcpClientCounts().
inline std::atomic<std::size_t> liveChannels{0}, liveOps{0}, boundChannelCount{0}, boundOpCount{0};

using Clock = std::chrono::steady_clock;
inline std::chrono::steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

class ServerLink;
class TcpChannel;
class TcpOp;
using LinkPtr = std::shared_ptr<ServerLink>;
using TcpChannelPtr = std::shared_ptr<TcpChannel>;
using TcpOpPtr = std::shared_ptr<TcpOp>;

// The process's I/O thread and its connections. Lives as long as the provider (for ever).
struct ClientContext {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
    std::map<std::string, LinkPtr> links;  // I/O thread
    std::atomic<std::uint32_t> nextId{1};
    LinkPtr link(const Address& address);
    template <typename F>
    void post(F&& f) {
        asio::post(io, std::forward<F>(f));
    }
};

// The tables that route one server's answers to the channels and operations bound to its link:
// a channel is bound while it is asked for or served there, an operation from its registration
// until its cleanup. Unbinding takes an entry out only when it is still the one given (ids are
// never reused, but an entry may have moved). Apart from the link's socket and timers, so that
// frames can be fed to it directly. I/O thread only.
class LinkRoutes {
public:
    void bindChannel(const TcpChannelPtr& channel);
    void unbindChannel(const TcpChannel& channel);
    bool hasChannel(std::uint32_t id) const { return channels.count(id) != 0; }
    void bindOp(const TcpOpPtr& op);
    void unbindOp(const TcpOp& op);
    // The bound channels (only those whose creation was delivered, when `createdOnly`): a copy,
    // so that they may bind and unbind while the caller goes through them.
    std::vector<TcpChannelPtr> channelList(bool createdOnly) const;
    // Hands one answer to the channel or operation it names; one for an id not bound here is
    // dropped. A channel's answer is decoded here; an operation's only by the operation, which
    // gets the whole payload, so one for an operation not bound here goes unread. Throws
    // (wire::DecodeError or what the reader throws) when the frame is not an answer or is
    // malformed.
    void route(const wire::Frame& frame);

private:
    std::map<std::uint32_t, TcpChannelPtr> channels;
    std::map<std::uint32_t, TcpOpPtr> ops;
};

// One connection to one server, shared by the channels on it. I/O thread only.
class ServerLink : public std::enable_shared_from_this<ServerLink> {
public:
    ServerLink(ClientContext& ctx, Address address)
        : ctx(ctx),
          address(std::move(address)),
          connectTimer(ctx.io),
          retryTimer(ctx.io),
          livenessTimer(ctx.io) {}

    // Calls `done("")` once connected, or `done(reason)` when this attempt fails.
    void whenConnected(std::function<void(const std::string&)> done);
    bool isConnected() const { return state == connected; }
    void send(wire::OutFrame&& frame) {
        if (connection && connection->isOpen()) connection->send(std::move(frame));
    }
    // The open connection, or null.
    ConnectionPtr openConnection() const {
        return connection && connection->isOpen() ? connection : nullptr;
    }

    // The routing of this server's answers (see LinkRoutes). An operation bound here leaves
    // the table of the link it was bound to before.
    void bindChannel(const TcpChannelPtr& channel) { routes.bindChannel(channel); }
    void unbindChannel(const TcpChannel& channel) { routes.unbindChannel(channel); }
    bool hasChannel(std::uint32_t id) const { return routes.hasChannel(id); }
    void bindOp(const TcpOpPtr& op);
    void unbindOp(const TcpOp& op) { routes.unbindOp(op); }

    ClientContext& ctx;
    const Address address;

private:
    LinkRoutes routes;

    void connect();
    void connectFailed(const std::string& why);
    void connectedNow();
    void handle(wire::Frame& frame);
    void lost(const std::string& why);
    void scheduleReconnect();
    // Liveness of the open connection: every tick, closes it when nothing has been heard for
    // heartbeatTimeout, else sends a heartbeat when it has been quiet for heartbeatInterval.
    void watchLiveness();
    void checkLiveness();

    enum State { idle, connecting, connected } state = idle;
    std::shared_ptr<asio::ip::tcp::socket> socket;  // while connecting
    ConnectionPtr connection;
    asio::steady_timer connectTimer, retryTimer, livenessTimer;
    double backoff = 0.05;
    std::vector<std::function<void(const std::string&)>> waiters;
    std::uint64_t attempt = 0;
    // The liveness settings of the open connection, read from the configuration as it opened.
    double heartbeatInterval = 1, heartbeatTimeout = 4;
    // When a connection that had channels was lost, until it is made again: the attempts then
    // wait reconnectTimeout each, and the one that succeeds says so.
    bool reconnecting = false;
    Clock::time_point lostAt;
};

// ---- channel

class TcpChannel : public Channel, public std::enable_shared_from_this<TcpChannel> {
public:
    TcpChannel(ClientContext& ctx, std::string name, const ChannelRequesterPtr& requester,
               TcpClientConfig config)
        : ctx(ctx),
          name(std::move(name)),
          config(std::move(config)),
          requester(requester, SlotStart::held),
          timer(ctx.io) {
        liveChannels++;
    }
    ~TcpChannel() override { liveChannels--; }

    const std::string& getChannelName() const override { return name; }
    std::string getProviderName() const override { return "tcp"; }
    ConnectionState getConnectionState() override { return state.load(); }
    ChannelGetPtr createChannelGet(const ChannelGetRequesterPtr& requester,
                                   const PVStructurePtr& pvRequest) override;
    ChannelPutPtr createChannelPut(const ChannelPutRequesterPtr& requester,
                                   const PVStructurePtr& pvRequest) override;
    MonitorPtr createMonitor(const MonitorRequesterPtr& requester,
                             const PVStructurePtr& pvRequest) override;
    void destroy() override;

    // I/O thread:
    void begin();
    void search(std::size_t index);
    void onResult(const Status& status);
    void onLinkLost(const std::string& why);
    void onRecordLost();
    void addOp(const TcpOpPtr& op);
    void removeOp(std::uint32_t opId) { ops.erase(opId); }
    void sendCreate();

    ClientContext& ctx;
    const std::string name;
    const TcpClientConfig config;
    std::uint32_t id = 0;    // I/O thread
    LinkPtr link;            // I/O thread: the server that has (or is asked for) the channel
    std::string failure;     // I/O thread: why creation failed, once it has
    bool created = false;    // I/O thread: channelCreated delivered
    bool rebinding = false;  // I/O thread

private:
    void setState(ConnectionState s, bool notify);
    void finishCreation(const Status& status);

    std::atomic<ConnectionState> state{NEVER_CONNECTED};
    RequesterSlot<ChannelRequester> requester;
    // I/O thread:
    asio::steady_timer timer;
    std::size_t searchIndex = 0;
    std::vector<std::string> errors;
    std::map<std::uint32_t, TcpOpPtr> ops;
};

// ---- operations

// The frame that asks the server for an operation of one kind (encodeCreate<wire::CreateGet>, ...).
using CreateEncoder = wire::OutFrame (*)(std::uint32_t channelId, std::uint32_t opId,
                                         const PVStructurePtr& request);
template <typename CreateMessage>
wire::OutFrame encodeCreate(std::uint32_t channelId, std::uint32_t opId,
                            const PVStructurePtr& request) {
    return wire::encode(CreateMessage{channelId, opId, request});
}

// A get or put waiting for its answer (or for its connection). I/O thread.
struct Pending {
    bool active = false;
    bool sent = false;
    std::uint32_t seq = 0;
};

class TcpOp : public std::enable_shared_from_this<TcpOp> {
public:
    TcpOp(TcpChannelPtr c, PVStructurePtr request, CreateEncoder encode)
        : opId(c->ctx.nextId++),
          channel(std::move(c)),
          request(std::move(request)),
          createEncoder(encode),
          connectTimer(channel->ctx.io),
          requestTimer(channel->ctx.io) {
        liveOps++;
    }
    virtual ~TcpOp() { liveOps--; }

    // I/O thread:
    void begin();       // registered on the channel; waits for it to connect
    void sendCreate();  // the channel is connected: ask the server
    virtual void onLinkLost(const std::string& why);
    // An answer for this operation; `r` is at the start of its payload.
    void handle(std::uint16_t command, wire::Reader& r);
    void cleanup();

    const std::uint32_t opId;
    const TcpChannelPtr channel;
    // I/O thread: the link whose table holds this operation. Kept apart from the channel's
    // link, which a destroyed channel drops before this operation's cleanup runs.
    LinkPtr boundLink;
    bool isDestroyed() const { return destroyed.load(); }
    void failConnect(const std::string& why) {
        connectOnce(Status::error(why), StructureConstPtr());
    }
    // Any thread: ends the operation; no callback follows.
    void destroyOp();

protected:
    void connectOnce(const Status& status, const StructureConstPtr& s) {
        if (connectDelivered) return;
        connectDelivered = true;
        deliverConnect(status, s);
    }
    virtual void deliverConnect(const Status& status, const StructureConstPtr& structure) = 0;
    virtual void onEstablished() {}
    // An answer other than OpConnect; `r` is at the start of its payload.
    virtual void onData(std::uint16_t command, wire::Reader& r) = 0;
    virtual void dropRequester() = 0;
    std::string linkText() const { return channel->link ? channel->link->address.text : "?"; }

    // Makes `pending` wait for the answer of `seq` and sets `timer` to the channel's request
    // time-out, after which `timedOut()` runs if `pending` still waits for that answer.
    template <typename F>
    void awaitAnswer(Pending& pending, asio::steady_timer& timer, std::uint32_t seq, F timedOut) {
        pending = Pending{true, false, seq};
        timer.expires_after(seconds(channel->config.requestTimeout));
        timer.async_wait(
            [self = shared_from_this(), &pending, seq, timedOut](const asio::error_code& e) {
                if (e || !pending.active || pending.seq != seq) return;
                timedOut();
            });
    }
    // "<what> on channel <name> timed out after <time-out> s".
    std::string timedOutText(const char* what) const;

    const PVStructurePtr request;
    const CreateEncoder createEncoder;
    std::atomic<bool> destroyed{false};
    // I/O thread:
    StructureConstPtr structure;
    bool established = false;
    bool connectDelivered = false;
    bool createSent = false;
    asio::steady_timer connectTimer;
    asio::steady_timer requestTimer;
};

// Makes an operation of `channel` and has the I/O thread register it; the caller has it at once.
template <typename Op, typename R>
std::shared_ptr<Op> startOp(const TcpChannelPtr& channel, const R& requester,
                            const PVStructurePtr& request) {
    auto op = std::make_shared<Op>(channel, requester, request);
    channel->ctx.post([op] { op->begin(); });
    return op;
}

}  // namespace quarn::tessil::tcpclient
