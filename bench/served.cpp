#include "served.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "childProcess.h"
#include "monitorRates.h"
#include "quarn/os/outputTap.h"
#include "quarn/sorvendExample/longArrayMonitor.h"
#include "quarn/tessil/tcp.h"
#include "summary.h"

namespace quarn::bench {

namespace {

using Clock = ChildProcess::Clock;

// A child that does not end within this after SIGTERM is killed.
constexpr auto grace = std::chrono::seconds(5);
// How long a server may take to say where it listens, and a monitor to report first.
constexpr auto startUpLimit = std::chrono::seconds(15);

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The one place where the served record's command line is made: the fan-out and the idle
// scenarios start their server through it. Settings of the server itself (the number of its
// I/O threads, say) go here, or come from the benchmark's --server-arg; none is given today,
// so the server runs with its own defaults and picks up new ones as they come.
std::vector<std::string> serverCommand(const std::string& name, std::size_t size, double delay,
                                       double bound, const std::vector<std::string>& extra) {
    std::vector<std::string> words{"record",  "--serve",     "--port",    "0",
                                   "--name",  name,          "--size",    std::to_string(size),
                                   "--delay", number(delay), "--seconds", number(bound)};
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
}

// A monitor client process with its own connection, at the monitor's defaults (queue size 2).
std::vector<std::string> monitorCommand(const std::string& address, const std::string& channel,
                                        double bound) {
    return {"monitor",   "--provider", "tcp",       "--address",  address,
            "--channel", channel,      "--seconds", number(bound)};
}

double since(Clock::time_point begin, Clock::time_point t) {
    return std::chrono::duration<double>(t - begin).count();
}

bool isMonitorReport(const ChildProcess::Line& line) {
    const perf::ParsedLine parsed = perf::parseLine(line.text);
    return parsed.kind == perf::ParsedLine::Kind::rateReport &&
           parsed.component == perf::Component::longArrayMonitor;
}

// The monitor rate reports among a child's lines that came after `after`.
std::size_t monitorReportsIn(const std::vector<ChildProcess::Line>& lines,
                             Clock::time_point after = Clock::time_point::min()) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
        return l.t > after && isMonitorReport(l);
    }));
}

// A served record: sorvend-perf record --serve on a free loopback port.
class Server {
public:
    Server(const ServedOptions& options, const std::string& name, std::size_t size, double delay,
           double bound)
        : process(options.perfProgram,
                  serverCommand(name, size, delay, bound, options.serverArguments)) {
        const std::string key = " listening=";
        process.waitForLines(
            [&](const std::vector<ChildProcess::Line>& lines) {
                for (const auto& line : lines) {
                    const std::size_t at = line.text.find(key);
                    if (line.text.rfind(perf::linePrefix, 0) != 0 || at == std::string::npos)
                        continue;
                    const std::size_t from = at + key.size();
                    address = line.text.substr(from, line.text.find(' ', from) - from);
                    return true;
                }
                return false;
            },
            Clock::now() + startUpLimit);
        if (address.empty()) {
            process.stop(grace);
            throw std::runtime_error("the served record (" + options.perfProgram +
                                     ") did not start: " + firstLine(process.errorText()));
        }
    }
    ~Server() { process.stop(grace); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The writer's mean rate over its reports that came in (from, to]; 0 when none came. Its
    // first report covers the start-up (with a delay it is the pass before any: a rate of 0)
    // and is never counted.
    double writerRate(Clock::time_point from, Clock::time_point to) const {
        double sum = 0;
        int count = 0;
        bool first = true;
        for (const auto& line : process.lines()) {
            const perf::ParsedLine parsed = perf::parseLine(line.text);
            if (parsed.kind != perf::ParsedLine::Kind::rateReport ||
                parsed.component != perf::Component::arrayPerformance)
                continue;
            if (!first && line.t > from && line.t <= to) {
                sum += parsed.elementsPerSec;
                ++count;
            }
            first = false;
        }
        return count ? sum / count : 0;
    }

    static std::string firstLine(const std::string& text) {
        const std::string line = text.substr(0, text.find('\n'));
        return line.empty() ? "no word why" : line;
    }

    ChildProcess process;
    std::string address;
};

}  // namespace

