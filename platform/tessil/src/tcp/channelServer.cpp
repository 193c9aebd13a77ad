// The channel server: accepts "tcp" clients and hands each connection to a Session
// (session.cpp), which serves its remote channels, gets, puts and monitors with operations of
// the "local" provider.
//
// Threads: several I/O threads (ChannelServerConfig::ioThreads), each running an io_context
// of its own. A connection is placed, when accepted, on the thread serving the fewest and
// stays there, so that connections are served side by side and a session's own state needs no
// lock. The first thread also runs the acceptor; each thread sweeps its own sessions for
// time-outs.
//
// Bounds: everything a client can make the server hold is limited by ChannelServerConfig, per
// connection (channels, operations, queued answers, monitor credit and queue, request size)
// and in total (connections, memory of frames still arriving). A bound that bites says so in
// one line on standard error.
#include <unistd.h>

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

ChannelServer::Impl::Impl(const ChannelServerConfig& c)
    : config(c),
      ioThreads([&] {
          std::vector<std::unique_ptr<IoThread>> threads(
              std::clamp<std::size_t>(c.ioThreads, 1, ChannelServerConfig::maxIoThreads));
          for (auto& t : threads) t = std::make_unique<IoThread>();
          return threads;
      }()),
      acceptor(*ioThreads.front()->io),
      acceptTimer(*ioThreads.front()->io) {
    config.ioThreads = ioThreads.size();
}

ChannelServer::Impl::IoThread& ChannelServer::Impl::leastLoaded() {
    IoThread* best = ioThreads.front().get();
    std::size_t fewest = std::size_t(-1);
    for (const auto& t : ioThreads) {
        lumet::Lock guard(t->mutex);
        if (t->sessions.size() < fewest) {
            fewest = t->sessions.size();
            best = t.get();
        }
    }
    return *best;
}

void ChannelServer::Impl::accept() {
    acceptor.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket accepted) {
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
        if (nConnections.load() >= config.maxConnections) {
            if (!refusing)
                say("refusing connections beyond " + std::to_string(config.maxConnections) +
                    " (maxConnections)");
            refusing = true;
            nBoundClosures++;
            asio::error_code ignored;
            accepted.close(ignored);
            return accept();
        }
        refusing = false;
        // Placed as it arrives, by the load of this moment: the descriptor moves to a socket of
        // the chosen thread's io_context.
        IoThread& home = leastLoaded();
        asio::ip::tcp::socket socket(*home.io);
        asio::error_code moved;
        const auto protocol = accepted.local_endpoint(moved).protocol();
        if (!moved) {
            const auto fd = accepted.release(moved);
            if (!moved) {
                socket.assign(protocol, fd, moved);
                if (moved) ::close(fd);
            }
        }
        if (moved) return accept();  // the connection went before it was placed
        Connection::Limits limits{config.maxFrameSize, config.maxRequestFrameSize, arriving,
                                  queued};
        // Made here, started on its own thread: from then on only that thread touches it.
        auto session = std::make_shared<Session>(
            *this, home.io, std::make_shared<Connection>(std::move(socket), limits));
        {
            lumet::Lock guard(home.mutex);
            home.sessions.insert(session);
        }
        nConnections++;
        asio::post(*home.io, [this, session] {
            // After destroy() began, this thread may already have ended its sessions.
            if (stopping.load())
                session->end("");
            else
                session->start();
        });
        accept();
    });
}

void ChannelServer::Impl::removeSession(const SessionPtr& session) {
    for (const auto& t : ioThreads) {
        if (t->io != session->io) continue;
        std::set<SessionPtr>::node_type entry;  // let go of after the lock
        lumet::Lock guard(t->mutex);
        entry = t->sessions.extract(session);
        return;
    }
}

Session* ChannelServer::Impl::closeLargestQueue(std::size_t adding) {
    SessionPtr largest;
    std::size_t most = 0, open = 0;
    for (const auto& t : ioThreads) {
        std::vector<SessionPtr> all;
        {
            lumet::Lock guard(t->mutex);
            all.assign(t->sessions.begin(), t->sessions.end());
        }
        for (const SessionPtr& s : all) {
            const std::size_t q = s->connection->queuedBytes();
            open += q;
            if (q > most) {
                most = q;
                largest = s;
            }
        }
    }
    // The budget also counts what connections that have just ended still hold until their
    // aborted writes let go (on their own threads): that is no one's to give up.
    if (!largest || open + adding <= config.maxQueuedBytes) return nullptr;
    const std::string why = "answers queued for all connections would pass " +
                            std::to_string(config.maxQueuedBytes) +
                            " bytes (maxQueuedBytes), and this connection held the most of them (" +
                            std::to_string(most) + " bytes)";
    if (largest->io->get_executor().running_in_this_thread()) {
        largest->endForBound(why);
    } else {
        // Its own thread ends it; until then every answer that passes the bound asks again,
        // which ends it only once.
        asio::post(*largest->io, [weak = std::weak_ptr<Session>(largest), why] {
            if (SessionPtr s = weak.lock()) s->endForBound(why);
        });
    }
    return largest.get();
}

