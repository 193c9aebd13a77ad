// sorvend-attack: a client that misbehaves against a channel server on 127.0.0.1, for a bounded
// time, to measure what the server's bounds cost it and its well-behaved clients
// (scripts/attack-table.sh runs it beside sorvend-perf). It only ever connects to 127.0.0.1.
//
//   sorvend-attack ATTACK --port P [--seconds S] [--connections N] [--monitors M]
//                  [--channel NAME] [--frame-size B] [--request-size B] [--fields N]
//
// Attacks (the sizes default to the server's default bounds):
//   credit    N connections, each a monitor started with credit 2^32-1, nothing read after
//   queue     N connections, each M monitors asking queueSize=1000, started 10 ms apart with
//             credit 0
//   gets      N connections, each sending a get every 5 ms, the answers never read
//   held      N connections, each a put frame announcing --frame-size bytes, all but 4 KiB sent,
//             then held
//   bigframe  connection after connection sending a request frame over --request-size (a
//             name one byte too long, or a header claiming 2^40 bytes)
//   fields    connection after connection sending a request of --fields string fields
//   strings   connection after connection sending a request holding a string[] of empty
//             strings whose count is the remaining bytes / 4, filling --request-size
//   idle      N connections that send nothing
//   limits    one connection asking for 10100 channels and 10100 gets, then a get on one
//   churn     connection after connection asking for 20000 channels (a get on every tenth),
//             then gone without a word
//
// Ends after --seconds (every wait inside is bounded by it) and prints one line:
//   # sorvend-attack ATTACK connections=.. closedByServer=.. <what it saw>
// Exit status: 0 done, 1 the server could not be reached, 2 bad arguments.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quarn/lumet/createRequest.h"
#include "quarn/lumet/data.h"
#include "quarn/lumet/fieldTypes.h"
#include "wire.h"

namespace {

namespace wire = quarn::tessil::wire;
using namespace quarn::lumet;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string attack;
    unsigned short port = 0;
    double seconds = 10;
    std::size_t connections = 0;  // 0: the attack's own default
    std::size_t monitors = 1;
    std::string channel = "arrayPerformance";
    std::size_t frameSize = std::size_t(256) << 20;
    std::size_t requestSize = std::size_t(64) << 10;
    std::size_t fields = 257;
};

Clock::time_point deadline;  // the end of the run; no wait goes past it

bool timeLeft() { return Clock::now() < deadline; }

// ---- one connection, every wait bounded by the run's deadline

class Conn {
public:
    explicit Conn(unsigned short port, int receiveBuffer = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        if (receiveBuffer > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Without blocking, so that a server whose backlog is full cannot hold us past 5 s.
        int error = 0;
        socklen_t length = sizeof error;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 &&
            (errno != EINPROGRESS || !waitFor(POLLOUT, 5.0) ||
             ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Conn() {
        if (fd >= 0) ::close(fd);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    bool connected() const { return fd >= 0; }

    bool send(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        while (size > 0 && fd >= 0 && !eof) {
            const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                p += n;
                size -= static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!waitFor(POLLOUT, patience)) return false;
            } else {
                eof = true;
            }
        }
        return size == 0;
    }
    bool send(const wire::OutFrame& f) {
        bool ok = true;
        f.forEachPiece([&](const void* p, std::size_t n) { ok = ok && send(p, n); });
        return ok;
    }
    // The next frame, or none at the end of the connection or of the run.
    std::optional<wire::Frame> next() {
        while (!assembler.hasFrame()) {
            if (eof || !waitFor(POLLIN, patience)) return std::nullopt;
            auto space = assembler.prepare();
            const ssize_t n = ::recv(fd, space.first, space.second, 0);
            if (n > 0) {
                if (!assembler.commit(static_cast<std::size_t>(n))) eof = true;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                eof = true;
            }
        }
        return assembler.takeFrame();
    }
    std::optional<wire::Frame> await(std::uint16_t command) {
        while (auto f = next())
            if (f->command == command) return f;
        return std::nullopt;
    }
    // Reads and drops everything until the server closes, for at most `seconds`; true when it
    // closed.
    bool closedByServer(double seconds = 2.0) {
        const double before = patience;
        patience = seconds;
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(seconds));
        while (Clock::now() < until && next()) {
        }
        patience = before;
        return eof;
    }
    // Whether the server has closed, told without reading what it sent.
    bool hungUp() {
        if (eof || fd < 0) return true;
        pollfd p{fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) eof = true;
        return eof;
    }

private:
    // Waits for `events` at most `seconds`, and never past the run's deadline.
    bool waitFor(short events, double seconds) {
        const auto until =
            std::min(deadline, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(seconds)));
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0 || fd < 0) return false;
            pollfd p{fd, events, 0};
            const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return false;
        }
    }
    int fd = -1;
    bool eof = false;
    double patience = 1e9;  // seconds a send or receive may wait (the run's deadline bounds it too)
    wire::FrameAssembler assembler{std::size_t(1) << 31};
};
using ConnPtr = std::unique_ptr<Conn>;

