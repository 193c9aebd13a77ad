// The server link: one connection to one server, shared by the channels on it, with its
// connecting, its liveness (heartbeats, and a connection closed when the server has gone
// silent) and reconnection with back-off; and its routing table (LinkRoutes), which takes each
// answer of the server to the channel or operation it names. I/O thread only.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>

#include "client.h"

namespace quarn::tessil::tcpclient {

LinkPtr ClientContext::link(const Address& address) {
    LinkPtr& l = links[address.text];
    if (!l) l = std::make_shared<ServerLink>(*this, address);
    return l;
}

// ---- LinkRoutes

namespace {
// Takes `id` out of `table` when it still names `entry`; true when it did.
template <typename T>
bool eraseIfStill(std::map<std::uint32_t, std::shared_ptr<T>>& table, std::uint32_t id,
                  const T& entry) {
    auto it = table.find(id);
    if (it == table.end() || it->second.get() != &entry) return false;
    table.erase(it);
    return true;
}
}  // namespace

void LinkRoutes::bindChannel(const TcpChannelPtr& channel) {
    if (channels.emplace(channel->id, channel).second) boundChannelCount++;
}

void LinkRoutes::unbindChannel(const TcpChannel& channel) {
    if (eraseIfStill(channels, channel.id, channel)) boundChannelCount--;
}

void LinkRoutes::bindOp(const TcpOpPtr& op) {
    if (ops.emplace(op->opId, op).second) boundOpCount++;
}

void LinkRoutes::unbindOp(const TcpOp& op) {
    if (eraseIfStill(ops, op.opId, op)) boundOpCount--;
}

std::vector<TcpChannelPtr> LinkRoutes::channelList(bool createdOnly) const {
    std::vector<TcpChannelPtr> list;
    for (auto& [id, ch] : channels)
        if (!createdOnly || ch->created) list.push_back(ch);
    return list;
}

void LinkRoutes::route(const wire::Frame& frame) {
    wire::Reader r = frame.reader();
    // The entry is copied out of the table before it is called: the call may unbind it.
    switch (frame.command) {
        case wire::cmdChannelResult: {
            const auto m = wire::decode<wire::ChannelResult>(r);
            auto it = channels.find(m.channelId);
            if (it == channels.end()) break;
            TcpChannelPtr channel = it->second;
            channel->onResult(m.status);
            break;
        }
        case wire::cmdChannelLost: {
            const auto m = wire::decode<wire::ChannelLost>(r);
            auto it = channels.find(m.channelId);
            if (it == channels.end()) break;
            TcpChannelPtr channel = it->second;
            channel->onRecordLost();
            break;
        }
        case wire::cmdHeartbeat:
            wire::decode<wire::Heartbeat>(r);  // hearing it was its purpose
            break;
        case wire::cmdOpConnect:
        case wire::cmdGetDone:
        case wire::cmdPutDone:
        case wire::cmdPutGetDone:
        case wire::cmdMonitorUpdate:
        case wire::cmdMonitorUnlisten:
        case wire::cmdMonitorWindow: {
            // Every answer for an operation leads with its id. Only the operation decodes the
            // message, so one for an operation not bound here is dropped unread.
            auto it = ops.find(r.peekU32());
            if (it == ops.end()) break;
            TcpOpPtr op = it->second;
            op->handle(frame.command, r);
            break;
        }
        default:
            throw wire::DecodeError("command " + std::to_string(frame.command) +
                                    " is not an answer");
    }
}

// ---- ServerLink

void ServerLink::bindOp(const TcpOpPtr& op) {
    if (op->boundLink.get() == this) return;
    if (op->boundLink) op->boundLink->unbindOp(*op);
    routes.bindOp(op);
    op->boundLink = shared_from_this();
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
    const TcpClientConfig config = getTcpClientConfig();
    connectTimer.expires_after(
        seconds(reconnecting ? std::min(config.connectTimeout, config.reconnectTimeout)
                             : config.connectTimeout));
    connectTimer.async_wait([self, myAttempt](const asio::error_code& e) {
        if (e || self->attempt != myAttempt || self->state != connecting) return;
        asio::error_code ignored;
        self->socket->close(ignored);
        self->connectFailed("Connection timed out");
    });
    asio::async_connect(*socket, endpoints,
                        [self, myAttempt, sock = socket](const asio::error_code& e,
                                                         const asio::ip::tcp::endpoint&) {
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
    bool needed = !routes.channelList(true).empty();
    if (!needed || state != idle) return;
    auto self = shared_from_this();
    retryTimer.expires_after(seconds(backoff));
    backoff = std::min(backoff * 2, getTcpClientConfig().reconnectMaxDelay);
    retryTimer.async_wait([self](const asio::error_code& e) {
        if (!e && self->state == idle) self->connect();
    });
}

namespace {
std::string secondsText(double s) {
    std::ostringstream text;
    text << s << " s";
    return text.str();
}
}  // namespace

void ServerLink::connectedNow() {
    state = connected;
    backoff = 0.05;
    const TcpClientConfig config = getTcpClientConfig();
    heartbeatInterval = config.heartbeatInterval;
    heartbeatTimeout = config.heartbeatTimeout;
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
                    std::cerr << "tcp provider: closing connection to " << l->address.text << ": "
                              << why.substr(10) << std::endl;
                else if (!l->routes.channelList(false).empty())
                    std::cerr << "tcp provider: connection to " << l->address.text
                              << " lost: " << why << std::endl;
                l->lost(why);
            }
        });
    if (reconnecting) {
        reconnecting = false;
        const std::chrono::duration<double> away = Clock::now() - lostAt;
        std::cerr << "tcp provider: connected to " << address.text << " again after "
                  << secondsText(std::round(away.count() * 10) / 10) << std::endl;
    }
    watchLiveness();
    // Channels that were here before the connection went: ask for them again.
    for (auto& ch : routes.channelList(true)) {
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
    livenessTimer.cancel();
    if (connection) connection->close();
    connection.reset();
    if (!routes.channelList(true).empty() && !reconnecting) {
        reconnecting = true;
        lostAt = Clock::now();
    }
    for (auto& ch : routes.channelList(false))
        ch->onLinkLost("connection to " + address.text + " lost: " + why);
    scheduleReconnect();
}

void ServerLink::handle(wire::Frame& frame) {
    try {
        routes.route(frame);
    } catch (const std::exception& e) {
        std::cerr << "tcp provider: closing connection to " << address.text
                  << ": malformed frame (command " << frame.command << "): " << e.what()
                  << std::endl;
        lost(e.what());
    }
}

void ServerLink::watchLiveness() {
    // Often enough that a heartbeat goes out within half an interval of its time and silence
    // is noticed within a quarter of the time-out.
    const double tick = std::max(std::min(heartbeatInterval / 2, heartbeatTimeout / 4), 0.001);
    livenessTimer.expires_after(seconds(tick));
    std::weak_ptr<ServerLink> weak = shared_from_this();
    std::weak_ptr<Connection> watched = connection;
    livenessTimer.async_wait([weak, watched](const asio::error_code& e) {
        auto l = weak.lock();
        if (e || !l || l->state != connected || !l->connection || l->connection != watched.lock())
            return;
        l->checkLiveness();
    });
}

void ServerLink::checkLiveness() {
    const auto now = Clock::now();
    if (!connection->heardWithin(now, seconds(heartbeatTimeout))) {
        std::cerr << "tcp provider: closing connection to " << address.text
                  << ": nothing heard for " << secondsText(heartbeatTimeout)
                  << " (heartbeatTimeout)" << std::endl;
        lost("nothing heard from the server for " + secondsText(heartbeatTimeout));
        return;
    }
    connection->heartbeatIfQuiet(now, seconds(heartbeatInterval));
    watchLiveness();
}

}  // namespace quarn::tessil::tcpclient