std::string defaultPerfProgram() {
    // Beside this program in the build tree (bench/ and apps/ are sibling folders), else where
    // the build put it.
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        std::string path(self, static_cast<std::size_t>(length));
        path = path.substr(0, path.rfind('/'));
        path = path.substr(0, path.rfind('/')) + "/apps/sorvend-perf";
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
#ifdef QUARN_BENCH_PERF_PROGRAM
    return QUARN_BENCH_PERF_PROGRAM;
#else
    return "sorvend-perf";
#endif
}

namespace {

std::string fanOutName(int monitors) { return "tcp fan-out x" + std::to_string(monitors); }
const char* const idleNames[] = {"idle, client stop()", "idle, client SIGSTOP"};

Result fanOut(std::size_t size, int monitors, const ServedOptions& options) {
    Result result(fanOutName(monitors), size);
    result.cpuOf = "server";
    const std::string channel = "benchFanOut";
    // Nothing may run longer than this, whatever happens to the benchmark.
    const double bound = 4 * options.seconds + 90;
    const auto begin = Clock::now();
    Server server(options, channel, size, 0, bound);
    std::vector<std::unique_ptr<ChildProcess>> clients;
    clients.reserve(static_cast<std::size_t>(monitors));
    for (int i = 0; i < monitors; ++i)
        clients.push_back(std::make_unique<ChildProcess>(
            options.perfProgram, monitorCommand(server.address, channel, bound)));

    // Under way: every monitor has reported once, so each one's later reports cover a period
    // in which all of them were receiving.
    const auto startDeadline = Clock::now() + startUpLimit;
    for (const auto& client : clients)
        client->waitForLines([](const auto& lines) { return monitorReportsIn(lines) >= 1; },
                             startDeadline);
    const auto from = Clock::now();
    const double serverCpu0 = processCpuSeconds(server.process.pid());
    double clientCpu0 = 0;
    for (const auto& client : clients) clientCpu0 += processCpuSeconds(client->pid());

    // Then `seconds` more reports of each (one a second), or until a deadline.
    const std::size_t more = static_cast<std::size_t>(std::max(1.0, std::floor(options.seconds)));
    const auto windowDeadline = from + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(options.seconds + 10));
    for (const auto& client : clients)
        client->waitForLines(
            [&](const auto& lines) { return monitorReportsIn(lines, from) >= more; },
            windowDeadline);
    const auto to = Clock::now();
    const double serverCpu1 = processCpuSeconds(server.process.pid());
    double clientCpu1 = 0;
    for (const auto& client : clients) clientCpu1 += processCpuSeconds(client->pid());
    result.writerSameRun = server.writerRate(from, to);
    result.peakRssMiB = processPeakMiB(server.process.pid());

    for (const auto& client : clients) client->stop(grace);

    // Each monitor's reports, numbered 1, 2, ... as the clients were started.
    std::vector<MonitorReport> reports;
    std::string failure;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        bool reported = false;
        for (const auto& line : clients[i]->lines()) {
            const perf::ParsedLine parsed = perf::parseLine(line.text);
            if (parsed.kind == perf::ParsedLine::Kind::errorFirst) result.errors = true;
            if (parsed.kind != perf::ParsedLine::Kind::rateReport ||
                parsed.component != perf::Component::longArrayMonitor)
                continue;
            reported = true;
            // What came while the others were being stopped is no longer a fair share.
            if (line.t > to) continue;
            const double t = since(begin, line.t);
            reports.push_back({t, i + 1, parsed.elementsPerSec, parsed.count});
            if (line.t > from)
                result.samples.push_back(
                    {t, parsed.elementsPerSec, false, parsed.count, static_cast<int>(i + 1)});
        }
        if (!reported && failure.empty()) {
            const std::string error = clients[i]->errorText();
            failure = error.empty() ? "a monitor never reported" : Server::firstLine(error);
        }
    }
    std::vector<MonitorRate> rates;
    for (std::size_t i = 0; i < clients.size(); ++i)
        rates.push_back(rateOf(reports, i + 1, since(begin, from)));
    const MonitorsTogether all = together(rates, clients.size());

    result.seconds = since(from, to);
    result.elements = all.elementsPerSecond * result.seconds;
    result.arrays = size ? result.elements / static_cast<double>(size) : 0;
    result.updatesPerSecond = all.updatesPerSecond;
    result.perMonitor = Result::Spread{all.expected, all.reported, all.minElementsPerSecond,
                                       all.maxElementsPerSecond};
    if (result.seconds > 0) {
        result.cpuPerSecond = std::max(0.0, serverCpu1 - serverCpu0) / result.seconds;
        result.clientCpuPerSecond = std::max(0.0, clientCpu1 - clientCpu0) / result.seconds;
    }
    if (all.reported < all.expected)
        result.note = std::to_string(all.expected - all.reported) + " of " +
                      std::to_string(all.expected) + " monitors did not report in time" +
                      (failure.empty() ? "" : ": " + failure);
    return result;
}

