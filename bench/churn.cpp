// sorvend-churn: a soak of the "tcp" provider's set-up and tear-down paths. It builds and tears
// down a channel and an operation (or only the operation, on one channel kept for the run)
// many thousands of times against a running server, and watches its own resident memory, open
// descriptors and threads, and the server's when given its pid, for growth that a healthy
// tear-down would not leave behind. The cycles themselves are in churnCycles.h.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "churnCycles.h"
#include "guardedMain.h"
#include "quarn/tessil/tcp.h"

namespace {

using namespace quarn::churn;
using quarn::tessil::getTcpClientConfig;
using quarn::tessil::parseAddressList;
using quarn::tessil::setTcpClientConfig;
using quarn::tessil::TcpClientConfig;

// The help footer in runChurn spells out these values, so change both together.
const int exitDone = 0;
const int exitFailed = 1;
const int exitBadArguments = 2;

// The initial values are the defaults: an option not given leaves its member alone, and
// capture_default_str shows the value in the help. An empty `address` keeps the provider's own
// configuration, `serverPid` 0 means no server is sampled, and an empty `json` means no report
// file.
struct Options {
    std::string address;
    std::string channel = "arrayPerformance";
    std::string kind = "get";
    std::string recreate = "channel";
    bool channelFirst = false;
    long cycles = 100000;
    long sampleEvery = 1000;
    std::size_t putSize = 10;
    double timeout = 10;
    double maxSeconds = 600;
    long serverPid = 0;
    std::string json;
};

// Flushed at each line, so that a log or pipe shows the progress of a long run at once and keeps
// it if the process is killed.
void line(const std::string& text) { std::cout << "# sorvend-churn " + text + '\n' << std::flush; }

// Rounds for the text output only, for example 12.3456 with 2 decimals to "12.35"; the JSON report
// gets the unrounded values.
std::string fixed(double value, int decimals) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(decimals) << value;
    return text.str();
}

}  // namespace

namespace {

// ---- samples and the summary

struct Measure {
    // Serves both as the label in the summary line and as the key in the JSON summary, so renaming
    // it changes both outputs.
    std::string name;
    std::function<long(const Sample&)> value;
    bool memory;  // kB: also given as bytes per cycle
};

// The order here is the order of the summary lines. The names equal the keys that describe()
// prints, which lets a reader match a summary line with its samples; keep the two in step.
std::vector<Measure> measures(bool withServer) {
    std::vector<Measure> list{
        {"client_rss_kB", [](const Sample& s) { return s.client.rssKb; }, true},
        {"client_fds", [](const Sample& s) { return s.client.fds; }, false},
        {"client_threads", [](const Sample& s) { return s.client.threads; }, false},
    };
    if (withServer) {
        list.push_back({"server_rss_kB", [](const Sample& s) { return s.server.rssKb; }, true});
        list.push_back({"server_fds", [](const Sample& s) { return s.server.fds; }, false});
        list.push_back({"server_threads", [](const Sample& s) { return s.server.threads; }, false});
    }
    list.push_back({"requesters_alive", [](const Sample& s) { return s.requesters; }, false});
    list.push_back({"channels_kept", [](const Sample& s) { return s.channelsKept; }, false});
    list.push_back({"operations_kept", [](const Sample& s) { return s.operationsKept; }, false});
    return list;
}

// Gives one line of key=value pairs separated by blanks, so a value must not contain a blank. The
// server's keys appear only when a server is sampled.
std::string describe(const Sample& s, bool withServer) {
    std::ostringstream text;
    text << "sample cycle=" << s.cycle << " elapsed_s=" << fixed(s.elapsed, 2)
         << " client_rss_kB=" << s.client.rssKb << " client_fds=" << s.client.fds
         << " client_threads=" << s.client.threads;
    if (withServer)
        text << " server_rss_kB=" << s.server.rssKb << " server_fds=" << s.server.fds
             << " server_threads=" << s.server.threads;
    text << " requesters_alive=" << s.requesters << " channels_kept=" << s.channelsKept
         << " operations_kept=" << s.operationsKept;
    return text.str();
}

// Holds the same figures as describe(), under JSON names and with the elapsed time unrounded.
// Without a server the "server" key is left out rather than set to null.
nlohmann::json toJson(const Sample& s, bool withServer) {
    nlohmann::json j{
        {"cycle", s.cycle},
        {"elapsedSeconds", s.elapsed},
        {"client",
         {{"rssKb", s.client.rssKb}, {"fds", s.client.fds}, {"threads", s.client.threads}}},
        {"requestersAlive", s.requesters},
        {"channelsKept", s.channelsKept},
        {"operationsKept", s.operationsKept}};
    if (withServer)
        j["server"] = {
            {"rssKb", s.server.rssKb}, {"fds", s.server.fds}, {"threads", s.server.threads}};
    return j;
}

// CLI11 takes an empty string from a validator as acceptance and other text as the error message.
// An address is thus refused in two ways: the parser throws, or it returns an empty list. Either
// way the user sees a usage error before a cycle has run.
const CLI::Validator addressList(
    [](std::string& text) {
        try {
            if (parseAddressList(text).empty()) return std::string("no address given");
        } catch (const std::invalid_argument& error) {
            return std::string(error.what());
        }
        return std::string();
    },
    "HOST:PORT", "addressList");

}  // namespace

