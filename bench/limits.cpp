#include "limits.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "quarn/lumet/sharedVector.h"

#ifdef QUARN_BENCH_HAVE_ZMQ
#include <zmq.h>
#endif

namespace quarn::bench {

namespace {

// Keeps the compiler from dropping writes to memory nobody reads.
inline void clobber(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

struct Socket {
    int fd = -1;
    explicit Socket(int fd) : fd(fd) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

void check(bool ok, const char* what) {
    if (!ok) throw std::system_error(errno, std::generic_category(), what);  // "what: reason"
}

// A connected pair of loopback TCP sockets.
std::pair<int, int> loopbackPair() {
    Socket listener(::socket(AF_INET, SOCK_STREAM, 0));
    check(listener.fd >= 0, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
    check(::listen(listener.fd, 1) == 0, "listen");
    socklen_t length = sizeof address;
    check(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) == 0,
          "getsockname");
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    check(client >= 0, "socket");
    check(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "connect");
    int server = ::accept(listener.fd, nullptr, nullptr);
    check(server >= 0, "accept");
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {client, server};
}

// Both ends of one loopback TCP connection, closed together.
struct Loopback {
    Loopback() : Loopback(loopbackPair()) {}
    Socket client, server;

private:
    explicit Loopback(std::pair<int, int> fds) : client(fds.first), server(fds.second) {}
};

// True (and says so in the note) when a transfer scenario has no elements to move.
bool nothingToSend(Result& result) {
    if (result.size != 0) return false;
    result.note = "nothing to send";
    return true;
}

// Sends all of `bytes` bytes; false when the connection went.
bool sendAll(int fd, const void* data, std::size_t bytes) {
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
        ssize_t n = ::send(fd, p, bytes, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        bytes -= static_cast<std::size_t>(n);
    }
    return true;
}

// Receives exactly `bytes` bytes; false when the connection went. With `lowWater` it reads as
// the platform's connections do: without blocking, and between reads it waits in poll() with
// the socket's low-water mark (SO_RCVLOWAT) at 256 KiB or what is still to come if less, so it
// is woken once a good part has arrived rather than for every segment. (A blocking recv() must
// not be combined with the mark: what it has already taken no longer counts towards the mark,
// and it would wait for ever for the rest of an array.)
bool receiveAll(int fd, void* data, std::size_t bytes, bool lowWater = false) {
    char* p = static_cast<char*>(data);
    int mark = 0;
    while (bytes > 0) {
        ssize_t n = ::recv(fd, p, bytes, lowWater ? MSG_DONTWAIT : 0);
        if (n < 0 && lowWater && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int wanted =
                static_cast<int>(std::min<std::size_t>(bytes, std::size_t{256} * 1024));
            if (wanted != mark &&
                ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &wanted, sizeof wanted) == 0)
                mark = wanted;
            pollfd readable{fd, POLLIN, 0};
            if (::poll(&readable, 1, -1) < 0 && errno != EINTR) return false;
            continue;
        }
        if (n <= 0) return false;
        p += n;
        bytes -= static_cast<std::size_t>(n);
    }
    return true;
}

// `buffers` reused buffers filled in turn, a new value per pass. The fill is the platform's own
// (the one every shared_vector is built with), so the limit is the machine's rate and not the
// luck of where this loop's code landed.
Result measureFillOf(const char* name, std::size_t buffers, std::size_t size, double seconds) {
    Result result(name, size);
    std::vector<std::vector<std::int64_t>> arrays(
        buffers, std::vector<std::int64_t>(std::max<std::size_t>(size, 1)));
    std::int64_t value = 0;
    std::size_t next = 0;
    Stopwatch watch;
    std::size_t passes = runFor(seconds, [&] {
        std::int64_t* array = arrays[next].data();
        if (++next == buffers) next = 0;
        lumet::fillElements(array, size, value++);
        clobber(array);
    });
    watch.finish(result);
    result.arrays = static_cast<double>(passes);
    result.elements = result.arrays * static_cast<double>(size);
    return result;
}

}  // namespace

Result measureFill(std::size_t size, double seconds) {
    return measureFillOf("fill", 1, size, seconds);
}

Result measureFillTwoBuffers(std::size_t size, double seconds) {
    return measureFillOf("fill x2", 2, size, seconds);
}

Result measureCopy(std::size_t size, double seconds) {
    Result result("memcpy", size);
    std::vector<std::int64_t> from(std::max<std::size_t>(size, 1), 7), to(from.size());
    Stopwatch watch;
    std::size_t passes = runFor(seconds, [&] {
        std::memcpy(to.data(), from.data(), size * sizeof(std::int64_t));
        clobber(to.data());
    });
    watch.finish(result);
    result.arrays = static_cast<double>(passes);
    result.elements = result.arrays * static_cast<double>(size);
    return result;
}

Result measureRawTcp(std::size_t size, double seconds) {
    Result result("raw tcp", size);
    if (nothingToSend(result)) return result;
    const Loopback link;
    const Socket &client = link.client, &server = link.server;
    const std::size_t bytes = size * sizeof(std::int64_t);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        std::vector<char> array(bytes, 1);
        while (!stop.load(std::memory_order_relaxed))
            if (!sendAll(client.fd, array.data(), bytes)) return;
        ::shutdown(client.fd, SHUT_WR);
    });
    // Whole arrays at a time, at least 1 MiB of them, so small arrays are not read one by one.
    const std::size_t chunk = bytes * std::max<std::size_t>(1, (std::size_t(1) << 20) / bytes);
    std::vector<char> receive(chunk);
    std::size_t received = 0;
    Stopwatch watch;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end &&
           receiveAll(server.fd, receive.data(), chunk, true))
        received += chunk;
    watch.finish(result);
    stop.store(true);
    ::shutdown(server.fd, SHUT_RDWR);
    sender.join();
    const std::size_t wholeElements =
        received / sizeof(std::int64_t);  // a partial one is not counted
    result.elements = static_cast<double>(wholeElements);
    result.arrays = result.elements / static_cast<double>(size);
    return result;
}

