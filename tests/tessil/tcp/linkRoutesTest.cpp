// The routing of a server's answers on the client side, and what the operations do with them
// or without them, without sockets: frames are fed straight to a link's routing table, as its
// connection would hand them over.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <iterator>
#include <thread>

#include "client.h"
#include "servedChannels.h"

namespace quarn::test {
namespace {

namespace wire = quarn::tessil::wire;
using tessil::tcpclient::ClientContext;
using tessil::tcpclient::LinkRoutes;
using tessil::tcpclient::TcpChannel;
using tessil::tcpclient::TcpOp;

// The frame cut from the bytes of `out`, as the connection hands it to the link.
wire::Frame received(const wire::OutFrame& out) {
    std::vector<std::uint8_t> bytes;
    out.forEachPiece([&](const void* p, std::size_t n) {
        auto* b = static_cast<const std::uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    });
    wire::FrameAssembler in(std::size_t(1) << 20);
    for (std::size_t at = 0; at < bytes.size();) {
        auto space = in.prepare();
        std::size_t n = std::min(space.second, bytes.size() - at);
        std::memcpy(space.first, bytes.data() + at, n);
        at += n;
        EXPECT_TRUE(in.commit(n)) << in.error();
    }
    EXPECT_TRUE(in.hasFrame());
    return in.hasFrame() ? in.takeFrame() : wire::Frame();
}

// Answers for an operation: an id, then a u32 that tells where the reader stood when the
// operation got it.
wire::Frame opAnswer(wire::Command command, std::uint32_t opId, std::uint32_t mark) {
    wire::Writer w(command);
    w.u32(opId);
    w.u32(mark);
    return received(w.finish());
}

// The server's yes to channel `id`.
wire::Frame channelResult(std::uint32_t id) {
    wire::Writer w(wire::cmdChannelResult);
    w.u32(id);
    w.status(Status());
    return received(w.finish());
}

// An operation that notes the answers its routing table hands it.
class RecordingOp : public TcpOp {
public:
    explicit RecordingOp(tessil::tcpclient::TcpChannelPtr channel)
        : TcpOp(std::move(channel), PVStructurePtr(),
                tessil::tcpclient::encodeCreate<wire::CreateGet>) {}
    struct Seen {
        std::uint16_t command;
        std::uint32_t id, mark;
    };
    std::vector<Seen> seen;

protected:
    void deliverConnect(const Status&, const StructureConstPtr&) override {}
    void onData(std::uint16_t command, wire::Reader& r) override {
        const std::uint32_t id = r.u32();
        seen.push_back({command, id, r.u32()});
    }
    void dropRequester() override {}
};

// One link's table with a channel (id 7) and an operation bound; what is still bound at the end
// is unbound, so the process's counts stay right. The context runs only on the test's thread,
// when a test runs it: the channel has no link, so nothing is sent.
struct Routes {
    ClientContext ctx;
    LinkRoutes routes;
    CallbackRecorderPtr recorder = std::make_shared<CallbackRecorder>();
    std::shared_ptr<TcpChannel> channel;
    std::shared_ptr<RecordingOp> op;
    std::vector<std::shared_ptr<TcpOp>> connected;
    explicit Routes(const TcpClientConfig& config = TcpClientConfig())
        : channel(std::make_shared<TcpChannel>(ctx, "routed", recorder, config)),
          op(std::make_shared<RecordingOp>(channel)) {
        channel->id = 7;
        routes.bindChannel(channel);
        routes.bindOp(op);
    }
    ~Routes() {
        for (const auto& c : routes.channelList(false)) routes.unbindChannel(*c);
        routes.unbindOp(*op);
        for (const auto& o : connected) routes.unbindOp(*o);
        channel->destroy();  // and with it the operations it made
        // A handler that throws while the context drains fails the test rather than ending the
        // program from a destructor.
        try {
            while (ctx.io.poll()) {
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << "a handler threw while the routes were torn down: " << e.what();
        }
    }
    // Registers `made` (an operation of the channel) and gives it the server's yes for a
    // long[] value; returns it as the table holds it.
    template <typename Made>
    std::shared_ptr<TcpOp> connect(const Made& made) {
        auto o = std::dynamic_pointer_cast<TcpOp>(made);
        while (ctx.io.poll()) {
        }
        routes.bindOp(o);
        connected.push_back(o);
        routes.route(received(wire::encode(wire::OpConnect{o->opId, Status(), valueStructure()})));
        return o;
    }
    // Runs the I/O work until `done()` holds or the deadline passes.
    template <typename P>
    bool runUntil(P done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            ctx.io.run_one_for(std::chrono::milliseconds(10));
        return done();
    }
    static StructureConstPtr valueStructure() {
        return getStandardField()->scalarArray(pvLong, "");
    }
};

// An answer with data to `seq` whose data is garbage: its bit set claims more
// words than follow.
wire::Frame garbledDataDone(wire::Command command, std::uint32_t opId, std::uint32_t seq) {
    wire::Writer w(command);
    w.u32(opId);
    w.u32(seq);
    w.status(Status());
    w.u32(0xffffffff);
    return received(w.finish());
}

TEST(LinkRoutes, AnswersReachTheChannelOrOperationTheyNameAndOthersAreDropped) {
    Routes t;
    t.routes.route(channelResult(8));  // no such channel
    EXPECT_TRUE(t.recorder->created.empty());
    t.routes.route(channelResult(7));
    ASSERT_EQ(t.recorder->created.size(), 1u);
    EXPECT_TRUE(t.recorder->created[0].isOK());
    EXPECT_EQ(t.channel->getConnectionState(), Channel::CONNECTED);

    const wire::Command opCommands[] = {wire::cmdGetDone, wire::cmdPutDone, wire::cmdPutGetDone,
                                        wire::cmdMonitorUpdate, wire::cmdMonitorUnlisten};
    for (wire::Command c : opCommands) {
        t.routes.route(opAnswer(c, t.op->opId + 1, 0));  // no such operation
        t.routes.route(opAnswer(c, t.op->opId, 1000 + c));
    }
    ASSERT_EQ(t.op->seen.size(), std::size(opCommands));
    for (std::size_t i = 0; i < t.op->seen.size(); ++i) {
        EXPECT_EQ(t.op->seen[i].command, opCommands[i]);
        EXPECT_EQ(t.op->seen[i].id, t.op->opId) << "the operation reads the whole payload";
        EXPECT_EQ(t.op->seen[i].mark, 1000u + opCommands[i]);
    }

    wire::Writer lost(wire::cmdChannelLost);
    lost.u32(7);
    t.routes.route(received(lost.finish()));
    EXPECT_EQ(t.recorder->states, std::vector<Channel::ConnectionState>{Channel::DISCONNECTED});
}

TEST(LinkRoutes, UnbindingAnEntryThatMovedOnLeavesTheNewOne) {
    Routes t;
    auto stale = std::make_shared<TcpChannel>(t.ctx, "stale", t.recorder, TcpClientConfig());
    stale->id = 7;
    t.routes.bindChannel(stale);  // the id is taken: the bound channel stays
    t.routes.unbindChannel(*stale);
    ASSERT_TRUE(t.routes.hasChannel(7));
    t.routes.route(channelResult(7));
    EXPECT_EQ(t.recorder->created.size(), 1u);
    EXPECT_EQ(t.channel->getConnectionState(), Channel::CONNECTED);
    EXPECT_EQ(stale->getConnectionState(), Channel::NEVER_CONNECTED);

    t.routes.unbindChannel(*t.channel);
    EXPECT_FALSE(t.routes.hasChannel(7));
    t.routes.unbindOp(*t.op);
    t.routes.route(opAnswer(wire::cmdGetDone, t.op->opId, 1));
    EXPECT_TRUE(t.op->seen.empty());
}

TEST(LinkRoutes, FramesThatAreNotAnswersOrAreMalformedThrowBeforeAnyoneIsTold) {
    Routes t;  // channel 7 not created yet
    auto servedRecorder = std::make_shared<CallbackRecorder>();
    auto served = std::make_shared<TcpChannel>(t.ctx, "served", servedRecorder, TcpClientConfig());
    served->id = 9;
    t.routes.bindChannel(served);
    t.routes.route(channelResult(9));
    ASSERT_EQ(served->getConnectionState(), Channel::CONNECTED);
    // Each frame: its command, u32 words, an ok status when `status`, then more u32 words.
    struct Case {
        const char* what;
        wire::Command command;
        std::vector<std::uint32_t> before;
        bool status;
        std::vector<std::uint32_t> after;
    } cases[] = {
        {"a client's command", wire::cmdCreateChannel, {7}, false, {}},
        {"a result without its status", wire::cmdChannelResult, {7}, false, {}},
        {"a result with bytes after it", wire::cmdChannelResult, {7}, true, {0}},
        {"a lost channel with bytes after it", wire::cmdChannelLost, {9, 0}, false, {}},
        {"an operation's answer without its id", wire::cmdGetDone, {}, false, {}},
    };
    for (const Case& c : cases) {
        wire::Writer w(c.command);
        for (std::uint32_t v : c.before) w.u32(v);
        if (c.status) w.status(Status());
        for (std::uint32_t v : c.after) w.u32(v);
        EXPECT_THROW(t.routes.route(received(w.finish())), wire::DecodeError) << c.what;
    }
    EXPECT_TRUE(t.recorder->created.empty());
    EXPECT_TRUE(servedRecorder->states.empty());
    EXPECT_TRUE(t.op->seen.empty());
}

TEST(LinkRoutes, AGetsAnswerIsReadOnlyWhenItIsTheOneAwaited) {
    Routes t;
    ChannelGetPtr get = t.channel->createChannelGet(t.recorder, request("field(value)"));
    std::shared_ptr<TcpOp> op = t.connect(get);
    ASSERT_EQ(t.recorder->connects.size(), 1u);
    ASSERT_TRUE(t.recorder->connects[0].isOK());
    get->get();
    while (t.ctx.io.poll()) {
    }  // seq 1 is awaited

    t.routes.route(garbledDataDone(wire::cmdGetDone, op->opId, 2));  // not awaited: dropped unread
    EXPECT_THROW(t.routes.route(garbledDataDone(wire::cmdGetDone, op->opId, 1)), wire::DecodeError);
    EXPECT_TRUE(t.recorder->gets.empty());

    PVStructurePtr pv = getLumetCreate()->createPVStructure(Routes::valueStructure());
    PVLongArrayPtr value = pv->getSubField<PVLongArray>("value");
    shared_vector<int64> elements{4, 5, 6};
    value->replace(freeze(elements));
    BitSet bits;
    bits.set(value->getFieldOffset());
    t.routes.route(received(wire::encode(wire::GetDone{op->opId, 1, Status()}, pv.get(), &bits)));
    ASSERT_EQ(t.recorder->gets.size(), 1u);
    EXPECT_TRUE(t.recorder->gets[0].status.isOK()) << t.recorder->gets[0].status.getMessage();
    EXPECT_EQ(t.recorder->gets[0].value, (std::vector<int64>{4, 5, 6}));
}

TEST(LinkRoutes, UnansweredRequestsTimeOutWithTheirOwnMessages) {
    TcpClientConfig config;
    config.requestTimeout = 0.05;
    Routes t(config);
    ChannelGetPtr get = t.channel->createChannelGet(t.recorder, request("field(value)"));
    ChannelPutPtr put = t.channel->createChannelPut(t.recorder, request("field(value)"));
    t.connect(get);
    t.connect(put);
    get->get();
    PVStructurePtr pv = getLumetCreate()->createPVStructure(Routes::valueStructure());
    put->put(pv, std::make_shared<BitSet>());
    put->get();
    ASSERT_TRUE(
        t.runUntil([&] { return t.recorder->gets.size() == 2 && t.recorder->puts.size() == 1; }));
    std::vector<std::string> gets = {t.recorder->gets[0].status.getMessage(),
                                     t.recorder->gets[1].status.getMessage()};
    std::sort(gets.begin(), gets.end());
    // The put's read-back says no time.
    EXPECT_EQ(gets, (std::vector<std::string>{"get on channel routed timed out",
                                              "get on channel routed timed out after 0.05 s"}));
    EXPECT_EQ(t.recorder->puts[0].getMessage(), "put on channel routed timed out after 0.05 s");
}

}  // namespace
}  // namespace quarn::test