namespace {

// The program; main adds the report of an exception nothing else caught.
int runChurn(int argc, char** argv) {
    Options o;
    CLI::App app{
        "Soak of the tcp provider's set-up and tear-down: re-creates a channel (or only an "
        "operation on one channel) --cycles times against a running server, and samples "
        "resident memory, open descriptors and threads of this process (and of the server "
        "with --server-pid) to show whether they grow. Sample and summary lines begin with "
        "\"# sorvend-churn \"; the summary compares the sample at 10% of the cycles "
        "(after warm-up) with the last one.",
        "sorvend-churn"};
    app.footer(
        "Exit status: 0 every cycle done, 1 a cycle failed or timed out, the server could "
        "not be read, or --max-seconds ran out first, 2 bad arguments.");
    app.add_option("--address", o.address,
                   "server of the tcp provider (default: QUARN_TCP_ADDRESS, else 127.0.0.1:7311)")
        ->check(addressList);
    app.add_option("--channel", o.channel, "channel (record name)")->capture_default_str();
    app.add_option("--kind", o.kind,
                   "operation of each cycle: get (one get), put (one put of --put-size elements) "
                   "or monitor (start, first update, poll and release, stop)")
        ->check(CLI::IsMember({"get", "put", "monitor"}))
        ->capture_default_str();
    app.add_option("--recreate", o.recreate,
                   "what each cycle creates and destroys: channel (a channel and its operation) "
                   "or operation (the operation, on one channel kept for the run)")
        ->check(CLI::IsMember({"channel", "operation"}))
        ->capture_default_str();
    app.add_flag("--channel-first", o.channelFirst,
                 "with --recreate channel: destroy the channel before its operation (default: "
                 "the operation first)");
    // Range is a template over the type of its bounds, so the literals are written as long to
    // match the option's member.
    app.add_option("--cycles", o.cycles, "re-creations to run")
        ->check(CLI::Range(1L, 1000000000L))
        ->capture_default_str();
    app.add_option("--sample-every", o.sampleEvery,
                   "cycles between samples (also sampled at the start, at 10% of the cycles and "
                   "at the end)")
        ->check(CLI::Range(1L, 1000000000L))
        ->capture_default_str();
    // Zero is allowed, which makes a put of no elements a valid test. Both bounds are cast so that
    // they have the one type Range needs.
    app.add_option("--put-size", o.putSize, "elements of each put (--kind put)")
        ->check(CLI::Range(std::size_t(0), std::size_t(100000000)))
        ->capture_default_str();
    app.add_option("--timeout", o.timeout, "seconds each wait for a callback may take")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--max-seconds", o.maxSeconds, "seconds the cycles may take in all")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    // The lower bound of 1 keeps 0 free to mean that the option was not given.
    app.add_option("--server-pid", o.serverPid, "also sample this process (the server)")
        ->check(CLI::Range(1L, 4194304L));
    app.add_option("--json", o.json, "also write the samples and the summary as JSON to this file");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // CallForHelp derives from ParseError, so its handler has to come first; otherwise asking
        // for help would end with the status for bad arguments. Here exit prints the help and
        // returns 0.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Called for the message it prints; CLI11's own error code is dropped in favour of the one
        // the footer promises.
        app.exit(e);
        return exitBadArguments;
    }
    // Writing to a connection the server has closed would otherwise end the process by signal,
    // without a summary. Ignored, the write fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);

