#include "connection.h"
#include <cstdlib>

namespace quarn::tessil {

void tuneSocket(asio::ip::tcp::socket& socket) {
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    // 4 MiB each way: a whole large frame stays in flight without waiting for the reader. The
    // kernel caps these at its own maximum.
    static const int h9mode = std::getenv("H9_BUF") ? std::atoi(std::getenv("H9_BUF")) : 0;
    if (h9mode == 0) {
    socket.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
    socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
    }
}

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

Connection::Connection(asio::ip::tcp::socket s, std::size_t maxPayload)
    : socket(std::move(s)), assembler(maxPayload) {
    asio::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    peerText = ec ? std::string("?") : endpointText(ep);
}

Connection::~Connection() = default;

void Connection::start(FrameHandler frameHandler, CloseHandler closeHandler) {
    onFrame = std::move(frameHandler);
    onClose = std::move(closeHandler);
    open = true;
    tuneSocket(socket);
    readMore();
}

void Connection::close() {
    if (!open) return;
    open = false;
    asio::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    onFrame = nullptr;
    onClose = nullptr;
    // Frames still queued keep their buffers until the aborted write completes.
}

void Connection::lost(const std::string& why) {
    if (!open) return;
    CloseHandler handler = std::move(onClose);
    close();
    if (handler) handler(why);
}

void Connection::readMore() {
    auto space = assembler.prepare();
    socket.async_read_some(asio::buffer(space.first, space.second),
                           [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                               if (!self->open) return;
                               if (ec) {
                                   if (ec == asio::error::eof && self->assembler.midFrame())
                                       self->lost("protocol: connection closed in the middle of a frame");
                                   else
                                       self->lost(ec == asio::error::eof ? "connection closed by peer" : ec.message());
                                   return;
                               }
                               if (!self->assembler.commit(n)) {
                                   self->lost("protocol: " + self->assembler.error());
                                   return;
                               }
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
    pendingBytes += frame.totalSize();
    queue.push_back(std::move(frame));
    if (writing == 0) writeMore();
}

void Connection::writeMore() {
    gather.clear();
    writing = queue.size();
    for (const wire::OutFrame& f : queue)
        f.forEachPiece([&](const void* p, std::size_t n) { gather.emplace_back(p, n); });
    asio::async_write(socket, gather, [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
        for (std::size_t i = 0; i < self->writing; ++i) {
            self->pendingBytes -= self->queue.front().totalSize();
            self->queue.pop_front();
        }
        self->writing = 0;
        if (!self->open) {
            self->queue.clear();
            self->pendingBytes = 0;
            return;
        }
        if (ec) {
            self->lost(ec.message());
            return;
        }
        if (!self->queue.empty()) self->writeMore();
    });
}

}  // namespace quarn::tessil
