#include "connection.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace quarn::tessil {

void tuneSocket(asio::ip::tcp::socket& socket) {
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    // The buffer sizes stay with the kernel: an explicit size turns its auto-tuning off for
    // the socket and is silently capped at the system maximum, which on many systems is far
    // below what a large frame needs in flight.
}

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

namespace {

// Completion condition of a gather write: everything, offering the socket as much as is left in
// each call. Asio's own transfer_all() hands the kernel at most 64 KiB a call, which cost an
// 8 MB array about 125 sends and twice as many waits for the socket.
std::size_t transferAllAtOnce(const asio::error_code& ec, std::size_t) {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

// Upper bound of the receive low-water mark inside a large payload.
constexpr std::size_t maxReceiveLowWater = std::size_t{256} * 1024;
// The mark stays at or below this fraction of the socket's current receive buffer. A mark the
// kernel finds large against the buffer makes it resize the buffer to fit the mark and clamp
// the advertised window to the mark; the buffer's auto-tuning then measures only what that
// window lets through per round trip and never grows it again, so a long link stays throttled.
// An eighth leaves room even where the kernel counts a segment's overhead at several times
// its payload.
constexpr std::size_t receiveBufferPerLowWater = 8;

}  // namespace

Connection::Connection(asio::ip::tcp::socket s, std::size_t maxPayload)
    : Connection(std::move(s), Limits{maxPayload, std::size_t(-1), nullptr, nullptr}) {}

Connection::Connection(asio::ip::tcp::socket s, Limits limits)
    : socket(std::move(s)),
      assembler(limits.maxPayload, limits.maxControlPayload, std::move(limits.arriving)),
      queuedBudget(std::move(limits.queued)) {
    asio::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    peerText = ec ? std::string("?") : endpointText(ep);
}

Connection::~Connection() {
    if (queuedBudget) queuedBudget->give(pendingBytes);
}

void Connection::start(FrameHandler frameHandler, CloseHandler closeHandler) {
    onFrame = std::move(frameHandler);
    onClose = std::move(closeHandler);
    open = true;
    lastReceive = Clock::now();
    quietSince = lastReceive;
    tuneSocket(socket);
    {
        lumet::Lock guard(sendMutex);
        sendable = true;
    }
    readMore();
}

void Connection::close() {
    if (!open) return;
    open = false;
    {
        // Under the lock: no sendNow() is writing to the descriptor as it closes.
        lumet::Lock guard(sendMutex);
        sendable = false;
        asio::error_code ignored;
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
    onFrame = nullptr;
    onClose = nullptr;
    onDrain = nullptr;
    // Frames still queued keep their buffers until the aborted write completes.
}

void Connection::lost(const std::string& why) {
    if (!open) return;
    CloseHandler handler = std::move(onClose);
    close();
    if (handler) handler(why);
}

void Connection::setReceiveLowWater(std::size_t bytes) {
    if (bytes > receiveLowWaterBound) {
        // The buffer may have grown since it was last looked at (it is auto-tuned); it is
        // looked at again only when a mark above the last bound is wanted.
        int buffer = 0;
        socklen_t length = sizeof buffer;
        if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &buffer, &length) == 0 &&
            buffer > 0)
            receiveLowWaterBound = static_cast<std::size_t>(buffer) / receiveBufferPerLowWater;
        bytes = std::min(bytes, receiveLowWaterBound);
    }
    bytes = std::max<std::size_t>(bytes, 1);
    if (bytes == receiveLowWater) return;
    const int value = static_cast<int>(bytes);
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0)
        receiveLowWater = bytes;
}

void Connection::readMore() {
    auto space = assembler.prepare();
    // Inside a large payload, be woken only once a good part of it is there: fewer wake-ups of
    // this thread, and of the sender's, which does the waking. Never more than what is missing,
    // so the end of a frame is not held back, and never more than a small part of the receive
    // buffer, so the receive window can still grow (see setReceiveLowWater).
    setReceiveLowWater(std::min({assembler.payloadMissing(), space.second, maxReceiveLowWater}));
    socket.async_read_some(
        asio::buffer(space.first, space.second),
        [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
            if (!self->open) return;
            if (ec) {
                if (ec == asio::error::eof && self->assembler.midFrame())
                    self->lost("protocol: connection closed in the middle of a frame");
                else
                    self->lost(ec == asio::error::eof ? "connection closed by peer" : ec.message());
                return;
            }
            const bool wasMidFrame = self->assembler.midFrame();
            self->lastReceive = Clock::now();
            self->unreadSeen = 0;
            if (!self->assembler.commit(n)) {
                self->lost("protocol: " + self->assembler.error());
                return;
            }
            // A frame begins in this read when none was under way or one ended in it.
            if (!wasMidFrame || self->assembler.hasFrame()) self->frameStarted = self->lastReceive;
            while (self->open && self->assembler.hasFrame()) {
                wire::Frame frame = self->assembler.takeFrame();
                // A copy: the handler may close this connection.
                FrameHandler handler = self->onFrame;
                if (handler) handler(frame);
            }
            if (self->open) self->readMore();
        });
}