std::vector<std::size_t> ChannelServer::Impl::sessionsPerThread() const {
    std::vector<std::size_t> counts;
    for (const auto& t : ioThreads) {
        lumet::Lock guard(t->mutex);
        counts.push_back(t->sessions.size());
    }
    return counts;
}

void ChannelServer::Impl::sweep(IoThread& thread) {
    const double period =
        std::clamp(std::min({config.frameTimeout / 4, config.idleTimeout / 4,
                             config.heartbeatInterval / 2, config.heartbeatTimeout / 4}),
                   0.001, 1.0);
    thread.sweepTimer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(period)));
    thread.sweepTimer.async_wait([this, &thread](const asio::error_code& ec) {
        if (ec) return;
        const auto now = Connection::Clock::now();
        std::vector<SessionPtr> all;
        {
            lumet::Lock guard(thread.mutex);
            all.assign(thread.sessions.begin(), thread.sessions.end());
        }
        for (const SessionPtr& s : all) s->checkTimes(now);
        sweep(thread);
    });
}

void ChannelServer::Impl::stopAccepting() {
    asio::error_code ignored;
    acceptor.close(ignored);
    acceptTimer.cancel();
}

void ChannelServer::Impl::shutdown(IoThread& thread) {
    thread.sweepTimer.cancel();
    std::vector<SessionPtr> all;
    {
        lumet::Lock guard(thread.mutex);
        all.assign(thread.sessions.begin(), thread.sessions.end());
    }
    for (const SessionPtr& s : all) s->end("");
    thread.io->stop();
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
    auto impl = std::make_shared<Impl>(config);
    impl->config.maxMonitorQueue = std::max<std::uint32_t>(impl->config.maxMonitorQueue, 1);
    impl->arriving = std::make_shared<wire::ByteBudget>(config.maxArrivingBytes);
    try {
        asio::ip::address address = bindAddressOf(*impl->ioThreads.front()->io, config.bindAddress);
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
    for (const auto& t : impl->ioThreads) {
        impl->sweep(*t);
        t->thread = std::thread([io = t->io] {
            try {
                io->run();
            } catch (const std::exception& e) {
                std::cerr << "channelServer: I/O thread ended: " << e.what() << std::endl;
            }
        });
    }
    return ChannelServerPtr(new ChannelServer(std::move(impl)));
}

ChannelServer::ChannelServer(std::shared_ptr<Impl> impl) : impl(std::move(impl)) {}
ChannelServer::~ChannelServer() { destroy(); }

void ChannelServer::destroy() {
    lumet::Lock guard(impl->destroyMutex);
    if (impl->destroyed) return;
    impl->destroyed = true;
    impl->stopping = true;
    Impl* raw = impl.get();
    asio::post(*impl->ioThreads.front()->io, [raw] { raw->stopAccepting(); });
    for (const auto& t : impl->ioThreads)
        asio::post(*t->io, [raw, thread = t.get()] { raw->shutdown(*thread); });
    for (const auto& t : impl->ioThreads)
        if (t->thread.joinable()) t->thread.join();
    // With every thread ended: a connection accepted as destroy() began may have been placed on
    // a thread that had already shut down; it never started, and ends here.
    for (const auto& t : impl->ioThreads) {
        std::vector<SessionPtr> left;
        {
            lumet::Lock sessionsGuard(t->mutex);
            left.assign(t->sessions.begin(), t->sessions.end());
        }
        for (const SessionPtr& s : left) s->end("");
    }
    // What is still queued is the aborted reads and writes of closed sockets and handlers for
    // sessions that have ended; run here, they let go of the connections and the frames (and
    // the arrays those hold) now rather than when the server object goes.
    for (const auto& t : impl->ioThreads) {
        t->io->restart();
        try {
            t->io->poll();
        } catch (const std::exception& e) {
            say(std::string("ending the I/O threads' work: ") + e.what());
        }
    }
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
std::size_t ChannelServer::numberIoThreads() const { return impl->ioThreads.size(); }
std::vector<std::size_t> ChannelServer::connectionsPerIoThread() const {
    return impl->sessionsPerThread();
}

}  // namespace quarn::tessil