    // Opened before the cycles, so that a path that cannot be written is reported at once and not
    // after a long run. An existing file is emptied here, even if the run then fails.
    std::ofstream json;
    if (!o.json.empty()) {
        json.open(o.json, std::ios::out | std::ios::trunc);
        if (!json) {
            std::cerr << "sorvend-churn: --json: cannot write " << o.json << '\n';
            return exitBadArguments;
        }
    }
    const bool withServer = o.serverPid > 0;
    // Used for the start line and the report's configuration; the summary finds its sample through
    // run.warm(), which gets the same number of cycles.
    const long warmup = warmupCycle(o.cycles);

    {
        std::ostringstream text;
        text << "start kind=" << o.kind << " recreate=" << o.recreate << " cycles=" << o.cycles
             << " sample-every=" << o.sampleEvery << " channel=" << o.channel
             << " address=" << (o.address.empty() ? "(default)" : o.address);
        // The order of destruction is printed only when channels are re-created, since with one
        // channel kept a cycle has no channel of its own to destroy.
        if (o.recreate == "channel")
            text << " destroy=" << (o.channelFirst ? "channel-first" : "operation-first");
        if (o.kind == "put") text << " put-size=" << o.putSize;
        if (withServer) text << " server-pid=" << o.serverPid;
        text << " warmup-cycle=" << warmup;
        line(text.str());
    }

    // Declared outside the try so that the summary and the report are produced after a failure
    // too. If runCycles throws, the assignment does not happen: `run` keeps its initial state
    // apart from `failure`, and the samples taken until then are found only in the lines already
    // printed.
    RunOutcome run;
    try {
        if (!o.address.empty()) {
            // Reads the current configuration and replaces only the servers, so the other settings
            // stay as they were. This has to come before runCycles, which does the work against
            // the server.
            TcpClientConfig config = getTcpClientConfig();
            config.servers = parseAddressList(o.address);
            setTcpClientConfig(config);
        }
        CycleOptions cycles;
        cycles.provider = "tcp";
        cycles.channel = o.channel;
        cycles.kind = o.kind;
        cycles.keepChannel = o.recreate == "operation";
        cycles.channelFirst = o.channelFirst;
        cycles.putSize = o.putSize;
        cycles.timeout = o.timeout;
        RunPlan plan;
        plan.cycles = o.cycles;
        plan.sampleEvery = o.sampleEvery;
        plan.maxSeconds = o.maxSeconds;
        if (withServer) plan.serverWho = std::to_string(o.serverPid);
        // The callback prints each sample as it is handed over, so growth can be watched while the
        // cycles still run.
        run = runCycles(cycles, plan, [&](const Sample& s) { line(describe(s, withServer)); });
    } catch (const std::exception& error) {
        run.failure = error.what();
    }
    const std::string& failure = run.failure;
    const long done = run.done;
    const double seconds = run.seconds;
    const std::vector<Sample>& samples = run.samples;

