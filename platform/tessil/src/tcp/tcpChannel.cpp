// The "tcp" channel: finds a server that has the record, reports creation and connection
// state, keeps its operations, and sets itself and them up again after a reconnection.
// getConnectionState and destroy run on any thread; everything else on the I/O thread.
#include <sstream>

#include "client.h"

namespace quarn::tessil::tcpclient {

// Once the state is DESTROYED, later changes return here without a notification. Callers pass
// notify as false when another callback reports the change, as channelCreated does for the first
// connection.
void TcpChannel::setState(ConnectionState s, bool notify) {
    if (state.load() == DESTROYED) return;
    state.store(s);
    if (notify)
        if (auto r = requester.get()) r->channelStateChange(shared_from_this(), s);
}

// The timer is set once for the whole search, not once per server: with a requestTimeout of 5 and
// three servers, all three share the same 5 seconds.
void TcpChannel::begin() {
    auto self = shared_from_this();
    timer.expires_after(seconds(config.requestTimeout));
    timer.async_wait([self](const asio::error_code& e) {
        // Cancelling the timer sets e, but an expiry already queued when cancel is called still
        // arrives without an error, so the outcome of the creation is checked as well.
        if (e || self->created || !self->failure.empty() || self->state.load() == DESTROYED) return;
        std::ostringstream text;
        text << "channel " << self->name << ": no answer within " << self->config.requestTimeout
             << " s";
        for (const auto& err : self->errors) text << "; " << err;
        self->finishCreation(Status::error(text.str()));
    });
    search(0);
}

// Tries the servers in configured order, one at a time. Each failure adds a line to errors and
// moves on to the next index, whether the address is bad, the connection fails, the server refuses
// or the link is lost before an answer.
void TcpChannel::search(std::size_t index) {
    if (state.load() == DESTROYED || created || !failure.empty()) return;
    searchIndex = index;
    // Every step past a server has recorded an error, so an empty text here means the server list
    // itself is empty. The text must not be empty, because a non-empty failure is what marks the
    // creation as failed.
    if (index >= config.servers.size()) {
        std::string text;
        for (const auto& err : errors) text += (text.empty() ? "" : "; ") + err;
        finishCreation(
            Status::error(text.empty() ? "channel " + name + ": no server configured" : text));
        return;
    }
    Address address;
    try {
        address = parseAddress(config.servers[index]);
    } catch (const std::exception& e) {
        errors.push_back(e.what());
        return search(index + 1);
    }
    link = ctx.link(address);
    auto self = shared_from_this();
    // The callback keeps its own pointer to the link it waited for. If the search has moved to
    // another link meanwhile, the comparison with self->link fails and the late answer is ignored.
    LinkPtr l = link;
    l->whenConnected([self, l, index](const std::string& err) {
        if (self->state.load() == DESTROYED || self->created || !self->failure.empty() ||
            self->link != l)
            return;
        if (!err.empty()) {
            self->errors.push_back("cannot connect to " + l->address.text + ": " + err);
            self->link.reset();
            return self->search(index + 1);
        }
        // Each attempt takes a new id from the counter in the context. It has to be set before the
        // channel is bound and sendCreate encodes it.
        self->id = self->ctx.nextId++;
        l->bindChannel(self);
        self->sendCreate();
    });
}

void TcpChannel::sendCreate() { link->send(wire::encode(wire::CreateChannel{id, name})); }

// Handles two kinds of answer: to setting the channel up again after a reconnection (rebinding),
// and to the first creation, where a refusal continues the search at the next server.
void TcpChannel::onResult(const Status& status) {
    if (state.load() == DESTROYED) return;
    if (rebinding) {
        rebinding = false;
        if (!status.isOK()) return;  // stays DISCONNECTED until the record is served again
        setState(CONNECTED, true);
        std::vector<TcpOpPtr> all;
        // Operations stay in ops while disconnected, so each one is created on the server again
        // here. The loop runs over a copy and does not depend on ops staying unchanged.
        for (auto& [opId, op] : ops) all.push_back(op);
        for (auto& op : all) op->sendCreate();
        return;
    }
    if (created || !failure.empty()) return;
    if (!status.isOK()) {
        // The address is read and the channel unbound through link, so both must come before the
        // reset.
        errors.push_back(status.getMessage() + " on " + link->address.text);
        link->unbindChannel(*this);
        link.reset();
        return search(searchIndex + 1);
    }
    timer.cancel();
    // Both created and the state are set before channelCreated runs, so a requester that asks for
    // the state inside that callback sees CONNECTED.
    created = true;
    setState(CONNECTED, false);
    if (auto r = requester.get()) r->channelCreated(Status(), shared_from_this());
    std::vector<TcpOpPtr> all;
    // These operations were added before the server answered; addOp only registered them, and
    // their create messages go out now.
    for (auto& [opId, op] : ops) all.push_back(op);
    for (auto& op : all) op->sendCreate();
}

// Ends the creation for good: the stored failure stops further searching and makes addOp refuse
// later operations with the same text.
void TcpChannel::finishCreation(const Status& status) {
    failure = status.getMessage();
    timer.cancel();
    if (link) link->unbindChannel(*this);
    if (auto r = requester.get()) r->channelCreated(status, shared_from_this());
    std::vector<TcpOpPtr> all;
    for (auto& [opId, op] : ops) all.push_back(op);
    // The local list keeps the operations alive while they fail, and ops is emptied first because
    // cleanup calls back into the channel's removeOp.
    ops.clear();
    for (auto& op : all) {
        op->failConnect("channel " + name + " not connected: " + failure);
        op->cleanup();
    }
}

void TcpChannel::onLinkLost(const std::string& why) {
    if (!created) {
        // Asked here but not answered: try the next server.
        if (link) link->unbindChannel(*this);
        link.reset();
        errors.push_back(why);
        return search(searchIndex + 1);
    }
    // The answer to a set-up under way was due on the lost connection, so the flag is cleared and
    // a later result is not taken for it.
    rebinding = false;
    std::vector<TcpOpPtr> all;
    for (auto& [opId, op] : ops) all.push_back(op);
    // A loss while already DISCONNECTED is not reported again, but the operations are still told,
    // so that they forget what they had sent.
    if (state.load() == CONNECTED) setState(DISCONNECTED, true);
    for (auto& op : all) op->onLinkLost(why);
}

// Here the connection itself is still up, so link is kept. Operations are treated as after a lost
// connection: requests already sent fail, unsent gets and puts wait.
void TcpChannel::onRecordLost() {
    if (state.load() != CONNECTED) return;
    std::vector<TcpOpPtr> all;
    for (auto& [opId, op] : ops) all.push_back(op);
    setState(DISCONNECTED, true);
    for (auto& op : all) op->onLinkLost("channel " + name + " is no longer served");
}

void TcpChannel::addOp(const TcpOpPtr& op) {
    if (state.load() == DESTROYED) {
        op->failConnect("channel " + name + " destroyed");
        return;
    }
    if (!failure.empty()) {
        op->failConnect("channel " + name + " not connected: " + failure);
        return;
    }
    // Registered before anything is sent, so that connection, loss and destruction reach the
    // operation too. If the channel is not ready, for example DISCONNECTED, it waits in ops until
    // onResult creates it.
    ops[op->opId] = op;
    if (link) link->bindOp(op);
    if (created && link && link->isConnected() && !rebinding && state.load() == CONNECTED)
        op->sendCreate();
}

void TcpChannel::destroy() {
    // The exchange lets just one caller go on, even when several threads call destroy at once.
    if (state.exchange(DESTROYED) == DESTROYED) return;
    requester.drop();
    auto self = shared_from_this();
    ctx.post([self] {
        self->timer.cancel();
        std::vector<TcpOpPtr> all;
        for (auto& [opId, op] : self->ops) all.push_back(op);
        // destroyOp posts its own cleanup, which runs after this handler has reset link. It
        // therefore finds no link and sends no DestroyOp; the single DestroyChannel below goes out
        // instead.
        for (auto& op : all) op->destroyOp();
        self->ops.clear();
        if (self->link) {
            // search sets link before the connection is up and the channel is bound, so a link
            // alone does not show that the server was asked for this channel.
            if (self->link->hasChannel(self->id))
                self->link->send(wire::encode(wire::DestroyChannel{self->id}));
            self->link->unbindChannel(*self);
        }
        self->link.reset();
    });
}

}  // namespace quarn::tessil::tcpclient
