// The channel server: accepts "tcp" clients and hands each connection to a Session
// (session.cpp), which serves its remote channels, gets, puts and monitors with operations of
// the "local" provider.
//
// Threads: one I/O thread runs the acceptor, every connection and every session's state.
//
// Bounds: everything a client can make the server hold is limited by ChannelServerConfig, per
// connection (channels, operations, queued answers, monitor credit and queue, request size)
// and in total (connections, memory of frames still arriving). A bound that bites says so in
// one line on standard error.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>

#include "channelServerImpl.h"
#include "session.h"

namespace quarn::tessil {

using namespace quarn::lumet;
using serving::say;
using serving::Session;
using serving::SessionPtr;

namespace serving {

void say(const std::string& text) { std::cerr << "channelServer: " << text << std::endl; }

std::string numberText(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}
std::string secondsText(double s) { return numberText(s) + " s"; }

}  // namespace serving

void ChannelServer::Impl::accept() {
    acceptor.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
            const int e = ec.value();
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
                // Out of descriptors or memory: the waiting connection stays in the backlog, and
                // trying again at once would spin. The connections there are go on meanwhile.
                if (!acceptStalled)
                    say("cannot accept connections: " + ec.message() +
                        "; trying again every 0.1 s");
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
                say("refusing connections beyond " + std::to_string(config.maxConnections) +
                    " (maxConnections)");
            refusing = true;
            nBoundClosures++;
            asio::error_code ignored;
            socket.close(ignored);
            return accept();
        }
        refusing = false;
        Connection::Limits limits{config.maxFrameSize, config.maxRequestFrameSize, arriving,
                                  queued};
        auto session = std::make_shared<Session>(
            *this, std::make_shared<Connection>(std::move(socket), limits));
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
    largest->endForBound("answers queued for all connections would pass " +
                         std::to_string(config.maxQueuedBytes) +
                         " bytes (maxQueuedBytes), and this connection held the most of them (" +
                         std::to_string(most) + " bytes)");
    return largest.get();
}

void ChannelServer::Impl::sweep() {
    const double period =
        std::clamp(std::min({config.frameTimeout / 4, config.idleTimeout / 4,
                             config.heartbeatInterval / 2, config.heartbeatTimeout / 4}),
                   0.001, 1.0);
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
std::uint64_t parseCount(const std::string& name, const std::string& text, bool bytes,
                         std::uint64_t max) {
    std::size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    std::uint64_t shift = 0;
    const std::string suffix = text.substr(digits);
    if (bytes && (suffix == "K" || suffix == "k"))
        shift = 10;
    else if (bytes && (suffix == "M" || suffix == "m"))
        shift = 20;
    else if (bytes && (suffix == "G" || suffix == "g"))
        shift = 30;
    else if (!suffix.empty())
        digits = 0;
    const std::string what = bytes ? "a byte count (with K, M or G if wanted)" : "a whole number";
    if (digits == 0 || digits > 18)
        throw std::invalid_argument(name + " must be " + what + ", got \"" + text + "\"");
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
        throw std::invalid_argument(name + " must be a positive number of seconds, got \"" + text +
                                    "\"");
    return s;
}

template <typename T>
Limit countLimit(const char* name, T ChannelServerConfig::*member, bool bytes) {
    return Limit{name,
                 [=](ChannelServerConfig& c, const std::string& v) {
                     c.*member =
                         static_cast<T>(parseCount(name, v, bytes, std::numeric_limits<T>::max()));
                 },
                 [=](const ChannelServerConfig& c) { return std::to_string(c.*member); }};
}

Limit secondsLimit(const char* name, double ChannelServerConfig::*member) {
    return Limit{
        name,
        [=](ChannelServerConfig& c, const std::string& v) { c.*member = parseSeconds(name, v); },
        [=](const ChannelServerConfig& c) { return serving::numberText(c.*member); }};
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
        secondsLimit("heartbeatInterval", &C::heartbeatInterval),
        secondsLimit("heartbeatTimeout", &C::heartbeatTimeout),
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
    auto results =
        resolver.resolve(text, "", asio::ip::resolver_base::passive);  // throws when unknown
    for (const auto& r : results)
        if (r.endpoint().address().is_v4()) return r.endpoint().address();
    return results.begin()->endpoint().address();
}
}  // namespace

void setServerLimit(ChannelServerConfig& config, const std::string& name,
                    const std::string& value) {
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
        impl->allowPuts =
            config.puts == ChannelServerConfig::Puts::Allow ||
            (config.puts == ChannelServerConfig::Puts::Default && address.is_loopback());
    } catch (const std::exception& e) {
        if (error)
            *error = Status::error("cannot listen on " + config.bindAddress + ":" +
                                   std::to_string(config.port) + ": " + e.what());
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
    lumet::Lock guard(impl->destroyMutex);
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