std::vector<Result> idleServer(std::size_t size, const ServedOptions& options) {
    const double window = std::max(2.0, options.seconds);
    const std::string channel = "benchIdle";
    const double bound = 4 * window + 90;
    const auto begin = Clock::now();
    Server server(options, channel, size, 1.0, bound);
    const auto toWindow =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(window));

    // Measures the server over one window from now; `client` (may be 0) is measured too.
    auto measure = [&](Result& result, pid_t client) {
        const auto from = Clock::now();
        const double server0 = processCpuSeconds(server.process.pid());
        const double client0 = client > 0 ? processCpuSeconds(client) : 0;
        std::this_thread::sleep_until(from + toWindow);
        const auto to = Clock::now();
        const double server1 = processCpuSeconds(server.process.pid());
        const double client1 = client > 0 ? processCpuSeconds(client) : 0;
        result.cpuOf = "server";
        result.peakRssMiB = processPeakMiB(server.process.pid());
        result.seconds = since(from, to);
        result.cpuPerSecond = std::max(0.0, server1 - server0) / result.seconds;
        if (client > 0)
            result.clientCpuPerSecond = std::max(0.0, client1 - client0) / result.seconds;
        const double written = server.writerRate(from, to);
        result.writerSameRun = written;
        result.elements = written * result.seconds;
        result.arrays = size ? result.elements / static_cast<double>(size) : 0;
        for (const auto& line : server.process.lines()) {
            const perf::ParsedLine parsed = perf::parseLine(line.text);
            if (line.t > from && line.t <= to &&
                parsed.kind == perf::ParsedLine::Kind::rateReport &&
                parsed.component == perf::Component::arrayPerformance)
                result.samples.push_back({since(begin, line.t), parsed.elementsPerSec, false});
        }
    };

    std::vector<Result> results;
    {
        // A monitor of this process: connected, started, then stopped with the component's
        // stop(), so the connection and the monitor stay and no update is asked for. What it
        // prints stays off the terminal.
        Result result(idleNames[0], size);
        os::OutputTap quiet(
            std::cout, [](const std::string&) {}, false);
        tessil::TcpClientConfig config = tessil::getTcpClientConfig();
        config.servers = {server.address};
        tessil::setTcpClientConfig(config);
        auto monitor = sorvend::LongArrayMonitor::create("tcp", channel, 2, 0.0);
        if (monitor) {
            monitor->start();
            monitor->stop();
            measure(result, ::getpid());
            result.note = "a monitor of this process, started, then stopped";
            monitor->destroy();
        } else {
            result.note = "the monitor could not connect";
        }
        results.push_back(result);
    }
    {
        // A monitor process that has received updates and is then stopped by the kernel: its
        // connection stays open and reads nothing, its heartbeats stop.
        Result result(idleNames[1], size);
        ChildProcess client(options.perfProgram, monitorCommand(server.address, channel, bound));
        if (client.waitForLines([](const auto& lines) { return monitorReportsIn(lines) >= 1; },
                                Clock::now() + startUpLimit)) {
            client.signal(SIGSTOP);
            measure(result, 0);
            result.note = "the monitor process stopped after its first report";
        } else {
            result.note =
                "the monitor process never reported: " + Server::firstLine(client.errorText());
        }
        client.stop(grace);
        results.push_back(result);
    }
    return results;
}

}  // namespace

// A scenario that cannot be set up (no sorvend-perf to run, a server argument it refuses)
// gives rows that say why, and the benchmark goes on.
Result measureFanOut(std::size_t size, int monitors, const ServedOptions& options) {
    try {
        return fanOut(size, monitors, options);
    } catch (const std::exception& error) {
        Result result(fanOutName(monitors), size);
        result.cpuOf = "server";
        result.note = error.what();
        return result;
    }
}

std::vector<Result> measureIdleServer(std::size_t size, const ServedOptions& options) {
    try {
        return idleServer(size, options);
    } catch (const std::exception& error) {
        std::vector<Result> results;
        for (const char* name : idleNames) {
            results.emplace_back(name, size);
            results.back().cpuOf = "server";
            results.back().note = error.what();
        }
        return results;
    }
}

}  // namespace quarn::bench
