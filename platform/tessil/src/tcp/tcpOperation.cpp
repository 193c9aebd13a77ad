// The base of "tcp" gets, puts and monitors: registration on the channel, creation on the
// server, the connect answer and cleanup. destroyOp runs on any thread; the rest on the I/O
// thread.
#include <sstream>

#include "client.h"

namespace quarn::tessil::tcpclient {

void TcpOp::begin() {
    if (isDestroyed()) return;
    auto self = shared_from_this();
    connectTimer.expires_after(seconds(channel->config.requestTimeout));
    connectTimer.async_wait([self](const asio::error_code& e) {
        if (e || self->connectDelivered || self->isDestroyed()) return;
        std::ostringstream text;
        text << "channel " << self->channel->name << ": operation not connected within "
             << self->channel->config.requestTimeout << " s";
        self->failConnect(text.str());
        self->cleanup();
    });
    channel->addOp(self);
    if (connectDelivered && !established) cleanup();
}

void TcpOp::sendCreate() {
    if (isDestroyed() || !channel->link) return;
    channel->link->bindOp(shared_from_this());
    channel->link->send(createEncoder(channel->id, opId, request));
    createSent = true;
}

void TcpOp::onLinkLost(const std::string&) {
    established = false;
    createSent = false;
}

void TcpOp::handle(std::uint16_t command, wire::Reader& r) {
    if (isDestroyed()) return;
    if (command != wire::cmdOpConnect) return onData(command, r);
    const auto c = wire::decode<wire::OpConnect>(r);
    if (c.status.isOK()) {
        connectTimer.cancel();
        if (!structure) structure = c.structure;
        established = true;
        connectOnce(c.status, structure);
        onEstablished();
        return;
    }
    if (!connectDelivered) {
        connectOnce(c.status, StructureConstPtr());
        cleanup();
    }
    // A refusal when setting up again after a reconnection: gets and puts time out.
}

std::string TcpOp::timedOutText(const char* what) const {
    std::ostringstream text;
    text << what << " on channel " << channel->name << " timed out after "
         << channel->config.requestTimeout << " s";
    return text.str();
}

void TcpOp::cleanup() {
    connectTimer.cancel();
    requestTimer.cancel();
    channel->removeOp(opId);
    if (boundLink) {
        boundLink->unbindOp(*this);
        boundLink.reset();
    }
    dropRequester();
}

void TcpOp::destroyOp() {
    if (destroyed.exchange(true)) return;
    dropRequester();
    auto self = shared_from_this();
    asio::post(channel->ctx.io, [self] {
        if (self->createSent && self->channel->link)
            self->channel->link->send(wire::encode(wire::DestroyOp{self->opId}));
        self->cleanup();
    });
}

}  // namespace quarn::tessil::tcpclient
