// A client connection made by hand: a plain socket on 127.0.0.1 that sends the frames it is
// told to and reads the server's frames only when asked, so that a test can say what a
// well-behaved client never would, or stop reading, or open many connections as many
// processes would. Every wait has a deadline. One thread at a time.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "wire.h"

namespace quarn::test {

// The address 127.0.0.1:port.
inline sockaddr_in loopbackAddress(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A non-blocking socket connected to 127.0.0.1:port within `timeout`, frames going out as they
// are sent (as the platform's own connections do); -1 when it did not connect, with the reason
// in `error` when given. A receive buffer of `receiveBuffer` bytes (0 leaves the system's) is
// set before connecting, so that the window offered the server matches it.
inline int connectLoopback(unsigned short port, std::chrono::milliseconds timeout,
                           int receiveBuffer = 0, std::string* error = nullptr) {
    auto fail = [error](int fd, int code) {
        if (error) *error = std::generic_category().message(code);
        if (fd >= 0) ::close(fd);
        return -1;
    };
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(fd, errno);
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const sockaddr_in a = loopbackAddress(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
    if (errno != EINPROGRESS) return fail(fd, errno);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::max<decltype(left)>(left, 0)));
        if (n > 0) break;
        if (n < 0 && errno != EINTR) return fail(fd, errno);
        if (n == 0 && left <= 0) return fail(fd, ETIMEDOUT);
    }
    int code = 0;
    socklen_t size = sizeof code;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &size) != 0) return fail(fd, errno);
    if (code != 0) return fail(fd, code);
    return fd;
}

class RawPeer {
public:
    using Millis = std::chrono::milliseconds;
    using Clock = std::chrono::steady_clock;
    static constexpr Millis defaultWait{10000};

    // Connects to 127.0.0.1:port within `connectTimeout`; isConnected() says whether it did.
    // A small receive buffer (bytes; 0 leaves the system's) makes "never reading" bite soon.
    explicit RawPeer(unsigned short port, int receiveBuffer = 0,
                     Millis connectTimeout = defaultWait)
        : fd(connectLoopback(port, connectTimeout, receiveBuffer, &connectError)) {}
    ~RawPeer() { close(); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool isConnected() const { return connected; }
    // Why it did not connect (empty when it did).
    const std::string& whyNotConnected() const { return connectError; }
    // Closes this end, as a client process that is gone would.
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    // Sends all `size` bytes, waiting for room up to the deadline; false once the connection
    // is broken or closed, or the deadline passed.
    bool sendBytes(const void* data, std::size_t size, Millis timeout = defaultWait) {
        return sendBytes(data, size, Clock::now() + timeout);
    }
    bool send(const std::vector<std::uint8_t>& bytes, Millis timeout = defaultWait) {
        return sendBytes(bytes.data(), bytes.size(), timeout);
    }
    // Sends the whole frame, waiting for room up to the deadline; false as sendBytes.
    bool send(const tessil::wire::OutFrame& frame, Millis timeout = defaultWait) {
        const auto deadline = Clock::now() + timeout;
        bool ok = true;
        frame.forEachPiece([&](const void* data, std::size_t size) {
            ok = ok && sendBytes(data, size, deadline);
        });
        return ok;
    }

    // The next frame from the server; none when the connection ended or the deadline passed.
    // Every frame read is counted by command.
    std::optional<tessil::wire::Frame> next(Millis timeout = defaultWait) {
        const auto deadline = Clock::now() + timeout;
        while (!assembler.hasFrame()) {
            if (eof || !waitFor(POLLIN, deadline)) return std::nullopt;
            auto space = assembler.prepare();
            const ssize_t n = ::recv(fd, space.first, space.second, 0);
            if (n > 0) {
                if (!assembler.commit(static_cast<std::size_t>(n))) {
                    ADD_FAILURE() << "the server sent a bad frame: " << assembler.error();
                    eof = true;
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                eof = true;
            }
        }
        tessil::wire::Frame f = assembler.takeFrame();
        ++seen[f.command];
        return f;
    }
    // Reads until a frame of `command` arrives, counting the others; none on end or deadline.
    std::optional<tessil::wire::Frame> await(std::uint16_t command, Millis timeout = defaultWait) {
        const auto deadline = Clock::now() + timeout;
        while (auto f = next(left(deadline)))
            if (f->command == command) return f;
        return std::nullopt;
    }
    // Reads until `done()` holds; false on end or deadline.
    bool readUntil(const std::function<bool()>& done, Millis timeout = defaultWait) {
        const auto deadline = Clock::now() + timeout;
        while (!done())
            if (!next(left(deadline))) return done();
        return true;
    }
    // Reads every frame that has arrived, waiting up to `wait` for the first; false once the
    // connection has ended.
    bool readArrived(Millis wait) {
        if (next(wait))
            while (next(Millis(0))) {
            }
        return !eof;
    }
    // True when the server closed the connection before the deadline (whatever it sent first).
    bool closedByServer(Millis timeout = defaultWait) {
        readUntil([] { return false; }, timeout);
        return eof;
    }
    // Frames of `command` read so far.
    std::size_t count(std::uint16_t command) const {
        auto it = seen.find(command);
        return it == seen.end() ? 0 : it->second;
    }

private:
    static Millis left(Clock::time_point deadline) {
        return std::chrono::duration_cast<Millis>(deadline - Clock::now());
    }
    bool sendBytes(const void* data, std::size_t size, Clock::time_point deadline) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        while (size > 0 && fd >= 0) {
            const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                p += n;
                size -= static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!waitFor(POLLOUT, deadline)) return false;
            } else {
                return false;
            }
        }
        return size == 0;
    }
    // True when `events` may be done before the deadline; a deadline already passed still
    // looks once, so that what has arrived is read.
    bool waitFor(short events, Clock::time_point deadline) const {
        for (;;) {
            if (fd < 0) return false;
            const auto wait = std::max<Millis::rep>(left(deadline).count(), 0);
            pollfd p{fd, events, 0};
            const int n = ::poll(&p, 1, static_cast<int>(wait));
            if (n > 0) return true;
            if ((n < 0 && errno != EINTR) || (n == 0 && wait == 0)) return false;
        }
    }

    std::string connectError;  // before fd: filled while fd is initialised
    int fd = -1;
    const bool connected = fd >= 0;
    bool eof = false;
    tessil::wire::FrameAssembler assembler{std::size_t(1) << 30};
    std::map<std::uint16_t, std::size_t> seen;
};

}  // namespace quarn::test
