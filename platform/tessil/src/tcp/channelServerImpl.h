// The channel server's state, shared by its acceptor (channelServer.cpp) and the sessions that
// serve its connections (session.cpp), and the server's way of saying things. Private to them.
//
// Threads: everything marked "I/O thread" is touched by the server's one I/O thread only; the
// counters are read from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "connection.h"
#include "quarn/lumet/sync.h"
#include "quarn/tessil/channelServer.h"
#include "wire.h"

namespace quarn::tessil {

namespace serving {
class Session;
using SessionPtr = std::shared_ptr<Session>;
using IoPtr = std::shared_ptr<asio::io_context>;

// Writes the server's own words, marked as such, on standard error.
void say(const std::string& text);
std::string numberText(double v);
std::string secondsText(double s);
}  // namespace serving

struct ChannelServer::Impl {
    ChannelServerConfig config;
    bool allowPuts = false;
    serving::IoPtr io = std::make_shared<asio::io_context>(1);
    asio::ip::tcp::acceptor acceptor{*io};
    asio::steady_timer acceptTimer{*io};  // I/O thread: accepting again after running out
    asio::steady_timer sweepTimer{*io};   // I/O thread: frame and idle time-outs
    std::thread thread;
    std::string bindText;
    unsigned short port = 0;
    std::atomic<std::size_t> nConnections{0}, nChannels{0}, nOperations{0}, nBoundClosures{0};
    // Memory of frames still arriving (bounded) and of answers queued (counted), every
    // connection together.
    std::shared_ptr<wire::ByteBudget> arriving, queued = std::make_shared<wire::ByteBudget>();
    std::set<serving::SessionPtr> sessions;  // I/O thread only
    bool acceptStalled = false;  // I/O thread: accept failed for want of resources, said so
    bool refusing = false;       // I/O thread: connections refused at the limit, said so
    lumet::Mutex destroyMutex;   // serialises destroy()
    bool destroyed QUARN_GUARDED_BY(destroyMutex) = false;

    void accept();
    void sweep();
    void shutdown();
    // Ends the session holding the most queued answers, to keep all of them within
    // maxQueuedBytes; returns it.
    serving::Session* closeLargestQueue();
};

}  // namespace quarn::tessil