// ---- frames

wire::OutFrame createChannel(std::uint32_t id, const std::string& name) {
    return wire::encode(wire::CreateChannel{id, name});
}

// `cmd` is one of the three commands that create an operation.
wire::OutFrame createOp(wire::Command cmd, std::uint32_t channelId, std::uint32_t opId,
                        const PVStructurePtr& req) {
    switch (cmd) {
        case wire::cmdCreateGet:
            return wire::encode(wire::CreateGet{channelId, opId, req});
        case wire::cmdCreatePut:
            return wire::encode(wire::CreatePut{channelId, opId, req});
        case wire::cmdCreateMonitor:
            return wire::encode(wire::CreateMonitor{channelId, opId, req});
        default:
            throw std::invalid_argument("not a command that creates an operation");
    }
}

wire::OutFrame ids(wire::Command cmd, std::uint32_t a, std::uint32_t b) {
    wire::Writer w(cmd);
    w.u32(a);
    w.u32(b);
    return w.finish();
}

// monitorStart with a window of `count` updates and no bound in bytes.
wire::OutFrame monitorStart(std::uint32_t opId, std::uint32_t count) {
    return wire::encode(wire::MonitorStart{opId, count, ~std::uint64_t(0)});
}

PVStructurePtr request(const std::string& text) {
    return CreateRequest::create()->createRequest(text);
}

std::vector<std::uint8_t> header(std::uint16_t command, std::uint64_t length) {
    std::vector<std::uint8_t> h(wire::headerSize);
    const std::uint32_t magic = wire::frameMagic;
    const std::uint16_t version = wire::protocolVersion;
    std::memcpy(&h[0], &magic, 4);
    std::memcpy(&h[4], &version, 2);
    std::memcpy(&h[6], &command, 2);
    std::memcpy(&h[8], &length, 8);
    return h;
}

// The status of a channelResult or opConnect.
Status statusOf(const wire::Frame& f) {
    wire::Reader r = f.reader();
    r.u32();
    return r.status();
}

bool opened(Conn& c, std::uint32_t id, const std::string& name) {
    if (!c.send(createChannel(id, name))) return false;
    auto f = c.await(wire::cmdChannelResult);
    return f && statusOf(*f).isOK();
}

// ---- the attacks; each returns what it saw, for the summary line

struct Seen {
    std::size_t connections = 0, closed = 0;
    std::map<std::string, std::size_t> counts;
    std::string text() const {
        std::ostringstream out;
        out << "connections=" << connections << " closedByServer=" << closed;
        for (const auto& [k, v] : counts) out << ' ' << k << '=' << v;
        return out.str();
    }
};

void holdUntilEnd(std::vector<ConnPtr>& conns, Seen& seen) {
    while (timeLeft()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto& c : conns) seen.closed += c->hungUp();
}

