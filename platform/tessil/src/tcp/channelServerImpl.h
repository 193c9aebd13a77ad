// The channel server's state, shared by its acceptor (channelServer.cpp) and the sessions that
// serve its connections (session.cpp), and the server's way of saying things. Private to them.
//
// Threads: the server runs several I/O threads, each with an io_context of its own. Every
// connection is placed on one of them when it is accepted and stays there: its socket, its
// session and everything the session holds are touched on that thread only, and what the
// "local" operations report for it is posted to that thread. The acceptor runs on the first
// I/O thread. What crosses threads: the tables of sessions (each thread's under its mutex),
// the counters and byte budgets (atomic), and the configuration (read-only once serving).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
    // One I/O thread and the sessions placed on it.
    struct IoThread {
        // Held also by the forwarding requesters of its sessions' "local" operations, which
        // may outlive the server; handlers still queued when it goes are dropped unrun.
        serving::IoPtr io = std::make_shared<asio::io_context>(1);
        asio::steady_timer sweepTimer{*io};  // this thread: frame and idle time-outs
        std::thread thread;
        // Inserted by the acceptor's thread, erased by this thread, read by any thread that
        // looks across connections (the total bound on queued answers, placement, counts).
        mutable lumet::Mutex mutex;
        std::set<serving::SessionPtr> sessions QUARN_GUARDED_BY(mutex);
    };

    explicit Impl(const ChannelServerConfig& config);

    ChannelServerConfig config;
    bool allowPuts = false;
    // Declared before the acceptor and its timer, which live on the first of them and must go
    // before its io_context.
    std::vector<std::unique_ptr<IoThread>> ioThreads;
    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer acceptTimer;  // acceptor's thread: accepting again after running out
    std::string bindText;
    unsigned short port = 0;
    std::atomic<std::size_t> nConnections{0}, nChannels{0}, nOperations{0}, nBoundClosures{0};
    // Memory of frames still arriving (bounded) and of answers queued (counted), every
    // connection together.
    std::shared_ptr<wire::ByteBudget> arriving, queued = std::make_shared<wire::ByteBudget>();
    bool acceptStalled = false;  // acceptor's thread: accept failed for want of resources, said so
    bool refusing = false;       // acceptor's thread: connections refused at the limit, said so
    // Set by destroy() before it asks the threads to end their sessions: a connection accepted
    // meanwhile is ended instead of started.
    std::atomic<bool> stopping{false};
    lumet::Mutex destroyMutex;  // serialises destroy()
    bool destroyed QUARN_GUARDED_BY(destroyMutex) = false;

    void accept();
    // The thread a new connection goes to: the one serving the fewest, the first of those.
    IoThread& leastLoaded();
    void sweep(IoThread& thread);
    // On the acceptor's thread: stops accepting.
    void stopAccepting();
    // On `thread`: ends its sessions and stops its io_context.
    void shutdown(IoThread& thread);
    // Forgets a session that has ended; on the session's thread.
    void removeSession(const serving::SessionPtr& session);
    // When the answers queued for the open connections, with `adding` bytes more, would pass
    // maxQueuedBytes: ends the session holding the most of them and returns it; else returns
    // null. A session on the calling thread ends before this returns; one on another thread is
    // asked to end on its own thread (its answers count until it has).
    serving::Session* closeLargestQueue(std::size_t adding);
    // Sessions on each thread now, in thread order.
    std::vector<std::size_t> sessionsPerThread() const;
};

}  // namespace quarn::tessil
