// The "tcp" provider: channels to records served by a ChannelServer.
//
// Threads: one I/O thread per process runs every connection, timer and the state of every
// channel and operation (their members marked "I/O thread"); user calls post work to it.
// Requesters are called from that thread, never with a lock of ours held. The few members that
// user threads touch directly are atomic or guarded by the object's `mutex`.
//
// Connections: one per server address, shared by every channel of the process. A lost
// connection turns its channels DISCONNECTED, fails the gets and puts in flight, and is
// re-made with back-off while channels remain; then channels, operations and started monitors
// are set up again under the same ids.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "../builtinProviders.h"
#include "connection.h"
#include "quarn/tessil/channel.h"
#include "quarn/tessil/tcp.h"
#include "wire.h"

namespace quarn::tessil {

using namespace quarn::lumet;
using wire::Writer;

// ---- configuration

namespace {
// The configuration. Never destroyed: the I/O thread lives as long as the process and may
// still read it (a reconnection timer) while static objects are destroyed at exit.
struct Config {
    std::mutex mutex;
    TcpClientConfig value;  // guarded by mutex
};
Config& configStore() {
    static Config* const instance = new Config;
    return *instance;
}

struct Address {
    std::string host;
    unsigned short port = 0;
    std::string text;
};

Address parseAddress(const std::string& entry) {
    std::size_t colon = entry.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == entry.size())
        throw std::invalid_argument("bad server address \"" + entry + "\": expected host:port");
    std::string host = entry.substr(0, colon), portText = entry.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (portText.find_first_not_of("0123456789") != std::string::npos || portText.size() > 5)
        throw std::invalid_argument("bad server address \"" + entry + "\": port is not a number");
    unsigned long port = std::stoul(portText);
    if (port < 1 || port > 65535)
        throw std::invalid_argument("bad server address \"" + entry + "\": port outside 1..65535");
    return Address{host, static_cast<unsigned short>(port), entry};
}
}  // namespace

std::vector<std::string> parseAddressList(const std::string& text) {
    std::vector<std::string> out;
    std::string entry;
    auto flush = [&] {
        if (entry.empty()) return;
        parseAddress(entry);
        out.push_back(entry);
        entry.clear();
    };
    for (char c : text) {
        if (c == ',' || c == ' ' || c == '\t' || c == '\n') flush();
        else entry += c;
    }
    flush();
    return out;
}

void setTcpClientConfig(const TcpClientConfig& config) {
    for (const std::string& s : config.servers) parseAddress(s);
    if (!(config.connectTimeout > 0) || !(config.requestTimeout > 0))
        throw std::invalid_argument("tcp time-outs must be positive");
    std::lock_guard<std::mutex> guard(configStore().mutex);
    configStore().value = config;
}

TcpClientConfig getTcpClientConfig() {
    TcpClientConfig c;
    {
        std::lock_guard<std::mutex> guard(configStore().mutex);
        c = configStore().value;
    }
    if (c.servers.empty()) {
        const char* env = std::getenv("QUARN_TCP_ADDRESS");
        try {
            if (env) c.servers = parseAddressList(env);
        } catch (const std::invalid_argument& e) {
            std::cerr << "tcp provider: ignoring QUARN_TCP_ADDRESS: " << e.what() << std::endl;
        }
        if (c.servers.empty()) c.servers.push_back("127.0.0.1:7311");
    }
    return c;
}

namespace {

// Objects alive and routing-table entries, for getTcpClientCounts().
std::atomic<std::size_t> liveChannels{0}, liveOps{0}, boundChannelCount{0}, boundOpCount{0};

using Clock = std::chrono::steady_clock;
std::chrono::steady_clock::duration seconds(double s) {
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
    void post(F&& f) { asio::post(io, std::forward<F>(f)); }
};

// One connection to one server, shared by the channels on it. I/O thread only.
class ServerLink : public std::enable_shared_from_this<ServerLink> {
public:
    ServerLink(ClientContext& ctx, Address address)
        : ctx(ctx), address(std::move(address)), connectTimer(ctx.io), retryTimer(ctx.io) {}

    // Calls `done("")` once connected, or `done(reason)` when this attempt fails.
    void whenConnected(std::function<void(const std::string&)> done);
    bool isConnected() const { return state == connected; }
    void send(wire::OutFrame&& frame) {
        if (connection && connection->isOpen()) connection->send(std::move(frame));
    }
    // The open connection, or null.
    ConnectionPtr openConnection() const { return connection && connection->isOpen() ? connection : nullptr; }

    // The tables that route answers: a channel is bound while it is asked for or served here,
    // an operation from its registration until its cleanup. Unbinding takes an entry out only
    // when it is still the one given (ids are never reused, but an entry may have moved).
    void bindChannel(const TcpChannelPtr& channel);
    void unbindChannel(const TcpChannel& channel);
    bool hasChannel(std::uint32_t id) const { return channels.count(id) != 0; }
    void bindOp(const TcpOpPtr& op);
    void unbindOp(const TcpOp& op);

    ClientContext& ctx;
    const Address address;

private:
    std::map<std::uint32_t, TcpChannelPtr> channels;
    std::map<std::uint32_t, TcpOpPtr> ops;

    void connect();
    void connectFailed(const std::string& why);
    void connectedNow();
    void handle(wire::Frame& frame);
    void lost(const std::string& why);
    void scheduleReconnect();