void Connection::send(wire::OutFrame&& frame) {
    if (!open) return;
    lumet::Lock guard(sendMutex);
    enqueue(std::move(frame));
}

void Connection::enqueue(wire::OutFrame&& frame) {
    const std::size_t size = frame.totalSize();
    pendingBytes += size;
    if (queuedBudget) queuedBudget->add(size);
    ++framesSent;
    queue.push_back(std::move(frame));
    if (writing == 0) writeMore();
}

bool Connection::heartbeatIfQuiet(Clock::time_point now, Clock::duration interval) {
    if (!open) return false;
    lumet::Lock guard(sendMutex);
    if (framesSent != framesSentSeen || !queue.empty()) {
        framesSentSeen = framesSent;
        quietSince = now;
        return false;
    }
    if (now - quietSince < interval) return false;
    enqueue(wire::encode(wire::Heartbeat{}));
    framesSentSeen = framesSent;
    quietSince = now;
    return true;
}

bool Connection::heardWithin(Clock::time_point now, Clock::duration timeout) {
    if (now - lastReceive <= timeout) return true;
    int unread = 0;
    if (open && ::ioctl(socket.native_handle(), FIONREAD, &unread) == 0 && unread > unreadSeen) {
        unreadSeen = unread;
        lastReceive = now;
        return true;
    }
    return false;
}

bool Connection::sendNow(const wire::OutFrame& frame) {
    lumet::Lock guard(sendMutex);
    if (!sendable || writing != 0 || !queue.empty() || !frame.segments.empty()) return false;
    const std::size_t size = frame.bytes.size();
    ssize_t n;
    do {
        n = ::send(socket.native_handle(), frame.bytes.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;  // full, or broken: the I/O thread sends it, or learns of the fault
    ++framesSent;
    if (static_cast<std::size_t>(n) == size) return true;
    // A short write: the rest must follow before anything else, so it heads the queue.
    wire::OutFrame rest;
    rest.bytes.assign(frame.bytes.begin() + n, frame.bytes.end());
    pendingBytes += rest.bytes.size();
    if (queuedBudget) queuedBudget->add(rest.bytes.size());
    queue.push_back(std::move(rest));
    asio::post(socket.get_executor(), [self = shared_from_this()] {
        lumet::Lock sendGuard(self->sendMutex);
        if (self->open && self->writing == 0 && !self->queue.empty()) self->writeMore();
    });
    return true;
}

void Connection::writeMore() {
    gather.clear();
    writing = queue.size();
    // The lambda gets gather's address, taken here with the lock held: the analysis does not
    // carry the lock into the lambda's body.
    for (const wire::OutFrame& f : queue)
        f.forEachPiece([out = &gather](const void* p, std::size_t n) { out->emplace_back(p, n); });
    asio::async_write(socket, gather, transferAllAtOnce,
                      [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                          lumet::Lock guard(self->sendMutex);
                          for (std::size_t i = 0; i < self->writing; ++i) {
                              self->dequeued(self->queue.front().totalSize());
                              self->queue.pop_front();
                          }
                          self->writing = 0;
                          if (!self->open) {
                              self->queue.clear();
                              self->dequeued(self->pendingBytes);
                              return;
                          }
                          if (ec) {
                              guard.unlock();
                              self->lost(ec.message());
                              return;
                          }
                          if (!self->queue.empty()) self->writeMore();
                          const bool drained =
                              self->drainBelow != 0 && self->pendingBytes < self->drainBelow;
                          if (drained) self->drainBelow = 0;
                          guard.unlock();
                          if (drained && self->onDrain) {
                              std::function<void()> handler =
                                  self->onDrain;  // a copy: it may close this connection
                              handler();
                          }
                      });
}

void Connection::dequeued(std::size_t bytes) {
    pendingBytes -= bytes;
    if (queuedBudget) queuedBudget->give(bytes);
}

bool Connection::queuedBelow(std::size_t bytes) {
    lumet::Lock guard(sendMutex);
    if (pendingBytes < bytes) return true;
    drainBelow = bytes;
    return false;
}

}  // namespace quarn::tessil
