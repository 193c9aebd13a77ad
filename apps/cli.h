// The command line of sorvend-perf: its subcommands, their flags and defaults, and the text
// the start line and the JSON report use to name a configuration.
//
// parseCommandLine() has no side effects beyond writing help or an error to the streams it is
// given, so it can be tested without running anything.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quarn::perf {

enum class Command { all, record, monitor, get, put, latency };
const char* commandName(Command command);

// Every setting of a run. Only the fields of the chosen command are meaningful.
struct Options {
    Command command = Command::all;

    // all, monitor, get, put, latency: the provider the clients use ("local" or "tcp" for all
    // and latency).
    std::string provider = "local";
    // monitor, get, put: servers of the "tcp" provider; empty keeps the provider's default.
    // latency: the server of the record to measure; empty: the probe serves its own.
    std::vector<std::string> addresses;
    // monitor, get, put: the channel (record name) the client works on; latency: the record
    // measured at `addresses`.
    std::string channel = "arrayPerformance";

    // all, record: elements per array of the record(s); put, latency: elements per array
    // written.
    std::size_t size = 1000000;
    // Seconds to run; empty: until SIGINT or SIGTERM (all defaults to 10).
    std::optional<double> seconds;
    // Where to write the JSON report; empty: none.
    std::string jsonFile;

    // record
    std::string name = "arrayPerformance";
    double delay = 0;  // record writer's delay; get and put: delay after each operation
    int traceLevel = 0;
    int monitors = 0;
    bool serve = false;
    std::string bindAddress = "127.0.0.1";
    int port = 7311;
    bool allowPut = false;
    // I/O threads of the server (see ChannelServerConfig::ioThreads).
    int ioThreads = 4;
    // Server bounds as NAME=VALUE (see setServerLimit in quarn/tessil/channelServer.h).
    std::vector<std::string> serverLimits;

    // monitor (and record's in-process monitors, and the monitor of all)
    int queueSize = 2;
    double waitTime = 0;

    // get, put, all (for its get and its put)
    int iterCreateChannel = 0;
    int iterCreateGet = 0;
    int iterCreatePut = 0;
    int iterCreateOperation = 0;  // the one of a get or put command: iterCreateGet or iterCreatePut

    // latency: writer passes per second, and puts per second.
    double rate = 1000;
};

struct ParseResult {
    std::optional<Options> options;  // set when the run is to go ahead
    int exitCode = 0;                // otherwise: 0 after --help, 2 for bad arguments
};

// Parses argv. Help goes to `out`; an error message naming the bad argument goes to `err`.
ParseResult parseCommandLine(int argc, const char* const* argv, std::ostream& out,
                             std::ostream& err);

// "command=all provider=local size=100000 seconds=3 ..." : the settings of the command.
std::string describe(const Options& options);
// The same settings as a JSON object.
nlohmann::json toJson(const Options& options);

}  // namespace quarn::perf
