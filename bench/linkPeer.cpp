// sorvend-link-peer: one side of a ZeroMQ PUSH/PULL stream of int64 arrays across a real link,
// the peer figure beside the "tcp" provider's monitor when client and server are on different
// hosts (sorvend-bench runs its peer only in one process on loopback). The pull side counts the
// arrays that arrive within --seconds of the first one and prints one result line; the push
// side sends freshly filled arrays until its --seconds are over (give it a few more than the
// pull side, which starts counting only at its first array).
//   sorvend-link-peer pull --bind tcp://10.77.0.2:7400 --size 100000 --seconds 5
//   sorvend-link-peer push --connect tcp://10.77.0.2:7400 --size 100000 --seconds 8
// Output of the pull side (one line, whitespace-separated NAME VALUE pairs after the tag):
//   # sorvend-link-peer pull size 100000 arrays 1234 seconds 5.000 arraysPerSec 246.8
//     elementsPerSec 24680000 bytesPerSec 197440000
#include <zmq.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "guardedMain.h"
#include "quarn/lumet/sharedVector.h"

namespace {

using Clock = std::chrono::steady_clock;

const int exitDone = 0;
const int exitFailed = 1;
const int exitBadArguments = 2;

struct Options {
    std::string role;
    std::string bind;
    std::string connect;
    std::size_t size = 1000000;
    double seconds = 5;
    // Time the pull side waits for its first array before it gives up.
    double startTimeout = 10;
};

// One context and socket, closed on every way out; linger 0 so that an end is not held up by
// arrays still queued for a peer that is gone.
class Peer {
public:
    Peer(int type, std::size_t size) : context(zmq_ctx_new()), socket(zmq_socket(context, type)) {
        if (!socket) throw std::runtime_error("zmq_socket failed");
        // Queue about as many bytes on each side as the benchmark's in-process peer does.
        const std::size_t bytes = std::max<std::size_t>(size * sizeof(std::int64_t), 1);
        const int highWaterMark =
            static_cast<int>(std::clamp<std::size_t>((64u << 20) / bytes, 2, 1000));
        const int linger = 0;
        // Short time-outs, so that both loops look at their deadline a few times a second.
        const int timeout = 200;
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(socket, ZMQ_SNDHWM, &highWaterMark, sizeof highWaterMark);
        zmq_setsockopt(socket, ZMQ_RCVHWM, &highWaterMark, sizeof highWaterMark);
        zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
        zmq_setsockopt(socket, ZMQ_SNDTIMEO, &timeout, sizeof timeout);
    }
    ~Peer() {
        zmq_close(socket);
        zmq_ctx_term(context);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void attach(const Options& options) {
        const bool binding = !options.bind.empty();
        const std::string& endpoint = binding ? options.bind : options.connect;
        const int rc =
            binding ? zmq_bind(socket, endpoint.c_str()) : zmq_connect(socket, endpoint.c_str());
        if (rc != 0)
            throw std::runtime_error(std::string(binding ? "bind " : "connect ") + endpoint + ": " +
                                     zmq_strerror(zmq_errno()));
    }

    void* const context;
    void* const socket;
};

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int push(const Options& options) {
    Peer peer(ZMQ_PUSH, options.size);
    peer.attach(options);
    const auto end = Clock::now() + std::chrono::duration<double>(options.seconds);
    std::int64_t value = 0;
    while (Clock::now() < end) {
        zmq_msg_t message;
        zmq_msg_init_size(&message, options.size * sizeof(std::int64_t));
        quarn::lumet::fillElements(static_cast<std::int64_t*>(zmq_msg_data(&message)), options.size,
                                   value++);
        if (zmq_msg_send(&message, peer.socket, 0) < 0) zmq_msg_close(&message);
    }
    return exitDone;
}

int pull(const Options& options) {
    Peer peer(ZMQ_PULL, options.size);
    peer.attach(options);
    const Clock::time_point waitingSince = Clock::now();
    Clock::time_point first{};
    bool started = false;
    std::size_t arrays = 0;
    double measured = 0;
    while (true) {
        if (!started && secondsSince(waitingSince) > options.startTimeout) {
            std::cerr << "sorvend-link-peer: no array within " << options.startTimeout << " s\n";
            return exitFailed;
        }
        if (started) {
            measured = secondsSince(first);
            if (measured >= options.seconds) break;
        }
        zmq_msg_t message;
        zmq_msg_init(&message);
        const int got = zmq_msg_recv(&message, peer.socket, 0);
        zmq_msg_close(&message);
        if (got < 0) continue;
        if (!started) {
            // The clock starts with the first array, so the connection's set-up is not counted;
            // that array itself is not counted either.
            started = true;
            first = Clock::now();
            continue;
        }
        ++arrays;
    }
    const double perSec = static_cast<double>(arrays) / measured;
    std::ostringstream line;
    line << std::fixed << "# sorvend-link-peer pull size " << options.size << " arrays " << arrays
         << std::setprecision(3) << " seconds " << measured << std::setprecision(1)
         << " arraysPerSec " << perSec << std::setprecision(0) << " elementsPerSec "
         << perSec * static_cast<double>(options.size) << " bytesPerSec "
         << perSec * static_cast<double>(options.size * sizeof(std::int64_t));
    std::cout << line.str() << '\n' << std::flush;
    return exitDone;
}

}  // namespace

int main(int argc, char** argv) {
    return quarn::bench::guardedMain("sorvend-link-peer", exitFailed, [&] {
        Options options;
        CLI::App app(
            "One side of a ZeroMQ PUSH/PULL stream of int64 arrays across a link: push sends "
            "arrays, pull counts them and prints the rate");
        app.add_option("role", options.role, "push or pull")
            ->required()
            ->check(CLI::IsMember({"push", "pull"}));
        auto* bind =
            app.add_option("--bind", options.bind, "endpoint to bind, e.g. tcp://10.77.0.2:7400");
        auto* connect = app.add_option("--connect", options.connect, "endpoint to connect to");
        bind->excludes(connect);
        app.add_option("--size", options.size, "elements (int64) per array")
            ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 27));
        app.add_option("--seconds", options.seconds,
                       "push: seconds to send; pull: seconds to measure")
            ->check(CLI::PositiveNumber);
        app.add_option("--start-timeout", options.startTimeout,
                       "pull: seconds to wait for the first array")
            ->check(CLI::PositiveNumber);
        try {
            app.parse(argc, argv);
            if (options.bind.empty() && options.connect.empty())
                throw CLI::ValidationError("--bind or --connect", "one of them is needed");
        } catch (const CLI::ParseError& error) {
            const int status = app.exit(error);
            return status == 0 ? exitDone : exitBadArguments;
        }
        return options.role == "push" ? push(options) : pull(options);
    });
}