    // Growth from the sample after warm-up to the last one.
    const Sample* warm = run.warm(o.cycles);
    // Dereferenced below only when `warm` is set, as a run that has a warm-up sample also has a
    // last one.
    const Sample* last = run.last();
    nlohmann::json summary = nlohmann::json::object();
    for (const Measure& m : measures(withServer)) {
        nlohmann::json entry;
        std::ostringstream text;
        text << "summary " << m.name;
        if (!warm) {
            text << " warmup=none (the warm-up cycle was not reached)";
            // Becomes a JSON null, so the summary keeps a key for each measure even when there is
            // nothing to compare.
            entry = nullptr;
        } else {
            const long before = m.value(*warm), after = m.value(*last);
            // Signed, so a measure that shrinks gives a negative delta. For example, 20000 kB at
            // cycle 10000 and 20500 kB at cycle 100000 give a delta of 500 and a growth of 2.50
            // percent.
            const long delta = after - before;
            text << " warmup=" << before << " end=" << after << " delta=" << delta;
            entry = {{"warmup", before}, {"end", after}, {"delta", delta}};
            // A measure that starts at zero has no percentage, so the field is left out of both
            // the line and the JSON.
            if (before > 0) {
                const double growth =
                    100.0 * static_cast<double>(delta) / static_cast<double>(before);
                text << " growth_pct=" << fixed(growth, 2);
                entry["growthPercent"] = growth;
            }
            if (m.memory) {
                // The factor 1024 turns kB into bytes, and the divisor is the distance between the
                // two samples, not the total of cycles. In the example above, 1024 * 500 / 90000
                // gives 5.7 bytes per cycle. The casts keep the division from dropping the
                // fraction.
                const double perCycle = 1024.0 * static_cast<double>(delta) /
                                        static_cast<double>(last->cycle - warm->cycle);
                text << " per_cycle_B=" << fixed(perCycle, 1);
                entry["bytesPerCycle"] = perCycle;
            }
        }
        summary[m.name] = entry;
        line(text.str());
    }
    // Depends on `failure` alone: the growth figures above are printed for the reader to judge and
    // do not change the exit status.
    const int status = failure.empty() ? exitDone : exitFailed;
    if (failure.empty())
        line("done cycles=" + std::to_string(done) + " elapsed_s=" + fixed(seconds, 2) +
             " cycles_per_s=" + fixed(seconds > 0 ? static_cast<double>(done) / seconds : 0.0, 0));
    else
        line("failed after " + std::to_string(done) + " cycles, " + fixed(seconds, 2) +
             " s: " + failure);

    // Open only if --json was given. The report is written after a failed run as well, with the
    // reason under "run".
    if (json.is_open()) {
        nlohmann::json report;
        report["program"] = "sorvend-churn";
        report["config"] = {
            {"kind", o.kind},
            {"recreate", o.recreate},
            {"channelFirst", o.channelFirst},
            {"cycles", o.cycles},
            {"sampleEvery", o.sampleEvery},
            {"channel", o.channel},
            {"address", o.address},
            {"putSize", o.putSize},
            {"timeout", o.timeout},
            {"maxSeconds", o.maxSeconds},
            {"serverPid", withServer ? nlohmann::json(o.serverPid) : nlohmann::json(nullptr)},
            {"warmupCycle", warmup}};
        report["samples"] = nlohmann::json::array();
        for (const Sample& s : samples) report["samples"].push_back(toJson(s, withServer));
        report["summary"] = summary;
        report["run"] = {
            {"cyclesDone", done},
            {"elapsedSeconds", seconds},
            {"completed", failure.empty()},
            {"failure", failure.empty() ? nlohmann::json(nullptr) : nlohmann::json(failure)},
            {"exitStatus", status}};
        json << report.dump(2) << '\n';
        // Closing flushes what is still buffered, so an error such as a full disk may show only
        // now; the check has to follow it.
        json.close();
        if (!json) {
            std::cerr << "sorvend-churn: --json: writing " << o.json << " failed\n";
            // Replaces `status`, so a run whose cycles all succeeded still exits with 1 when its
            // report could not be written.
            return exitFailed;
        }
    }
    return status;
}

}  // namespace

// runChurn catches exceptions itself only while parsing and around the cycles; one thrown
// elsewhere, such as while building the report, leaves it and reaches guardedMain.
int main(int argc, char** argv) {
    return quarn::bench::guardedMain("sorvend-churn", exitFailed,
                                     [&] { return runChurn(argc, argv); });
}