    enum State { idle, connecting, connected } state = idle;
    std::shared_ptr<asio::ip::tcp::socket> socket;  // while connecting
    ConnectionPtr connection;
    asio::steady_timer connectTimer, retryTimer;
    double backoff = 0.05;
    std::vector<std::function<void(const std::string&)>> waiters;
    std::uint64_t attempt = 0;
};

LinkPtr ClientContext::link(const Address& address) {
    LinkPtr& l = links[address.text];
    if (!l) l = std::make_shared<ServerLink>(*this, address);
    return l;
}

// ---- channel

class TcpChannel : public Channel, public std::enable_shared_from_this<TcpChannel> {
public:
    TcpChannel(ClientContext& ctx, std::string name, ChannelRequesterPtr requester, TcpClientConfig config)
        : ctx(ctx), name(std::move(name)), config(std::move(config)), requester(std::move(requester)),
          timer(ctx.io) {
        liveChannels++;
    }
    ~TcpChannel() override { liveChannels--; }

    const std::string& getChannelName() const override { return name; }
    std::string getProviderName() const override { return "tcp"; }
    ConnectionState getConnectionState() override { return state.load(); }
    ChannelGetPtr createChannelGet(const ChannelGetRequesterPtr& requester, const PVStructurePtr& pvRequest) override;
    ChannelPutPtr createChannelPut(const ChannelPutRequesterPtr& requester, const PVStructurePtr& pvRequest) override;
    MonitorPtr createMonitor(const MonitorRequesterPtr& requester, const PVStructurePtr& pvRequest) override;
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
    std::uint32_t id = 0;   // I/O thread
    LinkPtr link;           // I/O thread: the server that has (or is asked for) the channel
    std::string failure;    // I/O thread: why creation failed, once it has
    bool created = false;   // I/O thread: channelCreated delivered
    bool rebinding = false; // I/O thread

private:
    ChannelRequesterPtr getRequester() {
        std::lock_guard<std::mutex> guard(mutex);
        return requester;
    }
    void setState(ConnectionState s, bool notify);
    void finishCreation(const Status& status);

    std::atomic<ConnectionState> state{NEVER_CONNECTED};
    std::mutex mutex;
    ChannelRequesterPtr requester;  // guarded by mutex
    // I/O thread:
    asio::steady_timer timer;
    std::size_t searchIndex = 0;
    std::vector<std::string> errors;
    std::map<std::uint32_t, TcpOpPtr> ops;
};

// ---- operations

class TcpOp : public std::enable_shared_from_this<TcpOp> {
public:
    TcpOp(TcpChannelPtr c, PVStructurePtr request, wire::Command createCommand)
        : opId(c->ctx.nextId++), channel(std::move(c)), request(std::move(request)),
          createCommand(createCommand), connectTimer(channel->ctx.io), requestTimer(channel->ctx.io) {
        liveOps++;
    }
    virtual ~TcpOp() { liveOps--; }

    // I/O thread:
    void begin();                // registered on the channel; waits for it to connect
    void sendCreate();           // the channel is connected: ask the server
    virtual void onLinkLost(const std::string& why);
    void handle(std::uint16_t command, wire::Reader& r);
    void cleanup();

    const std::uint32_t opId;
    const TcpChannelPtr channel;
    // I/O thread: the link whose table holds this operation. Kept apart from the channel's
    // link, which a destroyed channel drops before this operation's cleanup runs.
    LinkPtr boundLink;
    bool isDestroyed() const { return destroyed.load(); }
    void failConnect(const std::string& why) { connectOnce(Status::error(why), StructureConstPtr()); }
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
    virtual void onData(std::uint16_t command, wire::Reader& r) = 0;
    virtual void dropRequester() = 0;
    std::string linkText() const { return channel->link ? channel->link->address.text : "?"; }

    const PVStructurePtr request;
    const wire::Command createCommand;
    std::atomic<bool> destroyed{false};
    // I/O thread:
    StructureConstPtr structure;
    bool established = false;
    bool connectDelivered = false;
    bool createSent = false;
    asio::steady_timer connectTimer;
    asio::steady_timer requestTimer;
};

// A get or put waiting for its answer (or for its connection). I/O thread.
struct Pending {
    bool active = false;
    bool sent = false;
    std::uint32_t seq = 0;
};

class TcpGet : public ChannelGet, public TcpOp {
public:
    TcpGet(TcpChannelPtr c, ChannelGetRequesterPtr r, PVStructurePtr req)
        : TcpOp(std::move(c), std::move(req), wire::cmdCreateGet), requester(std::move(r)) {}
    void get() override;
    ChannelPtr getChannel() override { return channel; }
    void destroy() override { destroyOp(); }

private:
    ChannelGetRequesterPtr getRequester() {
        std::lock_guard<std::mutex> guard(mutex);
        return requester;
    }
    void dropRequester() override {
        std::lock_guard<std::mutex> guard(mutex);
        requester.reset();
    }
    std::shared_ptr<TcpGet> self() { return std::static_pointer_cast<TcpGet>(shared_from_this()); }
    void deliverConnect(const Status& status, const StructureConstPtr& s) override {
        if (auto r = getRequester()) r->channelGetConnect(status, self(), s);
    }
    void onEstablished() override;
    void onLinkLost(const std::string& why) override;
    void onData(std::uint16_t command, wire::Reader& r) override;
    void finish(const Status& status, const BitSetPtr& bits);
    void sendGet();