Result measureRawTcpPut(std::size_t size, double seconds) {
    Result result("raw tcp put", size);
    if (nothingToSend(result)) return result;
    const Loopback link;
    const Socket &client = link.client, &server = link.server;
    const std::size_t bytes = size * sizeof(std::int64_t);
    constexpr std::size_t answerSize = 16;
    // Two buffers a side, taken in turn: the sender still holds its previous array while it
    // fills the next, and the receiver's previous array is still held by whoever took it.
    std::thread receiver([&] {
        std::vector<std::int64_t> arrays[2] = {std::vector<std::int64_t>(size),
                                               std::vector<std::int64_t>(size)};
        const char answer[answerSize] = {};
        for (std::size_t i = 0;; ++i)
            if (!receiveAll(server.fd, arrays[i % 2].data(), bytes, true) ||
                !sendAll(server.fd, answer, answerSize))
                return;
    });
    std::vector<std::int64_t> arrays[2] = {std::vector<std::int64_t>(size),
                                           std::vector<std::int64_t>(size)};
    std::int64_t value = 0;
    bool broken = false;
    Stopwatch watch;
    std::size_t puts = runFor(seconds, [&] {
        if (broken) return;
        std::vector<std::int64_t>& array = arrays[value % 2];
        lumet::fillElements(array.data(), size, value);
        ++value;
        char answer[answerSize];
        broken =
            !sendAll(client.fd, array.data(), bytes) || !receiveAll(client.fd, answer, answerSize);
    });
    watch.finish(result);
    ::shutdown(client.fd, SHUT_RDWR);
    receiver.join();
    if (broken) result.note = "connection lost";
    result.arrays = static_cast<double>(puts);
    result.elements = result.arrays * static_cast<double>(size);
    return result;
}

#ifdef QUARN_BENCH_HAVE_ZMQ

