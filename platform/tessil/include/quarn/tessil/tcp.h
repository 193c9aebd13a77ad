// Settings of the "tcp" provider: which servers it tries and how long it waits.
//
// The provider reads the configuration each time it makes a channel, so set it before the
// channels that should use it are created; channels already made keep the server they found.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quarn::tessil {

struct TcpClientConfig {
    // "host:port" entries, tried in order when a channel is created. Empty: the default list
    // (environment variable QUARN_TCP_ADDRESS, else 127.0.0.1:7311).
    std::vector<std::string> servers;
    // Seconds to wait for a connection to one server before the next one is tried.
    double connectTimeout = 3.0;
    // Seconds a creation, get or put waits for its answer (including a wait for a lost
    // connection to come back) before it completes with an error status.
    double requestTimeout = 5.0;

    // Liveness of a connection to a server. Seconds without anything to send after which a
    // heartbeat goes to the server, so that it knows this client is still there.
    double heartbeatInterval = 1.0;
    // Seconds with nothing heard from a server after which its connection is closed (one line
    // on standard error), its channels go DISCONNECTED and it is made again. Keep it a few
    // times the server's own heartbeatInterval; it must exceed heartbeatInterval.
    double heartbeatTimeout = 4.0;
    // Making a lost connection again: the seconds each attempt waits for the server before it
    // is made anew (longer than the kernel's first retransmission of the connection request,
    // 1 s, shorter than its second), and the longest pause between attempts, which start at
    // 0.05 s and double. Together they keep a request going out about every second while a
    // server cannot be reached, so a connection comes back soon after the way to it heals.
    double reconnectTimeout = 1.5;
    double reconnectMaxDelay = 0.5;

    // Flow control of each monitor: the server starts no further update while this many
    // updates, or this many bytes of them, are on their way to this process and not yet taken
    // in; they are handed back to the server each time half of either has been taken in. Apart
    // from the monitor's queueSize, which is the queue its user polls (later updates merge into
    // it). Sized so that a fast link, or one with a round trip of a millisecond or two, stays
    // full of small updates, while large arrays travel one or two at a time, and the answers of
    // other operations on the same connection wait behind at most this many bytes of updates.
    std::uint32_t monitorWindowCount = 1024;
    std::uint64_t monitorWindowBytes = std::uint64_t(1) << 20;
};

// Replaces the configuration. Throws std::invalid_argument when a server entry is malformed,
// a time or interval is not positive, heartbeatTimeout does not exceed heartbeatInterval, or a
// monitor window is empty.
void setTcpClientConfig(const TcpClientConfig& config);
// The configuration in force, with the default server list filled in when none was set.
TcpClientConfig getTcpClientConfig();

// What the "tcp" provider holds now, to watch it from outside (a leak shows as counts that
// do not drop back): channel and operation objects alive in this process, and the entries of
// the connections' routing tables. With every channel and operation destroyed, all four drop
// back to zero once the I/O thread has caught up. Any thread.
struct TcpClientCounts {
    std::size_t channels = 0;
    std::size_t operations = 0;
    std::size_t boundChannels = 0;
    std::size_t boundOperations = 0;
};
TcpClientCounts getTcpClientCounts();

// Splits a list of "host:port" entries separated by commas and/or blanks. Throws
// std::invalid_argument naming the bad entry when one has no host, no port, or a port outside
// 1..65535. An empty or blank text gives an empty list.
std::vector<std::string> parseAddressList(const std::string& text);

}  // namespace quarn::tessil