    std::mutex mutex;
    ChannelGetRequesterPtr requester;  // guarded by mutex
    PVStructurePtr pv;                 // I/O thread
    Pending pending;                   // I/O thread
    std::uint32_t nextSeq = 1;         // I/O thread
};

class TcpPut : public ChannelPut, public TcpOp {
public:
    TcpPut(TcpChannelPtr c, ChannelPutRequesterPtr r, PVStructurePtr req)
        : TcpOp(std::move(c), std::move(req), wire::cmdCreatePut), requester(std::move(r)),
          getTimer(channel->ctx.io) {}
    void put(const PVStructurePtr& pvPutStructure, const BitSetPtr& putBitSet) override;
    void get() override;
    ChannelPtr getChannel() override { return channel; }
    void destroy() override { destroyOp(); }

private:
    ChannelPutRequesterPtr getRequester() {
        std::lock_guard<std::mutex> guard(mutex);
        return requester;
    }
    void dropRequester() override {
        std::lock_guard<std::mutex> guard(mutex);
        requester.reset();
    }
    std::shared_ptr<TcpPut> self() { return std::static_pointer_cast<TcpPut>(shared_from_this()); }
    void deliverConnect(const Status& status, const StructureConstPtr& s) override {
        if (auto r = getRequester()) r->channelPutConnect(status, self(), s);
    }
    void onEstablished() override;
    void onLinkLost(const std::string& why) override;
    void onData(std::uint16_t command, wire::Reader& r) override;
    void finishPut(const Status& status);
    void finishGet(const Status& status, const BitSetPtr& bits);

    std::mutex mutex;
    ChannelPutRequesterPtr requester;  // guarded by mutex
    std::atomic<std::uint32_t> nextSeq{1};
    // I/O thread:
    wire::OutFrame putFrame;  // encoded on the caller's thread, kept until sent
    Pending putPending, getPending;
    asio::steady_timer getTimer;
    PVStructurePtr pv;
};

class TcpMonitor : public Monitor, public TcpOp {
public:
    TcpMonitor(TcpChannelPtr c, MonitorRequesterPtr r, PVStructurePtr req)
        : TcpOp(std::move(c), std::move(req), wire::cmdCreateMonitor), requester(std::move(r)) {
        queueSize = requestedQueueSize(request);
    }
    Status start() override;
    Status stop() override;
    MonitorElementPtr poll() override;
    void release(const MonitorElementPtr& element) override;
    void destroy() override { destroyOp(); }

private:
    static std::size_t requestedQueueSize(const PVStructurePtr& request);
    MonitorRequesterPtr getRequester() {
        std::lock_guard<std::mutex> guard(mutex);
        return requester;
    }
    void dropRequester() override {
        std::lock_guard<std::mutex> guard(mutex);
        requester.reset();
        grantPath.reset();
    }
    std::shared_ptr<TcpMonitor> self() { return std::static_pointer_cast<TcpMonitor>(shared_from_this()); }
    void deliverConnect(const Status& status, const StructureConstPtr& s) override;
    void onEstablished() override;
    void onLinkLost(const std::string& why) override;
    void onData(std::uint16_t command, wire::Reader& r) override;
    void sendStart();
    void flushGrants();
    wire::OutFrame grantFrame(std::uint32_t count) const;

