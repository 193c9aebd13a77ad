// The "tcp" provider: owns the client context and its I/O thread (stopped when the provider
// goes or the process exits), makes channels, and reports what the client holds. Any thread.
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "../builtinProviders.h"
#include "client.h"
#include "quarn/lumet/sync.h"

namespace quarn::tessil {

namespace tcpclient {
namespace {

// The client context whose I/O thread is stopped when the process exits. The provider lives in
// the registry, which is never destroyed, so without this its thread would go on running
// timers and callbacks while the process destroys its static objects.
lumet::Mutex exitMutex;
ClientContext* exitContext QUARN_GUARDED_BY(exitMutex) = nullptr;

void stopIoThread(ClientContext& c) {
    c.work.reset();
    c.io.stop();
    if (c.thread.joinable() && c.thread.get_id() != std::this_thread::get_id()) c.thread.join();
}

void stopAtExit() {
    lumet::Lock guard(exitMutex);
    if (exitContext) stopIoThread(*exitContext);
    exitContext = nullptr;
}

class TcpProvider : public ChannelProvider {
public:
    TcpProvider() {
        ClientContext* c = ctx.get();
        ctx->thread = std::thread([c] {
            for (;;) {
                try {
                    c->io.run();
                    return;
                } catch (const std::exception& e) {
                    std::cerr << "tcp provider: I/O thread: " << e.what() << std::endl;
                }
            }
        });
        static std::once_flag registered;
        std::call_once(registered, [] { std::atexit(stopAtExit); });
        lumet::Lock guard(exitMutex);
        exitContext = c;
    }
    ~TcpProvider() override {
        {
            lumet::Lock guard(exitMutex);
            if (exitContext == ctx.get()) exitContext = nullptr;
        }
        stopIoThread(*ctx);
    }
    std::string getProviderName() override { return "tcp"; }
    ChannelPtr createChannel(const std::string& channelName,
                             const ChannelRequesterPtr& channelRequester, short) override {
        auto channel =
            std::make_shared<TcpChannel>(*ctx, channelName, channelRequester, getTcpClientConfig());
        ctx->post([channel] { channel->begin(); });
        return channel;
    }

private:
    std::shared_ptr<ClientContext> ctx = std::make_shared<ClientContext>();
};

}  // namespace
}  // namespace tcpclient

using namespace tcpclient;

ChannelProviderPtr createTcpProvider() { return std::make_shared<TcpProvider>(); }

TcpClientCounts getTcpClientCounts() {
    TcpClientCounts c;
    c.channels = liveChannels.load();
    c.operations = liveOps.load();
    c.boundChannels = boundChannelCount.load();
    c.boundOperations = boundOpCount.load();
    return c;
}

}  // namespace quarn::tessil
