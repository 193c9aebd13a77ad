// One TCP connection carrying frames, used by both the client provider and the server.
//
// A Connection reads frames through a FrameAssembler (straight into their buffers) and writes
// queued frames with one gather write per batch, array segments sent from their own buffers.
// Every member is called on the thread that runs the connection's io_context, and the handlers
// run there too, except sendNow(), which any thread may call. The owner holds the Connection;
// the handlers must not keep it alive in a cycle beyond close().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE 1
#endif
#ifndef ASIO_NO_DEPRECATED
#define ASIO_NO_DEPRECATED 1
#endif
#include <asio.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "quarn/lumet/sync.h"
#include "wire.h"

namespace quarn::tessil {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    using FrameHandler = std::function<void(wire::Frame&)>;
    // Called once, when the connection ends for any reason other than close(); `why` says why
    // (a protocol violation starts with "protocol: ").
    using CloseHandler = std::function<void(const std::string& why)>;

    using Clock = std::chrono::steady_clock;

    // What a connection may take: the payload sizes its assembler accepts, and the budgets its
    // frames still arriving and its queued answers are counted in (either may be null).
    struct Limits {
        std::size_t maxPayload = std::size_t(1) << 31;
        std::size_t maxControlPayload = std::size_t(-1);
        std::shared_ptr<wire::ByteBudget> arriving;
        std::shared_ptr<wire::ByteBudget> queued;
    };

    Connection(asio::ip::tcp::socket socket, std::size_t maxPayload);
    Connection(asio::ip::tcp::socket socket, Limits limits);
    ~Connection();

    // Sets the socket options and starts reading.
    void start(FrameHandler onFrame, CloseHandler onClose);
    void send(wire::OutFrame&& frame);
    // Any thread: writes a small frame (no segments) at once from the calling thread when
    // nothing else is queued or being written, saving the wake-up of the I/O thread. False when
    // it cannot (the caller then sends through the I/O thread); true when the frame went, or
    // its remainder is queued after a short write.
    bool sendNow(const wire::OutFrame& frame);
    // Closes the socket; no handler runs afterwards. Idempotent.
    void close();
    bool isOpen() const { return open; }
    const std::string& peer() const { return peerText; }
    // Bytes queued and not yet written.
    std::size_t queuedBytes() const {
        lumet::Lock guard(sendMutex);
        return pendingBytes;
    }
    // True when fewer than `bytes` are queued. Otherwise false, and the drain handler runs
    // (once) as soon as a write leaves fewer than `bytes` queued.
    bool queuedBelow(std::size_t bytes);
    // The handler of queuedBelow(); it runs on the I/O thread with no lock held.
    void setDrainHandler(std::function<void()> handler) { onDrain = std::move(handler); }
    // When the frame being received began to arrive, if one is only partly here.
    bool receivingFrame(Clock::time_point& since) const {
        since = frameStarted;
        return open && assembler.midFrame();
    }
    // The limit of its assembler a frame passed, when that ended the connection.
    wire::FrameAssembler::Limit overLimit() const { return assembler.overLimit(); }
    // When bytes last arrived (or the connection started).
    Clock::time_point lastReceived() const { return lastReceive; }

    // Liveness, called by the owner every so often (a fraction of the intervals it passes) on
    // the I/O thread. Sends a heartbeat when nothing has been sent for `interval`, as far as
    // the calls can tell (a frame sent between two calls counts as sent at the later one), and
    // nothing waits to be written: a connection whose writes are stuck needs no more bytes.
    // True when it sent one.
    bool heartbeatIfQuiet(Clock::time_point now, Clock::duration interval);
    // True when bytes arrived within `timeout` before `now`, counting bytes that wait in the
    // socket unread (below the receive low-water mark the reader is not woken for them) as
    // arriving when a call first sees their number grow.
    bool heardWithin(Clock::time_point now, Clock::duration timeout);

private:
    void readMore();
    // Sets SO_RCVLOWAT to `bytes` (at least 1), bounded by a part of the socket's current
    // receive buffer.
    void setReceiveLowWater(std::size_t bytes);
    void writeMore() QUARN_REQUIRES(sendMutex);
    void lost(const std::string& why);
    void dequeued(std::size_t bytes) QUARN_REQUIRES(sendMutex);
    void enqueue(wire::OutFrame&& frame) QUARN_REQUIRES(sendMutex);

    // Reads: I/O thread; writes and close: under sendMutex. Not marked guarded: the I/O
    // thread reads it without the lock.
    asio::ip::tcp::socket socket;
    wire::FrameAssembler assembler;
    FrameHandler onFrame;
    CloseHandler onClose;
    mutable lumet::Mutex sendMutex;
    // Frames waiting, then being written.
    std::deque<wire::OutFrame> queue QUARN_GUARDED_BY(sendMutex);
    // Frames at the front of queue in the current write.
    std::size_t writing QUARN_GUARDED_BY(sendMutex) = 0;
    std::vector<asio::const_buffer> gather QUARN_GUARDED_BY(sendMutex);
    std::size_t pendingBytes QUARN_GUARDED_BY(sendMutex) = 0;
    // Started and not closed: sendNow may write.
    bool sendable QUARN_GUARDED_BY(sendMutex) = false;
    // What queuedBelow() waits for: fewer bytes than this.
    std::size_t drainBelow QUARN_GUARDED_BY(sendMutex) = 0;
    // Counts pendingBytes, when set.
    const std::shared_ptr<wire::ByteBudget> queuedBudget QUARN_GUARDED_BY(sendMutex);
    // Frames sent or queued, counted for heartbeatIfQuiet(), which reads it under the lock:
    // no clock is read per frame.
    std::uint64_t framesSent QUARN_GUARDED_BY(sendMutex) = 0;
    // I/O thread:
    bool open = false;
    std::string peerText;
    std::size_t receiveLowWater = 1;  // the socket's SO_RCVLOWAT as last set
    // The highest mark the receive buffer allowed when last looked at; 0: not looked at yet.
    std::size_t receiveLowWaterBound = 0;
    std::function<void()> onDrain;
    Clock::time_point frameStarted, lastReceive;
    // heartbeatIfQuiet(): framesSent when it last looked, and since when it has not changed.
    std::uint64_t framesSentSeen = 0;
    Clock::time_point quietSince;
    // heardWithin(): the unread bytes it last saw waiting in the socket (0 after a read).
    int unreadSeen = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Sets TCP_NODELAY; the buffer sizes are left to the kernel's auto-tuning.
void tuneSocket(asio::ip::tcp::socket& socket);
// "host:port" of the remote end, or "?" when unknown.
std::string endpointText(const asio::ip::tcp::endpoint& endpoint);

}  // namespace quarn::tessil