    std::size_t queueSize = 2;
    std::mutex mutex;
    MonitorRequesterPtr requester;  // guarded by mutex
    // Guarded by mutex (poll and release run on the user's thread):
    std::deque<MonitorElementPtr> ready;
    std::vector<MonitorElementPtr> freeElements;
    std::uint32_t grantsOwed = 0;
    bool grantPosted = false;
    // Set by the I/O thread while the monitor is started on an open connection: release() then
    // writes its grant straight to that connection, without waking the I/O thread.
    std::weak_ptr<Connection> grantPath;
    // I/O thread:
    bool started = false;
    PVStructurePtr current;  // the latest value of every selected field
};

// ---- ServerLink

void ServerLink::bindChannel(const TcpChannelPtr& channel) {
    if (channels.emplace(channel->id, channel).second) boundChannelCount++;
}

void ServerLink::unbindChannel(const TcpChannel& channel) {
    auto it = channels.find(channel.id);
    if (it == channels.end() || it->second.get() != &channel) return;
    channels.erase(it);
    boundChannelCount--;
}

void ServerLink::bindOp(const TcpOpPtr& op) {
    if (op->boundLink.get() == this) return;
    if (op->boundLink) op->boundLink->unbindOp(*op);
    if (ops.emplace(op->opId, op).second) boundOpCount++;
    op->boundLink = shared_from_this();
}

void ServerLink::unbindOp(const TcpOp& op) {
    auto it = ops.find(op.opId);
    if (it == ops.end() || it->second.get() != &op) return;
    ops.erase(it);
    boundOpCount--;
}

void ServerLink::whenConnected(std::function<void(const std::string&)> done) {
    if (state == connected) return done("");
    waiters.push_back(std::move(done));
    if (state == idle) connect();
}

void ServerLink::connect() {
    state = connecting;
    retryTimer.cancel();
    const std::uint64_t myAttempt = ++attempt;
    asio::error_code ec;
    asio::ip::address ip = asio::ip::make_address(address.host, ec);
    std::vector<asio::ip::tcp::endpoint> endpoints;
    if (!ec) {
        endpoints.emplace_back(ip, address.port);
    } else {
        asio::ip::tcp::resolver resolver(ctx.io);
        auto results = resolver.resolve(address.host, std::to_string(address.port), ec);
        if (ec) return connectFailed(ec.message());
        for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    socket = std::make_shared<asio::ip::tcp::socket>(ctx.io);
    auto self = shared_from_this();
    connectTimer.expires_after(seconds(getTcpClientConfig().connectTimeout));
    connectTimer.async_wait([self, myAttempt](const asio::error_code& e) {
        if (e || self->attempt != myAttempt || self->state != connecting) return;
        asio::error_code ignored;
        self->socket->close(ignored);
        self->connectFailed("Connection timed out");
    });
    asio::async_connect(*socket, endpoints,
                        [self, myAttempt, sock = socket](const asio::error_code& e, const asio::ip::tcp::endpoint&) {
                            if (self->attempt != myAttempt || self->state != connecting) return;
                            self->connectTimer.cancel();
                            if (e) return self->connectFailed(e.message());
                            self->connectedNow();
                        });
}

void ServerLink::connectFailed(const std::string& why) {
    state = idle;
    socket.reset();
    auto waiting = std::move(waiters);
    waiters.clear();
    for (auto& w : waiting) w(why);
    scheduleReconnect();
}

void ServerLink::scheduleReconnect() {
    bool needed = false;
    for (auto& [id, ch] : channels)
        if (ch->created) needed = true;
    if (!needed || state != idle) return;
    auto self = shared_from_this();
    retryTimer.expires_after(seconds(backoff));
    backoff = std::min(backoff * 2, 1.0);
    retryTimer.async_wait([self](const asio::error_code& e) {
        if (!e && self->state == idle) self->connect();
    });
}

void ServerLink::connectedNow() {
    state = connected;
    backoff = 0.05;
    connection = std::make_shared<Connection>(std::move(*socket), std::size_t(1) << 31);
    socket.reset();
    std::weak_ptr<ServerLink> weak = shared_from_this();
    connection->start(
        [weak](wire::Frame& f) {
            if (auto l = weak.lock()) l->handle(f);
        },
        [weak](const std::string& why) {
            if (auto l = weak.lock()) {
                if (why.rfind("protocol: ", 0) == 0)
                    std::cerr << "tcp provider: closing connection to " << l->address.text << ": " << why.substr(10)
                              << std::endl;
                l->lost(why);
            }
        });
    // Channels that were here before the connection went: ask for them again.
    std::vector<TcpChannelPtr> again;
    for (auto& [id, ch] : channels)
        if (ch->created) again.push_back(ch);
    for (auto& ch : again) {
        ch->rebinding = true;
        ch->sendCreate();
    }
    auto waiting = std::move(waiters);
    waiters.clear();
    for (auto& w : waiting) w("");
}

void ServerLink::lost(const std::string& why) {
    if (state != connected) return;
    state = idle;
    if (connection) connection->close();
    connection.reset();
    std::vector<TcpChannelPtr> all;
    for (auto& [id, ch] : channels) all.push_back(ch);
    for (auto& ch : all) ch->onLinkLost("connection to " + address.text + " lost: " + why);
    scheduleReconnect();
}

void ServerLink::handle(wire::Frame& frame) {
    wire::Reader r = frame.reader();
    try {
        switch (frame.command) {
        case wire::cmdChannelResult: {
            std::uint32_t id = r.u32();
            Status status = r.status();
            r.expectEnd();
            auto it = channels.find(id);
            if (it != channels.end()) it->second->onResult(status);
            break;
        }
        case wire::cmdChannelLost: {
            std::uint32_t id = r.u32();
            r.expectEnd();
            auto it = channels.find(id);
            if (it != channels.end()) it->second->onRecordLost();
            break;
        }
        case wire::cmdOpConnect:
        case wire::cmdGetDone:
        case wire::cmdPutDone:
        case wire::cmdPutGetDone:
        case wire::cmdMonitorUpdate:
        case wire::cmdMonitorUnlisten: {
            std::uint32_t opId = r.u32();
            auto it = ops.find(opId);
            if (it != ops.end()) {
                TcpOpPtr op = it->second;
                op->handle(frame.command, r);
            }
            break;
        }
        default:
            throw wire::DecodeError("command " + std::to_string(frame.command) + " is not an answer");
        }
    } catch (const std::exception& e) {
        std::cerr << "tcp provider: closing connection to " << address.text << ": malformed frame (command "
                  << frame.command << "): " << e.what() << std::endl;
        lost(e.what());
    }
}

// ---- TcpChannel

void TcpChannel::setState(ConnectionState s, bool notify) {
    if (state.load() == DESTROYED) return;
    state.store(s);
    if (notify)
        if (auto r = getRequester()) r->channelStateChange(shared_from_this(), s);
}

void TcpChannel::begin() {
    auto self = shared_from_this();
    timer.expires_after(seconds(config.requestTimeout));
    timer.async_wait([self](const asio::error_code& e) {
        if (e || self->created || !self->failure.empty() || self->state.load() == DESTROYED) return;
        std::ostringstream text;
        text << "channel " << self->name << ": no answer within " << self->config.requestTimeout << " s";
        for (const auto& err : self->errors) text << "; " << err;
        self->finishCreation(Status::error(text.str()));
    });
    search(0);
}

void TcpChannel::search(std::size_t index) {
    if (state.load() == DESTROYED || created || !failure.empty()) return;
    searchIndex = index;
    if (index >= config.servers.size()) {
        std::string text;
        for (const auto& err : errors) text += (text.empty() ? "" : "; ") + err;
        finishCreation(Status::error(text.empty() ? "channel " + name + ": no server configured" : text));
        return;
    }
    Address address;
    try {
        address = parseAddress(config.servers[index]);
    } catch (const std::exception& e) {
        errors.push_back(e.what());
        return search(index + 1);
    }
    link = ctx.link(address);
    auto self = shared_from_this();
    LinkPtr l = link;
    l->whenConnected([self, l, index](const std::string& err) {
        if (self->state.load() == DESTROYED || self->created || !self->failure.empty() || self->link != l) return;
        if (!err.empty()) {
            self->errors.push_back("cannot connect to " + l->address.text + ": " + err);
            self->link.reset();
            return self->search(index + 1);
        }
        self->id = self->ctx.nextId++;
        l->bindChannel(self);
        self->sendCreate();
    });
}

void TcpChannel::sendCreate() {
    Writer w(wire::cmdCreateChannel);
    w.u32(id);
    w.string(name);
    link->send(w.finish());
}

void TcpChannel::onResult(const Status& status) {
    if (state.load() == DESTROYED) return;
    if (rebinding) {
        rebinding = false;
        if (!status.isOK()) return;  // stays DISCONNECTED until the record is served again
        setState(CONNECTED, true);
        std::vector<TcpOpPtr> all;
        for (auto& [opId, op] : ops) all.push_back(op);
        for (auto& op : all) op->sendCreate();
        return;
    }
    if (created || !failure.empty()) return;
    if (!status.isOK()) {
        errors.push_back(status.getMessage() + " on " + link->address.text);
        link->unbindChannel(*this);
        link.reset();
        return search(searchIndex + 1);
    }
    timer.cancel();
    created = true;
    setState(CONNECTED, false);
    if (auto r = getRequester()) r->channelCreated(Status(), shared_from_this());
    std::vector<TcpOpPtr> all;
    for (auto& [opId, op] : ops) all.push_back(op);
    for (auto& op : all) op->sendCreate();
}

void TcpChannel::finishCreation(const Status& status) {
    failure = status.getMessage();
    timer.cancel();
    if (link) link->unbindChannel(*this);
    if (auto r = getRequester()) r->channelCreated(status, shared_from_this());
    std::vector<TcpOpPtr> all;
    for (auto& [opId, op] : ops) all.push_back(op);
    ops.clear();
    for (auto& op : all) {
        op->failConnect("channel " + name + " not connected: " + failure);
        op->cleanup();
    }
}

void TcpChannel::onLinkLost(const std::string& why) {
    if (!created) {
        // Asked here but not answered: try the next server.
        if (link) link->unbindChannel(*this);
        link.reset();
        errors.push_back(why);
        return search(searchIndex + 1);
    }
    rebinding = false;
    std::vector<TcpOpPtr> all;
    for (auto& [opId, op] : ops) all.push_back(op);
    if (state.load() == CONNECTED) setState(DISCONNECTED, true);
    for (auto& op : all) op->onLinkLost(why);
}

void TcpChannel::onRecordLost() {
    if (state.load() != CONNECTED) return;
    std::vector<TcpOpPtr> all;
    for (auto& [opId, op] : ops) all.push_back(op);
    setState(DISCONNECTED, true);
    for (auto& op : all) op->onLinkLost("channel " + name + " is no longer served");
}

void TcpChannel::addOp(const TcpOpPtr& op) {
    if (state.load() == DESTROYED) {
        op->failConnect("channel " + name + " destroyed");
        return;
    }
    if (!failure.empty()) {
        op->failConnect("channel " + name + " not connected: " + failure);
        return;
    }
    ops[op->opId] = op;
    if (link) link->bindOp(op);
    if (created && link && link->isConnected() && !rebinding && state.load() == CONNECTED) op->sendCreate();
}

void TcpChannel::destroy() {
    if (state.exchange(DESTROYED) == DESTROYED) return;
    {
        std::lock_guard<std::mutex> guard(mutex);
        requester.reset();
    }
    auto self = shared_from_this();
    ctx.post([self] {
        self->timer.cancel();
        std::vector<TcpOpPtr> all;
        for (auto& [opId, op] : self->ops) all.push_back(op);
        for (auto& op : all) op->destroyOp();
        self->ops.clear();
        if (self->link) {
            if (self->link->hasChannel(self->id)) {
                Writer w(wire::cmdDestroyChannel);
                w.u32(self->id);
                self->link->send(w.finish());
            }
            self->link->unbindChannel(*self);
        }
        self->link.reset();
    });
}

// ---- TcpOp

void TcpOp::begin() {
    if (isDestroyed()) return;
    auto self = shared_from_this();
    connectTimer.expires_after(seconds(channel->config.requestTimeout));
    connectTimer.async_wait([self](const asio::error_code& e) {
        if (e || self->connectDelivered || self->isDestroyed()) return;
        std::ostringstream text;
        text << "channel " << self->channel->name << ": operation not connected within "
             << self->channel->config.requestTimeout << " s";
        self->failConnect(text.str());
        self->cleanup();
    });
    channel->addOp(self);
    if (connectDelivered && !established) cleanup();
}

void TcpOp::sendCreate() {
    if (isDestroyed() || !channel->link) return;
    channel->link->bindOp(shared_from_this());
    Writer w(createCommand);
    w.u32(channel->id);
    w.u32(opId);
    wire::writeRequest(w, request);
    channel->link->send(w.finish());
    createSent = true;
}

void TcpOp::onLinkLost(const std::string&) {
    established = false;
    createSent = false;
}

void TcpOp::handle(std::uint16_t command, wire::Reader& r) {
    if (isDestroyed()) return;
    if (command != wire::cmdOpConnect) return onData(command, r);
    Status status = r.status();
    if (status.isOK()) {
        StructureConstPtr s = wire::readStructure(r);
        r.expectEnd();
        connectTimer.cancel();
        if (!structure) structure = s;
        established = true;
        connectOnce(status, structure);
        onEstablished();
        return;
    }
    r.expectEnd();
    if (!connectDelivered) {
        connectOnce(status, StructureConstPtr());
        cleanup();
    }
    // A refusal when setting up again after a reconnection: gets and puts time out.
}

void TcpOp::cleanup() {
    connectTimer.cancel();
    requestTimer.cancel();
    channel->removeOp(opId);
    if (boundLink) {
        boundLink->unbindOp(*this);
        boundLink.reset();
    }
    dropRequester();
}

void TcpOp::destroyOp() {
    if (destroyed.exchange(true)) return;
    dropRequester();
    auto self = shared_from_this();
    asio::post(channel->ctx.io, [self] {
        if (self->createSent && self->channel->link) {
            Writer w(wire::cmdDestroyOp);
            w.u32(self->opId);
            self->channel->link->send(w.finish());
        }
        self->cleanup();
    });
}

// ---- TcpGet

void TcpGet::get() {
    auto self = this->self();
    asio::post(channel->ctx.io, [self] {
        if (self->isDestroyed()) return;
        if (self->pending.active) {
            if (auto r = self->getRequester())
                r->getDone(Status::error("a get is already in progress"), self, PVStructurePtr(),
                           std::make_shared<BitSet>());
            return;
        }
        self->pending = Pending{true, false, self->nextSeq++};
        const std::uint32_t seq = self->pending.seq;
        self->requestTimer.expires_after(seconds(self->channel->config.requestTimeout));
        self->requestTimer.async_wait([self, seq](const asio::error_code& e) {
            if (e || !self->pending.active || self->pending.seq != seq) return;
            std::ostringstream text;
            text << "get on channel " << self->channel->name << " timed out after "
                 << self->channel->config.requestTimeout << " s";
            self->finish(Status::error(text.str()), BitSetPtr());
        });
        if (self->established && self->channel->link && self->channel->link->isConnected()) self->sendGet();
    });
}

void TcpGet::sendGet() {
    Writer w(wire::cmdGet);
    w.u32(opId);
    w.u32(pending.seq);
    channel->link->send(w.finish());
    pending.sent = true;
}

void TcpGet::onEstablished() {
    if (!pv) pv = getLumetCreate()->createPVStructure(structure);
    if (pending.active && !pending.sent) sendGet();
}

void TcpGet::onLinkLost(const std::string& why) {
    TcpOp::onLinkLost(why);
    if (pending.active && pending.sent) finish(Status::error(why), BitSetPtr());
}

void TcpGet::onData(std::uint16_t command, wire::Reader& r) {
    if (command != wire::cmdGetDone) throw wire::DecodeError("unexpected answer to a get");
    std::uint32_t seq = r.u32();
    Status status = r.status();
    if (!pending.active || seq != pending.seq || !pv) return;
    BitSetPtr bits;
    if (status.isOK()) bits = wire::readData(r, *pv);
    r.expectEnd();
    finish(status, bits);
}

void TcpGet::finish(const Status& status, const BitSetPtr& bits) {
    pending.active = false;
    requestTimer.cancel();
    if (auto r = getRequester())
        r->getDone(status, self(), status.isOK() ? pv : PVStructurePtr(), bits ? bits : std::make_shared<BitSet>());
}

// ---- TcpPut

void TcpPut::put(const PVStructurePtr& pvPut, const BitSetPtr& bits) {
    auto self = this->self();
    const std::uint32_t seq = nextSeq++;
    // Encoded here, on the caller's thread, while the caller waits for putDone; arrays are
    // referenced, not copied.
    auto frame = std::make_shared<wire::OutFrame>();
    Status bad;
    if (!pvPut || !bits) {
        bad = Status::error("put needs a structure and a bit set");
    } else {
        Writer w(wire::cmdPut);
        w.u32(opId);
        w.u32(seq);
        wire::writeData(w, *pvPut, *bits);
        *frame = w.finish();
    }
    asio::post(channel->ctx.io, [self, frame, seq, bad] {
        if (self->isDestroyed()) return;
        if (!bad.isOK() || self->putPending.active) {
            if (auto r = self->getRequester())
                r->putDone(bad.isOK() ? Status::error("a put is already in progress") : bad, self);
            return;
        }
        self->putFrame = std::move(*frame);
        self->putPending = Pending{true, false, seq};
        self->requestTimer.expires_after(seconds(self->channel->config.requestTimeout));
        self->requestTimer.async_wait([self, seq](const asio::error_code& e) {
            if (e || !self->putPending.active || self->putPending.seq != seq) return;
            std::ostringstream text;
            text << "put on channel " << self->channel->name << " timed out after "
                 << self->channel->config.requestTimeout << " s";
            self->finishPut(Status::error(text.str()));
        });
        self->onEstablished();
    });
}

void TcpPut::get() {
    auto self = this->self();
    asio::post(channel->ctx.io, [self] {
        if (self->isDestroyed()) return;
        if (self->getPending.active) {
            if (auto r = self->getRequester())
                r->getDone(Status::error("a get is already in progress"), self, PVStructurePtr(),
                           std::make_shared<BitSet>());
            return;
        }
        const std::uint32_t seq = self->nextSeq++;
        self->getPending = Pending{true, false, seq};
        self->getTimer.expires_after(seconds(self->channel->config.requestTimeout));
        self->getTimer.async_wait([self, seq](const asio::error_code& e) {
            if (e || !self->getPending.active || self->getPending.seq != seq) return;
            self->finishGet(Status::error("get on channel " + self->channel->name + " timed out"), BitSetPtr());
        });
        self->onEstablished();
    });
}

void TcpPut::onEstablished() {
    if (!established || !channel->link || !channel->link->isConnected()) return;
    if (!pv) pv = getLumetCreate()->createPVStructure(structure);
    if (putPending.active && !putPending.sent) {
        channel->link->send(std::move(putFrame));
        putFrame = wire::OutFrame();
        putPending.sent = true;
    }
    if (getPending.active && !getPending.sent) {
        Writer w(wire::cmdPutGet);
        w.u32(opId);
        w.u32(getPending.seq);
        channel->link->send(w.finish());
        getPending.sent = true;
    }
}

void TcpPut::onLinkLost(const std::string& why) {
    TcpOp::onLinkLost(why);
    if (putPending.active && putPending.sent) finishPut(Status::error(why));
    if (getPending.active && getPending.sent) finishGet(Status::error(why), BitSetPtr());
}

void TcpPut::onData(std::uint16_t command, wire::Reader& r) {
    if (command == wire::cmdPutDone) {
        std::uint32_t seq = r.u32();
        Status status = r.status();
        r.expectEnd();
        if (putPending.active && putPending.seq == seq) finishPut(status);
        return;
    }
    if (command != wire::cmdPutGetDone) throw wire::DecodeError("unexpected answer to a put");
    std::uint32_t seq = r.u32();
    Status status = r.status();
    if (!getPending.active || getPending.seq != seq || !pv) return;
    BitSetPtr bits;
    if (status.isOK()) bits = wire::readData(r, *pv);
    r.expectEnd();
    finishGet(status, bits);
}

void TcpPut::finishPut(const Status& status) {
    putPending.active = false;
    putFrame = wire::OutFrame();
    requestTimer.cancel();
    if (auto r = getRequester()) r->putDone(status, self());
}

void TcpPut::finishGet(const Status& status, const BitSetPtr& bits) {
    getPending.active = false;
    getTimer.cancel();
    if (auto r = getRequester())
        r->getDone(status, self(), status.isOK() ? pv : PVStructurePtr(), bits ? bits : std::make_shared<BitSet>());
}

// ---- TcpMonitor

std::size_t TcpMonitor::requestedQueueSize(const PVStructurePtr& request) {
    if (!request) return 2;
    auto option = request->getSubField<PVString>("record._options.queueSize");
    if (!option) return 2;
    try {
        long n = std::stol(option->get());
        return n < 1 ? 1 : static_cast<std::size_t>(n);
    } catch (const std::exception&) {
        return 2;
    }
}

void TcpMonitor::deliverConnect(const Status& status, const StructureConstPtr& s) {
    if (status.isOK() && s && !current) {
        current = getLumetCreate()->createPVStructure(s);
        std::lock_guard<std::mutex> guard(mutex);
        for (std::size_t i = 0; i < queueSize; ++i) {
            auto e = std::make_shared<MonitorElement>();
            e->pvStructurePtr = getLumetCreate()->createPVStructure(s);
            e->changedBitSet = std::make_shared<BitSet>(current->getNumberFields());
            e->overrunBitSet = std::make_shared<BitSet>(current->getNumberFields());
            freeElements.push_back(e);
        }
    }
    if (auto r = getRequester()) r->monitorConnect(status, self(), s);
}

Status TcpMonitor::start() {
    if (isDestroyed()) return Status::error("monitor destroyed");
    auto self = this->self();
    asio::post(channel->ctx.io, [self] {
        if (self->isDestroyed() || self->started) return;
        self->started = true;
        if (self->established) self->sendStart();
    });
    return Status();
}

Status TcpMonitor::stop() {
    if (isDestroyed()) return Status::error("monitor destroyed");
    auto self = this->self();
    asio::post(channel->ctx.io, [self] {
        if (self->isDestroyed() || !self->started) return;
        self->started = false;
        {
            std::lock_guard<std::mutex> guard(self->mutex);
            self->grantPath.reset();
        }
        if (self->established && self->channel->link) {
            Writer w(wire::cmdMonitorStop);
            w.u32(self->opId);
            self->channel->link->send(w.finish());
        }
    });
    return Status();
}

void TcpMonitor::sendStart() {
    std::uint32_t credit;
    {
        std::lock_guard<std::mutex> guard(mutex);
        credit = static_cast<std::uint32_t>(freeElements.size());
        grantsOwed = 0;
    }
    Writer w(wire::cmdMonitorStart);
    w.u32(opId);
    w.u32(credit);
    channel->link->send(w.finish());
    // Only now: a grant written straight away must not overtake the start it adds to.
    std::lock_guard<std::mutex> guard(mutex);
    grantPath = channel->link->openConnection();
}

void TcpMonitor::onEstablished() {
    if (started) sendStart();
}

void TcpMonitor::onLinkLost(const std::string& why) {
    TcpOp::onLinkLost(why);
    std::lock_guard<std::mutex> guard(mutex);
    grantPath.reset();
}

wire::OutFrame TcpMonitor::grantFrame(std::uint32_t count) const {
    Writer w(wire::cmdMonitorGrant);
    w.u32(opId);
    w.u32(count);
    return w.finish();
}

void TcpMonitor::onData(std::uint16_t command, wire::Reader& r) {
    if (command == wire::cmdMonitorUnlisten) {
        r.expectEnd();
        if (auto req = getRequester()) req->unlisten(self());
        return;
    }
    if (command != wire::cmdMonitorUpdate || !current) throw wire::DecodeError("unexpected answer to a monitor");
    BitSetPtr changed = wire::readData(r, *current);
    BitSetPtr overrun = wire::readBitSet(r);
    r.expectEnd();
    if (!started) return;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!freeElements.empty()) {
            MonitorElementPtr e = freeElements.back();
            freeElements.pop_back();
            e->pvStructurePtr->copyUnchecked(*current);
            *e->changedBitSet = *changed;
            *e->overrunBitSet = *overrun;
            ready.push_back(e);
        } else if (!ready.empty()) {
            // More than granted (a grant crossed a restart): merge as the server would.
            MonitorElementPtr e = ready.back();
            e->pvStructurePtr->copyUnchecked(*current);
            *e->overrunBitSet |= *overrun;
            e->overrunBitSet->or_and(*e->changedBitSet, *changed);
            *e->changedBitSet |= *changed;
        } else {
            return;  // every element is polled: the server holds updates until a grant
        }
    }
    if (auto req = getRequester()) req->monitorEvent(self());
}