Seen credit(const Options& o) {
    Seen seen;
    std::vector<ConnPtr> conns;
    for (std::size_t i = 0; i < (o.connections ? o.connections : 8) && timeLeft(); ++i) {
        auto c = std::make_unique<Conn>(o.port, 4096);
        if (!c->connected()) break;
        ++seen.connections;
        if (opened(*c, 1, o.channel) &&
            c->send(createOp(wire::cmdCreateMonitor, 1, 2,
                             request("record[queueSize=2]field(value)"))) &&
            c->await(wire::cmdOpConnect) && c->send(monitorStart(2, 0xFFFFFFFFu)))
            ++seen.counts["started"];
        conns.push_back(std::move(c));
    }
    holdUntilEnd(conns, seen);
    return seen;
}

Seen queue(const Options& o) {
    Seen seen;
    std::vector<ConnPtr> conns;
    const PVStructurePtr req = request("record[queueSize=1000]field(value)");
    for (std::size_t i = 0; i < (o.connections ? o.connections : 8) && timeLeft(); ++i) {
        auto c = std::make_unique<Conn>(o.port);
        if (!c->connected()) break;
        ++seen.connections;
        if (opened(*c, 1, o.channel)) {
            for (std::uint32_t m = 0; m < o.monitors && timeLeft(); ++m) {
                if (!c->send(createOp(wire::cmdCreateMonitor, 1, 10 + m, req))) break;
                auto f = c->await(wire::cmdOpConnect);
                if (!f || !statusOf(*f).isOK() || !c->send(monitorStart(10 + m, 0))) break;
                ++seen.counts["started"];
                // Apart in time, so that each monitor's queue holds arrays of its own.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        conns.push_back(std::move(c));
    }
    holdUntilEnd(conns, seen);
    return seen;
}

Seen gets(const Options& o) {
    Seen seen;
    std::vector<ConnPtr> conns;
    for (std::size_t i = 0; i < (o.connections ? o.connections : 4) && timeLeft(); ++i) {
        auto c = std::make_unique<Conn>(o.port, 4096);
        if (!c->connected()) break;
        ++seen.connections;
        if (opened(*c, 1, o.channel) &&
            c->send(createOp(wire::cmdCreateGet, 1, 2, request("field(value)"))) &&
            c->await(wire::cmdOpConnect))
            conns.push_back(std::move(c));
    }
    for (std::uint32_t seq = 1; timeLeft(); ++seq) {
        std::size_t open = 0;
        for (auto& c : conns) {
            if (c->hungUp()) continue;
            ++open;
            if (c->send(ids(wire::cmdGet, 2, seq))) ++seen.counts["gets"];
        }
        if (open == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    holdUntilEnd(conns, seen);
    return seen;
}

Seen held(const Options& o) {
    Seen seen;
    std::vector<ConnPtr> conns;
    const std::vector<std::uint8_t> zeros(std::size_t(1) << 20, 0);
    for (std::size_t i = 0; i < (o.connections ? o.connections : 5) && timeLeft(); ++i) {
        auto c = std::make_unique<Conn>(o.port);
        if (!c->connected()) break;
        ++seen.connections;
        const std::vector<std::uint8_t> h = header(wire::cmdPut, o.frameSize);
        bool ok = c->send(h.data(), h.size());
        for (std::size_t left = o.frameSize - 4096; ok && left > 0;) {
            const std::size_t n = std::min(left, zeros.size());
            ok = c->send(zeros.data(), n);
            left -= n;
        }
        if (ok) ++seen.counts["held"];
        conns.push_back(std::move(c));
    }
    holdUntilEnd(conns, seen);
    return seen;
}

// Connection after connection, each sending what `frame(i)` gives, until the run ends (at
// most 50000); counts those the server closed.
template <typename F>
Seen oneShots(const Options& o, F frame) {
    Seen seen;
    for (std::size_t i = 0; i < 50000 && timeLeft(); ++i) {
        Conn c(o.port);
        if (!c.connected()) break;
        ++seen.connections;
        if (frame(c, i) && c.closedByServer()) ++seen.closed;
    }
    return seen;
}

Seen bigframe(const Options& o) {
    const std::string name(o.requestSize - 8 + 1, 'x');
    return oneShots(o, [&](Conn& c, std::size_t i) {
        if (i % 2) return c.send(createChannel(1, name));
        const std::vector<std::uint8_t> h = header(wire::cmdCreateGet, std::uint64_t(1) << 40);
        return c.send(h.data(), h.size());
    });
}

Seen fields(const Options& o) {
    FieldBuilder b;
    for (std::size_t i = 0; i < o.fields; ++i) b.add("f" + std::to_string(i), pvString);
    const PVStructurePtr wide = getLumetCreate()->createPVStructure(b.createStructure());
    return oneShots(o, [&](Conn& c, std::size_t) {
        return opened(c, 1, o.channel) && c.send(createOp(wire::cmdCreateGet, 1, 2, wide));
    });
}

Seen strings(const Options& o) {
    wire::Writer w(wire::cmdCreateGet);
    w.u32(1);
    w.u32(2);
    w.u8(1);  // a request: {s: string[]}
    w.u8(2);
    w.string("");
    w.u32(1);
    w.string("s");
    w.u8(1);
    w.u8(pvString);
    const std::size_t prefix = 4 + 4 + 1 + 1 + 4 + 4 + 5 + 1 + 1 + 8;
    const std::uint64_t count = (o.requestSize - prefix) / 4;
    w.u64(count);
    const std::vector<std::uint8_t> empty(count * 4, 0);
    w.raw(empty.data(), empty.size());
    const wire::OutFrame frame = w.finish();
    return oneShots(o,
                    [&](Conn& c, std::size_t) { return opened(c, 1, o.channel) && c.send(frame); });
}

Seen idle(const Options& o) {
    Seen seen;
    std::vector<ConnPtr> conns;
    for (std::size_t i = 0; i < (o.connections ? o.connections : 1100) && timeLeft(); ++i) {
        auto c = std::make_unique<Conn>(o.port);
        if (!c->connected()) {
            ++seen.counts["connectFailed"];
            break;
        }
        ++seen.connections;
        conns.push_back(std::move(c));
    }
    holdUntilEnd(conns, seen);
    return seen;
}

// Asks for `channels` channels (a get on every `getEvery`-th, or `gets` gets on channel 1),
// reading the answers in batches; counts the refusals.
void askMany(Conn& c, const Options& o, std::size_t channels, std::size_t getEvery,
             std::size_t gets, Seen& seen) {
    const PVStructurePtr req = request("field(value)");
    std::size_t asked = 0;
    // Channel results and operation connects, in whatever order they come.
    auto answers = [&](std::size_t channelResults, std::size_t opConnects) {
        while (channelResults + opConnects > 0) {
            auto f = c.next();
            if (!f) return false;
            std::size_t& left = f->command == wire::cmdChannelResult ? channelResults : opConnects;
            if ((f->command != wire::cmdChannelResult && f->command != wire::cmdOpConnect) ||
                left == 0)
                continue;
            --left;
            ++seen.counts[statusOf(*f).isOK() ? "ok" : "refused"];
        }
        return true;
    };
    for (std::uint32_t first = 1; first <= channels && timeLeft(); first += 1000) {
        std::size_t ops = 0, chans = 0;
        for (std::uint32_t id = first; id < first + 1000 && id <= channels; ++id, ++chans) {
            if (!c.send(createChannel(id, o.channel))) return;
            if (getEvery && id % getEvery == 0) {
                if (!c.send(createOp(wire::cmdCreateGet, id, id, req))) return;
                ++ops;
            }
        }
        asked += chans;
        if (!answers(chans, ops)) return;
    }
    for (std::uint32_t first = 1; first <= gets && timeLeft(); first += 1000) {
        std::size_t ops = 0;
        for (std::uint32_t id = first; id < first + 1000 && id <= gets; ++id, ++ops)
            if (!c.send(createOp(wire::cmdCreateGet, 1, 1000000 + id, req))) return;
        if (!answers(0, ops)) return;
    }
    seen.counts["asked"] += asked;
}

Seen limits(const Options& o) {
    Seen seen;
    std::vector<ConnPtr> conns;
    conns.push_back(std::make_unique<Conn>(o.port));
    Conn& c = *conns.back();
    if (!c.connected()) return seen;
    seen.connections = 1;
    askMany(c, o, 10100, 0, 10100, seen);
    // Still usable after the refusals: a get on one of the gets it was given.
    if (c.send(ids(wire::cmdGet, 1000001, 1))) {
        auto f = c.await(wire::cmdGetDone);
        if (f) {
            wire::Reader r = f->reader();
            r.u32();
            r.u32();
            ++seen.counts[r.status().isOK() ? "getAfterwards" : "getAfterwardsFailed"];
        }
    }
    holdUntilEnd(conns, seen);
    return seen;
}

Seen churn(const Options& o) {
    Seen seen;
    while (timeLeft()) {
        Conn c(o.port);
        if (!c.connected()) break;
        ++seen.connections;
        askMany(c, o, 20000, 10, 0, seen);
        ++seen.counts["cycles"];
    }  // closed without destroying anything, as when the process dies
    return seen;
}

// A command line that cannot be used; main says why, shows the usage and exits with 2.
struct BadArguments {
    std::string why;
};

[[noreturn]] void usage(const std::string& why) { throw BadArguments{why}; }

int showUsage(const std::string& why) {
    std::cerr
        << "sorvend-attack: " << why << "\n"
        << "usage: sorvend-attack credit|queue|gets|held|bigframe|fields|strings|idle|limits|churn"
           " --port P [--seconds S] [--connections N] [--monitors M] [--channel NAME]"
           " [--frame-size B] [--request-size B] [--fields N]\n";
    return 2;
}

Options parse(int argc, char** argv) {
    Options o;
    if (argc < 2) usage("no attack named");
    o.attack = argv[1];
    for (int i = 2; i < argc; i += 2) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) usage(flag + " needs a value");
        const std::string value = argv[i + 1];
        try {
            std::size_t used = 0;
            if (flag == "--channel") {
                o.channel = value;
                continue;
            }
            const double number = std::stod(value, &used);
            if (used != value.size() || !(number >= 0)) throw std::invalid_argument(value);
            if (flag == "--port" && number >= 1 && number <= 65535)
                o.port = static_cast<unsigned short>(number);
            else if (flag == "--seconds" && number > 0 && number <= 3600)
                o.seconds = number;
            else if (flag == "--connections")
                o.connections = static_cast<std::size_t>(number);
            else if (flag == "--monitors" && number >= 1)
                o.monitors = static_cast<std::size_t>(number);
            else if (flag == "--frame-size" && number >= 8192)
                o.frameSize = static_cast<std::size_t>(number);
            else if (flag == "--request-size" && number >= 64)
                o.requestSize = static_cast<std::size_t>(number);
            else if (flag == "--fields" && number >= 1)
                o.fields = static_cast<std::size_t>(number);
            else
                usage("bad " + flag + " " + value);
        } catch (const std::exception&) {
            usage("bad " + flag + " " + value);
        }
    }
    if (o.port == 0) usage("--port is required");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        o = parse(argc, argv);
    } catch (const BadArguments& bad) {
        return showUsage(bad.why);
    }
    ::signal(SIGPIPE, SIG_IGN);
    const std::map<std::string, Seen (*)(const Options&)> attacks = {
        {"credit", credit},     {"queue", queue},   {"gets", gets},       {"held", held},
        {"bigframe", bigframe}, {"fields", fields}, {"strings", strings}, {"idle", idle},
        {"limits", limits},     {"churn", churn},
    };
    auto it = attacks.find(o.attack);
    if (it == attacks.end()) return showUsage("unknown attack " + o.attack);
    const auto start = Clock::now();
    deadline = start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(o.seconds));
    {
        Conn probe(o.port);
        if (!probe.connected()) {
            std::cerr << "sorvend-attack: nothing listens on 127.0.0.1:" << o.port << "\n";
            return 1;
        }
    }
    const Seen seen = it->second(o);
    std::cout << "# sorvend-attack " << o.attack << ' ' << seen.text()
              << " seconds=" << std::chrono::duration<double>(Clock::now() - start).count()
              << std::endl;
    return 0;
}
