// Connection::sendNow, the write from a foreign thread that skips the I/O thread: its bytes
// must interleave with the I/O thread's queue without splitting or reordering a frame, also
// when the socket takes only part of a frame. And the receiving side: however a large frame
// trickles in, it is handed on once its last byte is there, and a peer that leaves in the
// middle of one is noticed, and the receive low-water mark it sets meanwhile leaves the
// receive window room to grow.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "coutCapture.h"
#include "wire.h"

namespace quarn::test {
namespace {

namespace wire = quarn::tessil::wire;
using asio::ip::tcp;
using tessil::Connection;
using tessil::ConnectionPtr;

// Frame `seq` of `size` payload bytes: the sequence number, then a pattern derived from it.
wire::OutFrame numbered(std::uint32_t seq, std::size_t size) {
    wire::Writer w(wire::cmdMonitorGrant);
    w.u32(seq);
    std::vector<std::uint8_t> body(size - 4);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = std::uint8_t(i * 7 + seq);
    w.raw(body.data(), body.size());
    return w.finish();
}

// A Connection on an I/O thread of its own, and the plain socket at the other end. The
// Connection's socket gets a fixed receive buffer of `receiveBuffer` bytes (as asked for; the
// kernel doubles it), or with 0 keeps the kernel's auto-tuned one.
class ConnectionPair {
public:
    explicit ConnectionPair(
        Connection::FrameHandler onFrame = [](wire::Frame&) {},
        Connection::CloseHandler onClose = [](const std::string&) {}, int receiveBuffer = 0)
        : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), peer(io) {
        tcp::socket near(io);
        near.connect(acceptor.local_endpoint());
        acceptor.accept(peer);
        // A small send buffer, so that the socket soon takes only part of a large frame.
        near.set_option(asio::socket_base::send_buffer_size(4096));
        if (receiveBuffer > 0)
            near.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
        // The descriptor stays the same when the socket moves into the Connection.
        nearFd = near.native_handle();
        connection = std::make_shared<Connection>(std::move(near), std::size_t(1) << 24);
        thread = std::thread([this] { io.run(); });
        run([&] { connection->start(std::move(onFrame), std::move(onClose)); });
    }
    ~ConnectionPair() {
        run([this] { connection->close(); });
        work.reset();
        thread.join();
    }
    // Runs `f` on the I/O thread and waits for it.
    template <typename F>
    void run(F f) {
        std::promise<void> done;
        asio::post(io, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }
    // Reads from the peer until `count` frames arrived or the deadline passed.
    std::vector<wire::Frame> receive(std::size_t count) {
        wire::FrameAssembler assembler(std::size_t(1) << 24);
        std::vector<wire::Frame> frames;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        peer.non_blocking(true);
        while (frames.size() < count && std::chrono::steady_clock::now() < deadline) {
            auto space = assembler.prepare();
            asio::error_code ec;
            std::size_t n = peer.read_some(asio::buffer(space.first, space.second), ec);
            if (ec == asio::error::would_block) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (ec || !assembler.commit(n)) break;
            while (assembler.hasFrame()) frames.push_back(assembler.takeFrame());
        }
        return frames;
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    tcp::acceptor acceptor;
    tcp::socket peer;
    ConnectionPtr connection;
    int nearFd = -1;  // the Connection's socket, for reading its options
    std::thread thread;
};

TEST(Connection, DirectWritesAndTheQueueKeepFramesWholeAndInOrder) {
    ConnectionPair pair;
    // Larger than both socket buffers together: the socket takes part of it, the rest waits.
    const std::vector<std::size_t> sizes = {std::size_t(1) << 20, 64, 64, 3000, 64};
    ASSERT_TRUE(pair.connection->sendNow(numbered(0, sizes[0])));
    // The remainder is queued, so a direct write now would cut into it.
    EXPECT_FALSE(pair.connection->sendNow(numbered(1, sizes[1])));
    pair.run([&] {
        pair.connection->send(numbered(1, sizes[1]));
        pair.connection->send(numbered(2, sizes[2]));
    });
    // Whatever each attempt finds (the queue still draining or empty), frames leave in order.
    for (std::uint32_t seq = 3; seq < sizes.size(); ++seq)
        if (!pair.connection->sendNow(numbered(seq, sizes[seq])))
            pair.run([&] { pair.connection->send(numbered(seq, sizes[seq])); });

    std::vector<wire::Frame> frames = pair.receive(sizes.size());
    ASSERT_EQ(frames.size(), sizes.size());
    for (std::uint32_t seq = 0; seq < sizes.size(); ++seq) {
        const wire::Frame& f = frames[seq];
        ASSERT_EQ(f.size, sizes[seq]);
        wire::Reader r = f.reader();
        ASSERT_EQ(r.u32(), seq);
        const std::uint8_t* body = r.take(r.remaining());
        std::size_t bad = 0;
        while (bad < f.size - 4 && body[bad] == std::uint8_t(bad * 7 + seq)) ++bad;
        EXPECT_EQ(bad, f.size - 4) << "frame " << seq << " differs from byte " << bad;
    }
}

TEST(Connection, NoDirectWriteAfterClose) {
    ConnectionPair pair;
    ASSERT_TRUE(pair.connection->sendNow(numbered(0, 64)));
    pair.run([&] { pair.connection->close(); });
    EXPECT_FALSE(pair.connection->sendNow(numbered(1, 64)));
}

// What a connection handed on: frame sizes and the reason it ended, waited for with a deadline.
class Received {
public:
    Connection::FrameHandler frames() {
        return [this](wire::Frame& f) {
            std::lock_guard<std::mutex> guard(mutex);
            sizes.push_back(f.size);
            changed.notify_all();
        };
    }
    Connection::CloseHandler closes() {
        return [this](const std::string& why) {
            std::lock_guard<std::mutex> guard(mutex);
            closedBecause = why;
            changed.notify_all();
        };
    }
    std::vector<std::size_t> waitForFrames(std::size_t count) {
        std::unique_lock<std::mutex> guard(mutex);
        changed.wait_for(guard, std::chrono::seconds(5), [&] { return sizes.size() >= count; });
        return sizes;
    }
    std::string waitForClose() {
        std::unique_lock<std::mutex> guard(mutex);
        changed.wait_for(guard, std::chrono::seconds(5), [&] { return !closedBecause.empty(); });
        return closedBecause;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::size_t> sizes;  // guarded by mutex
    std::string closedBecause;       // guarded by mutex
};

// Writes `bytes` of `frame` from `from` on to the peer socket.
void writeSome(tcp::socket& peer, const std::vector<std::uint8_t>& frame, std::size_t from,
               std::size_t bytes) {
    asio::write(peer, asio::buffer(frame.data() + from, bytes));
}

TEST(Connection, ALargeFrameTricklingInIsHandedOnAtItsLastByte) {
    Received received;
    ConnectionPair pair(received.frames(), received.closes());
    const wire::OutFrame big = numbered(1, 3 << 20);
    const wire::OutFrame small = numbered(2, 64);
    // In pieces far below any low-water mark, then the last 10 bytes alone after a pause, then
    // a small frame: nothing may wait for bytes that are not coming.
    std::size_t at = 0;
    for (; at + 4096 < big.bytes.size() - 10; at += 4096) writeSome(pair.peer, big.bytes, at, 4096);
    writeSome(pair.peer, big.bytes, at, big.bytes.size() - 10 - at);
    // Gives the reader time to take all that came, so the last bytes arrive on their own (a
    // shorter pause only makes the case easier; the checks below wait with a deadline).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    writeSome(pair.peer, big.bytes, big.bytes.size() - 10, 10);
    writeSome(pair.peer, small.bytes, 0, small.bytes.size());
    const std::vector<std::size_t> sizes = received.waitForFrames(2);
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_EQ(sizes[0], std::size_t(3) << 20);
    EXPECT_EQ(sizes[1], 64u);
}

TEST(Connection, APeerLeavingInTheMiddleOfALargeFrameIsNoticed) {
    Received received;
    ConnectionPair pair(received.frames(), received.closes());
    const wire::OutFrame big = numbered(1, 3 << 20);
    writeSome(pair.peer, big.bytes, 0, 100000);
    pair.peer.close();
    EXPECT_EQ(received.waitForClose(), "protocol: connection closed in the middle of a frame");
    EXPECT_TRUE(received.waitForFrames(0).empty());
}

// Bytes in a socket's receive queue (SIOCINQ) or not yet acknowledged in its send queue
// (SIOCOUTQ).
int queued(int fd, unsigned long request) {
    int bytes = 0;
    return ::ioctl(fd, request, &bytes) == 0 ? bytes : -1;
}

int socketOption(int fd, int name) {
    int value = 0;
    socklen_t length = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, name, &value, &length) == 0 ? value : -1;
}

// Inside a large frame the connection raises the socket's low-water mark to be woken less often.
// A mark large against the receive buffer (above about half of it) makes the kernel resize the
// buffer to the mark and clamp the advertised window to it, after which the buffer's auto-tuning
// never grows the window again: a long link then runs at one mark per round trip. So the mark
// must stay well below half the buffer, whether the kernel tunes the buffer or it was fixed.
TEST(Connection, TheLowWaterMarkInALargeFrameStaysWellBelowTheReceiveBuffer) {
    struct Case {
        const char* name;
        int receiveBuffer;  // 0: auto-tuned
    };
    const Case cases[] = {
        {"auto-tuned", 0}, {"fixed 16 KiB", 16 << 10}, {"fixed 128 KiB", 128 << 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Received received;
        ConnectionPair pair(received.frames(), received.closes(), c.receiveBuffer);
        const wire::OutFrame big = numbered(1, 3 << 20);
        // Ends well inside the assembler's buffer for the payload (its size doubles from 64 KiB:
        // 2 MiB here), so the reader wants a mark at the highest it would set.
        const std::size_t head = (std::size_t{1} << 20) + (std::size_t{64} << 10);
        writeSome(pair.peer, big.bytes, 0, head);
        // Once the reader has taken all that came, it waits for more with a mark above one byte.
        int mark = 1;
        ASSERT_TRUE(waitUntil(
            [&] {
                mark = socketOption(pair.nearFd, SO_RCVLOWAT);
                return mark > 1 && queued(pair.peer.native_handle(), SIOCOUTQ) == 0 &&
                       queued(pair.nearFd, SIOCINQ) == 0;
            },
            std::chrono::seconds(5)))
            << "no low-water mark is set inside a large frame";
        const int buffer = socketOption(pair.nearFd, SO_RCVBUF);
        EXPECT_LE(mark, buffer / 4) << "receive buffer " << buffer;
        // Nothing is held back: the rest of the frame arrives and the frame is handed on.
        writeSome(pair.peer, big.bytes, head, big.bytes.size() - head);
        const std::vector<std::size_t> sizes = received.waitForFrames(1);
        ASSERT_EQ(sizes.size(), 1u);
        EXPECT_EQ(sizes[0], std::size_t(3) << 20);
    }
}

}  // namespace
}  // namespace quarn::test