MonitorElementPtr TcpMonitor::poll() {
    std::lock_guard<std::mutex> guard(mutex);
    if (ready.empty()) return MonitorElementPtr();
    MonitorElementPtr e = ready.front();
    ready.pop_front();
    return e;
}

void TcpMonitor::release(const MonitorElementPtr& element) {
    if (!element) return;
    {
        std::lock_guard<std::mutex> guard(mutex);
        freeElements.push_back(element);
        ++grantsOwed;
        if (grantPosted) return;  // the posted flush takes this one too
        if (ConnectionPtr c = grantPath.lock()) {
            if (c->sendNow(grantFrame(grantsOwed))) {
                grantsOwed = 0;
                return;
            }
        }
        grantPosted = true;
    }
    auto self = this->self();
    asio::post(channel->ctx.io, [self] { self->flushGrants(); });
}

void TcpMonitor::flushGrants() {
    std::uint32_t n;
    {
        std::lock_guard<std::mutex> guard(mutex);
        n = grantsOwed;
        grantsOwed = 0;
        grantPosted = false;
    }
    if (!n || !started || !established || isDestroyed() || !channel->link) return;
    channel->link->send(grantFrame(n));
}

// ---- channel factories

ChannelGetPtr TcpChannel::createChannelGet(const ChannelGetRequesterPtr& r, const PVStructurePtr& pvRequest) {
    auto op = std::make_shared<TcpGet>(shared_from_this(), r, pvRequest);
    ctx.post([op] { op->begin(); });
    return op;
}