namespace {

struct ZmqContext {
    void* context = zmq_ctx_new();
    ~ZmqContext() { zmq_ctx_term(context); }
};

void* zmqSocket(void* context, int type, int highWaterMark) {
    void* socket = zmq_socket(context, type);
    int linger = 0;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(socket, ZMQ_SNDHWM, &highWaterMark, sizeof highWaterMark);
    zmq_setsockopt(socket, ZMQ_RCVHWM, &highWaterMark, sizeof highWaterMark);
    int timeout = 200;
    zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    zmq_setsockopt(socket, ZMQ_SNDTIMEO, &timeout, sizeof timeout);
    return socket;
}

std::string bindEphemeral(void* socket) {
    if (zmq_bind(socket, "tcp://127.0.0.1:*") != 0) throw std::runtime_error("zmq_bind failed");
    char endpoint[256];
    size_t length = sizeof endpoint;
    zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &length);
    return endpoint;
}

// A message of `size` elements, filled with `value` in place.
void filledMessage(zmq_msg_t& message, std::size_t size, std::int64_t value) {
    zmq_msg_init_size(&message, size * sizeof(std::int64_t));
    lumet::fillElements(static_cast<std::int64_t*>(zmq_msg_data(&message)), size, value);
}

int highWaterMarkFor(std::size_t size) {
    const std::size_t bytes = std::max<std::size_t>(size * sizeof(std::int64_t), 1);
    return static_cast<int>(std::clamp<std::size_t>((64u << 20) / bytes, 2, 1000));
}

}  // namespace

bool haveZmq() { return true; }

Result measureZmqPushPull(std::size_t size, double seconds) {
    Result result("zmq push/pull", size);
    ZmqContext zmq;
    const int hwm = highWaterMarkFor(size);
    void* pull = zmqSocket(zmq.context, ZMQ_PULL, hwm);
    const std::string endpoint = bindEphemeral(pull);
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
        void* push = zmqSocket(zmq.context, ZMQ_PUSH, hwm);
        zmq_connect(push, endpoint.c_str());
        std::int64_t value = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            zmq_msg_t message;
            filledMessage(message, size, value++);
            if (zmq_msg_send(&message, push, 0) < 0) zmq_msg_close(&message);
        }
        zmq_close(push);
    });
    std::size_t arrays = 0;
    Stopwatch watch;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        zmq_msg_t message;
        zmq_msg_init(&message);
        if (zmq_msg_recv(&message, pull, 0) >= 0) ++arrays;
        zmq_msg_close(&message);
    }
    watch.finish(result);
    stop.store(true);
    pusher.join();
    zmq_close(pull);
    result.arrays = static_cast<double>(arrays);
    result.elements = result.arrays * static_cast<double>(size);
    return result;
}

Result measureZmqReqRep(std::size_t size, double seconds) {
    Result result("zmq req/rep", size);
    ZmqContext zmq;
    void* rep = zmqSocket(zmq.context, ZMQ_REP, 4);
    const std::string endpoint = bindEphemeral(rep);
    std::atomic<bool> stop{false};
    std::thread replier([&] {
        std::int64_t value = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            zmq_msg_t request;
            zmq_msg_init(&request);
            int got = zmq_msg_recv(&request, rep, 0);
            zmq_msg_close(&request);
            if (got < 0) continue;
            zmq_msg_t reply;
            filledMessage(reply, size, value++);
            if (zmq_msg_send(&reply, rep, 0) < 0) zmq_msg_close(&reply);
        }
    });
    void* req = zmqSocket(zmq.context, ZMQ_REQ, 4);
    zmq_connect(req, endpoint.c_str());
    std::size_t arrays = 0;
    Stopwatch watch;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (zmq_send(req, "g", 1, 0) < 0) break;
        zmq_msg_t reply;
        zmq_msg_init(&reply);
        int got = zmq_msg_recv(&reply, req, 0);
        zmq_msg_close(&reply);
        if (got < 0) break;
        ++arrays;
    }
    watch.finish(result);
    stop.store(true);
    replier.join();
    zmq_close(req);
    zmq_close(rep);
    result.arrays = static_cast<double>(arrays);
    result.elements = result.arrays * static_cast<double>(size);
    return result;
}

#else

bool haveZmq() { return false; }

Result measureZmqPushPull(std::size_t size, double) {
    Result result("zmq push/pull", size);
    result.note = "built without ZeroMQ";
    return result;
}

Result measureZmqReqRep(std::size_t size, double) {
    Result result("zmq req/rep", size);
    result.note = "built without ZeroMQ";
    return result;
}

#endif

}  // namespace quarn::bench