ChannelPutPtr TcpChannel::createChannelPut(const ChannelPutRequesterPtr& r, const PVStructurePtr& pvRequest) {
    auto op = std::make_shared<TcpPut>(shared_from_this(), r, pvRequest);
    ctx.post([op] { op->begin(); });
    return op;
}

MonitorPtr TcpChannel::createMonitor(const MonitorRequesterPtr& r, const PVStructurePtr& pvRequest) {
    auto op = std::make_shared<TcpMonitor>(shared_from_this(), r, pvRequest);
    ctx.post([op] { op->begin(); });
    return op;
}

// ---- provider

// The client context whose I/O thread is stopped when the process exits. The provider lives in
// the registry, which is never destroyed, so without this its thread would go on running
// timers and callbacks while the process destroys its static objects. Guarded by exitMutex.
std::mutex exitMutex;
ClientContext* exitContext = nullptr;

void stopIoThread(ClientContext& c) {
    c.work.reset();
    c.io.stop();
    if (c.thread.joinable() && c.thread.get_id() != std::this_thread::get_id()) c.thread.join();
}

void stopAtExit() {
    std::lock_guard<std::mutex> guard(exitMutex);
    if (exitContext) stopIoThread(*exitContext);
    exitContext = nullptr;
}

class TcpProvider : public ChannelProvider {
public:
    TcpProvider() {
        ClientContext* c = ctx.get();
        ctx->thread = std::thread([c] {
            for (;;) {
                try {
                    c->io.run();
                    return;
                } catch (const std::exception& e) {
                    std::cerr << "tcp provider: I/O thread: " << e.what() << std::endl;
                }
            }
        });
        static std::once_flag registered;
        std::call_once(registered, [] { std::atexit(stopAtExit); });
        std::lock_guard<std::mutex> guard(exitMutex);
        exitContext = c;
    }
    ~TcpProvider() override {
        {
            std::lock_guard<std::mutex> guard(exitMutex);
            if (exitContext == ctx.get()) exitContext = nullptr;
        }
        stopIoThread(*ctx);
    }
    std::string getProviderName() override { return "tcp"; }
    ChannelPtr createChannel(const std::string& channelName, const ChannelRequesterPtr& channelRequester,
                             short) override {
        auto channel = std::make_shared<TcpChannel>(*ctx, channelName, channelRequester, getTcpClientConfig());
        ctx->post([channel] { channel->begin(); });
        return channel;
    }

private:
    std::shared_ptr<ClientContext> ctx = std::make_shared<ClientContext>();
};

}  // namespace

ChannelProviderPtr createTcpProvider() { return std::make_shared<TcpProvider>(); }

TcpClientCounts getTcpClientCounts() {
    TcpClientCounts c;
    c.channels = liveChannels.load();
    c.operations = liveOps.load();
    c.boundChannels = boundChannelCount.load();
    c.boundOperations = boundOpCount.load();
    return c;
}

}  // namespace quarn::tessil
