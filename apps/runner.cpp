/*
 * Carries out one parsed command, from set-up to exit status. runCommand starts the resource
 * sampler, puts a tap on std::cout that hands each line to the RunSummary, and builds records,
 * server and clients into a Session. The main thread then waits for the time limit or a
 * termination signal while other threads do the work. The Session is torn down with the tap still
 * in place, and after that the summary and the JSON report are written. blockTerminationSignals
 * has to run before any thread starts, because the waits here take the signals synchronously.
 */
#include "runner.h"

#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "latency.h"
#include "quarn/os/outputTap.h"
#include "quarn/sorvend/record.h"
#include "quarn/sorvendExample/arrayPerformance.h"
#include "quarn/sorvendExample/longArrayGet.h"
#include "quarn/sorvendExample/longArrayMonitor.h"
#include "quarn/sorvendExample/longArrayPut.h"
#include "quarn/tessil/channelServer.h"
#include "quarn/tessil/tcp.h"
#include "resources.h"
#include "summary.h"

namespace quarn::perf {

using sorvend::ArrayPerformance;
using sorvend::ArrayPerformancePtr;
using sorvend::LongArrayGet;
using sorvend::LongArrayGetPtr;
using sorvend::LongArrayMonitor;
using sorvend::LongArrayMonitorPtr;
using sorvend::LongArrayPut;
using sorvend::LongArrayPutPtr;

namespace {

// One definition for blocking, waiting and unblocking, so that all of them mean the same signals.
sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Waits on the main thread until the run is over: "seconds" when the time is up, or the name
// of the signal that ended it.
std::string waitForEnd(const std::optional<double>& seconds) {
    const sigset_t set = terminationSignals();
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        int taken;
        if (!seconds) {
            // Without a time limit only a signal ends the run.
            taken = sigwaitinfo(&set, nullptr);
        } else {
            // Worked out afresh in every round, so a wait that is interrupted neither shortens nor
            // lengthens the run. With 2.5 s left, tv_sec becomes 2 and tv_nsec 500000000.
            const double left =
                *seconds -
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (left <= 0) return "seconds";
            timespec timeout;
            timeout.tv_sec = static_cast<time_t>(left);
            timeout.tv_nsec = static_cast<long>((left - std::floor(left)) * 1e9);
            taken = sigtimedwait(&set, nullptr, &timeout);
        }
        if (taken == SIGINT) return "SIGINT";
        if (taken == SIGTERM) return "SIGTERM";
        // EAGAIN (time-out) or EINTR: look at the clock again.
    }
}

// Everything a run has made, torn down in the one safe order.
struct Session {
    std::vector<ArrayPerformancePtr> records;
    std::vector<LongArrayMonitorPtr> monitors;
    LongArrayGetPtr get;
    LongArrayPutPtr put;
    tessil::ChannelServerPtr server;

    // Covers a scope left by an exception. After an explicit tearDown() the holders are empty and
    // this call finds nothing to do.
    ~Session() { tearDown(); }

    void tearDown() {
        // Every monitor is stopped before the first one is destroyed. Clients go before the
        // records they work on, and the server goes last.
        for (auto& monitor : monitors) monitor->stop();
        for (auto& monitor : monitors) monitor->destroy();
        monitors.clear();
        if (get) get->destroy();
        get.reset();
        if (put) put->destroy();
        put.reset();
        for (auto& record : records) record->destroy();
        records.clear();
        if (server) server->destroy();
        server.reset();
    }
};

void failure(const std::string& what) { std::cerr << "sorvend-perf: " << what << std::endl; }

// One driver line on standard output, written in one piece so no library line splits it.
void driverLine(const std::string& text) {
    std::cout << (std::string(linePrefix) + text + "\n") << std::flush;
}

bool addRecord(Session& session, const std::string& name, std::size_t size, double delay,
               bool start, int traceLevel) {
    ArrayPerformancePtr record = ArrayPerformance::create(name, size, delay);
    if (!record) {
        failure("could not create the record " + name);
        return false;
    }
    // Held by the session before it is registered, so that a record refused for its name is still
    // destroyed by tearDown().
    session.records.push_back(record);
    record->setTraceLevel(traceLevel);
    if (!sorvend::getRecordDatabase()->addRecord(record)) {
        failure("a record named " + name + " is already in the record database");
        return false;
    }
    // Started last, when the trace level is set and the database has accepted the record.
    if (start) record->start();
    return true;
}

bool addMonitor(Session& session, const std::string& provider, const std::string& channel,
                int queueSize, double waitTime) {
    LongArrayMonitorPtr monitor = LongArrayMonitor::create(provider, channel, queueSize, waitTime);
    if (!monitor) {
        failure("could not create the monitor on channel " + channel + " (provider " + provider +
                ")");
        return false;
    }
    // Stored before start(), so that tearDown() stops and destroys it whatever happens from here
    // on.
    session.monitors.push_back(monitor);
    monitor->start();
    return true;
}

// Creates the client and keeps it in the session. Unlike a monitor it gets no start() call here;
// false means that the reason has been printed.
bool addGet(Session& session, const std::string& provider, const std::string& channel,
            int iterCreateChannel, int iterCreateGet, double delay) {
    session.get = LongArrayGet::create(provider, channel, iterCreateChannel, iterCreateGet, delay);
    if (!session.get)
        failure("could not create the get client on channel " + channel + " (provider " + provider +
                ")");
    return bool(session.get);
}

bool addPut(Session& session, const std::string& provider, const std::string& channel,
            std::size_t size, int iterCreateChannel, int iterCreatePut, double delay) {
    session.put =
        LongArrayPut::create(provider, channel, size, iterCreateChannel, iterCreatePut, delay);
    if (!session.put)
        failure("could not create the put client on channel " + channel + " (provider " + provider +
                ")");
    return bool(session.put);
}

// The default for ioThreads is read from a fresh config, so a caller that does not care gets the
// server's own default.
bool startServer(Session& session, const std::string& bind, int port, bool allowPut,
                 const std::vector<std::string>& limits = {},
                 std::size_t ioThreads = tessil::ChannelServerConfig().ioThreads) {
    tessil::ChannelServerConfig config;
    config.ioThreads = ioThreads;
    config.bindAddress = bind;
    config.port = static_cast<unsigned short>(port);
    if (allowPut) config.puts = tessil::ChannelServerConfig::Puts::Allow;
    // Checked when the command line was read.
    for (const std::string& entry : limits) {
        // Splits at the first '=', so "a=b=c" gives the name "a" and the value "b=c".
        const std::size_t eq = entry.find('=');
        tessil::setServerLimit(config, entry.substr(0, eq), entry.substr(eq + 1));
    }
    lumet::Status error;
    session.server = tessil::ChannelServer::create(config, &error);
    if (!session.server) {
        failure("could not serve on " + bind + ":" + std::to_string(port) + ": " +
                error.getMessage());
        return false;
    }
    return true;
}

// Replaces only the server list and keeps the other client settings. It is called from
// setUpRecords, so the new list is in place before setUpClients creates a client.
void pointTcpAt(const std::vector<std::string>& servers) {
    tessil::TcpClientConfig config = tessil::getTcpClientConfig();
    config.servers = servers;
    tessil::setTcpClientConfig(config);
}

// The unstarted record that the put client of `all` writes into.
const char* const putTarget = "arrayPerformancePut";

// Decides which components get a line in the summary, even when they never report. The latency
// command has none, since its result is printed separately.
std::vector<Component> componentsOf(const Options& o) {
    switch (o.command) {
        case Command::all:
            return {Component::arrayPerformance, Component::longArrayMonitor,
                    Component::longArrayGet, Component::longArrayPut};
        case Command::record:
            if (o.monitors > 0) return {Component::arrayPerformance, Component::longArrayMonitor};
            return {Component::arrayPerformance};
        case Command::monitor:
            return {Component::longArrayMonitor};
        case Command::get:
            return {Component::longArrayGet};
        case Command::put:
            return {Component::longArrayPut};
        case Command::latency:
            return {};
    }
    return {};
}

// Monitors of the run, one passes line each.
std::size_t monitorsOf(const Options& o) {
    // For a command without monitors the 1 has no effect: RunSummary sets the expected number to 0
    // when longArrayMonitor is not among the components.
    return o.command == Command::record ? static_cast<std::size_t>(o.monitors) : 1;
}

// First half of the set-up: the records and the server, so the start line can name the port
// before any client prints. False (with the reason printed) when something could not be made;
// `where` gets the address a server listens on, if any.
bool setUpRecords(const Options& o, Session& session, std::string& where) {
    switch (o.command) {
        case Command::all:
            if (!addRecord(session, "arrayPerformance", o.size, 0, true, 0)) return false;
            // Not started, so the put client does not compete with a writing record.
            if (!addRecord(session, putTarget, o.size, 0, false, 0)) return false;
            if (o.provider == "tcp") {
                // Port 0 lets the system pick a free port. The real one is read back with
                // getPort() and goes to the clients and into the start line.
                if (!startServer(session, "127.0.0.1", 0, false)) return false;
                where = "127.0.0.1:" + std::to_string(session.server->getPort());
                pointTcpAt({where});
            }
            return true;
        case Command::record:
            if (!addRecord(session, o.name, o.size, o.delay, true, o.traceLevel)) return false;
            if (o.serve) {
                if (!startServer(session, o.bindAddress, o.port, o.allowPut, o.serverLimits,
                                 static_cast<std::size_t>(o.ioThreads)))
                    return false;
                where = session.server->getBindAddress() + ":" +
                        std::to_string(session.server->getPort());
            }
            return true;
        case Command::monitor:
        case Command::get:
        case Command::put:
            // Without addresses the TCP client settings stay as they are.
            if (!o.addresses.empty()) pointTcpAt(o.addresses);
            return true;
        case Command::latency:
            return true;  // the probe makes its own
    }
    return false;
}

// Second half: the clients.
bool setUpClients(const Options& o, Session& session) {
    switch (o.command) {
        case Command::all:
            // The && stops at the first client that fails; those already made stay in the session
            // for tearDown().
            return addMonitor(session, o.provider, "arrayPerformance", o.queueSize, 0) &&
                   addGet(session, o.provider, "arrayPerformance", o.iterCreateChannel,
                          o.iterCreateGet, 0) &&
                   addPut(session, o.provider, putTarget, o.size, o.iterCreateChannel,
                          o.iterCreatePut, 0);
        case Command::record:
            // Monitors that belong to the record command read through the local provider, whether
            // or not the record is also served.
            for (int i = 0; i < o.monitors; ++i)
                if (!addMonitor(session, "local", o.name, o.queueSize, o.waitTime)) return false;
            return true;
        case Command::monitor:
            return addMonitor(session, o.provider, o.channel, o.queueSize, o.waitTime);
        case Command::get:
            return addGet(session, o.provider, o.channel, o.iterCreateChannel,
                          o.iterCreateOperation, o.delay);
        case Command::put:
            return addPut(session, o.provider, o.channel, o.size, o.iterCreateChannel,
                          o.iterCreateOperation, o.delay);
        case Command::latency:
            return true;
    }
    return false;
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The printing thread, as the summary tells the monitors' lines apart by it.
std::uint64_t printingThread() { return std::hash<std::thread::id>()(std::this_thread::get_id()); }

// Kept in memory for --json: about a hundred bytes a report, four or five reports a second.
constexpr std::size_t maxSeries = 1000000;

// Runs the latency probe on a thread of its own while this (main) thread takes the
// termination signals; a signal asks the probe to end early. `measured` runs when the
// measurement is over, before the probe tears down. Returns how the run ended.
std::string runProbe(const Options& o, LatencyResult& result,
                     const std::function<void()>& measured) {
    LatencyOptions probe;
    probe.provider = o.provider;
    probe.addresses = o.addresses;
    probe.channel = o.channel;
    probe.size = o.size;
    probe.rate = o.rate;
    // Without --seconds the probe measures for 5 s, while the other commands then run until a
    // signal comes.
    probe.seconds = o.seconds.value_or(5);
    // Both flags live on this stack and the probe thread refers to them, so the function must not
    // return before the join.
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    probe.stop = &stop;
    probe.measured = measured;
    std::thread thread([&] {
        result = measureLatency(probe);
        // Set after the result is stored, so the loop below cannot end while the result is still
        // being written.
        done = true;
    });
    std::string ending = "seconds";
    const sigset_t set = terminationSignals();
    // Ends with the probe, which ends by itself: its set-up waits are bounded and its
    // measurement stops after --seconds or, once asked, within 50 ms.
    while (!done) {
        timespec tick{0, 50000000};  // 50 ms
        const int taken = sigtimedwait(&set, nullptr, &tick);
        if (taken == SIGINT || taken == SIGTERM) {
            // Only the first signal names the ending; a later one changes nothing.
            if (!stop) ending = taken == SIGINT ? "SIGINT" : "SIGTERM";
            stop = true;
        }
    }
    thread.join();
    return ending;
}

}  // namespace

void blockTerminationSignals() {
    const sigset_t set = terminationSignals();
    // Changes the mask of the calling thread only. Threads it starts afterwards inherit that mask,
    // which is why the call has to come first.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // With SIGPIPE ignored, a write to a closed pipe or socket returns an error instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
}

nlohmann::json hostInfo() {
    nlohmann::json host;
    host["cores"] = std::thread::hardware_concurrency();
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // sysconf gives -1 for a value it does not know, and the figure is then null. Otherwise
    // 4194304 pages of 4096 bytes give 17179869184.
    host["memoryBytes"] = pages > 0 && pageSize > 0
                              ? nlohmann::json(static_cast<unsigned long long>(pages) *
                                               static_cast<unsigned long long>(pageSize))
                              : nlohmann::json(nullptr);
    utsname names{};
    if (uname(&names) == 0) {
        host["kernel"] = {{"sysname", names.sysname},
                          {"release", names.release},
                          {"version", names.version},
                          {"machine", names.machine}};
        host["hostname"] = names.nodename;
    }
    return host;
}

int runCommand(const Options& o) {
    const Clock::time_point runStart = Clock::now();
    std::ofstream json;
    if (!o.jsonFile.empty()) {
        // Opened before anything runs, so that a path that cannot be written is reported at once
        // and not after a long measurement.
        json.open(o.jsonFile, std::ios::out | std::ios::trunc);
        if (!json) {
            failure("--json: cannot write " + o.jsonFile);
            return exitBadArguments;
        }
    }

    ResourceSampler sampler(runStart);
    // Lives outside the block below because the tap's callback refers to it until the tap is gone.
    RunSummary summary(componentsOf(o), monitorsOf(o));
    // Must happen before the tap exists, or the first reports would be missing from the series.
    if (json.is_open()) summary.keepSeries(maxSeries);
    std::string ending;
    std::string where;
    double elapsed = 0;
    bool ready = false;
    LatencyResult latency;
    {
        // What the user sees is what the summary counts: every line passes through the tap.
        os::OutputTap tap(
            std::cout,
            [&summary, runStart](const std::string& line) {
                summary.addLine(line, secondsSince(runStart), printingThread());
            },
            true);
        // Declared after the tap and therefore destroyed before it, so lines printed during the
        // tear-down are still counted.
        Session session;
        ready = setUpRecords(o, session, where);
        if (ready) {
            // Printed between the two halves of the set-up, so it comes before any line from a
            // client and already names the listening address.
            driverLine("start " + describe(o) + (where.empty() ? "" : " listening=" + where));
            ready = setUpClients(o, session);
        }
        if (ready) {
            const auto begin = Clock::now();
            // The probe tears down its own parts before runProbe returns, so it has to stop the
            // sampler itself; the stop() further down then adds no sample.
            if (o.command == Command::latency)
                ending = runProbe(o, latency, [&sampler] { sampler.stop(); });
            else
                ending = waitForEnd(o.seconds);
            // From here a second SIGINT or SIGTERM ends the process at once, should the
            // tear-down ever hang: the main thread is the only one that does not block them.
            const sigset_t set = terminationSignals();
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            elapsed = secondsSince(begin);
            // The last sample with everything still running, like the ones before it.
            sampler.stop();
            std::ostringstream line;
            line << "stop after " << std::fixed << std::setprecision(2) << elapsed << " s ("
                 << ending << ")";
            driverLine(line.str());
        }
        // Done explicitly and also when the set-up failed, since a failed set-up may have left
        // some parts in the session.
        session.tearDown();
    }
    // Matters when the set-up failed and no earlier stop() was reached; otherwise the sampling has
    // already ended.
    sampler.stop();
    if (!ready) return exitCreateFailed;

    const bool probeFailed = o.command == Command::latency && !latency.ok;
    if (o.command == Command::latency) {
        // The tap is gone by now, so neither these lines nor the summary are counted as output of
        // the components.
        for (const std::string& line : latencyLines(latency)) std::cout << line << '\n';
        if (probeFailed) failure("latency: " + latency.error);
    } else {
        summary.write(std::cout);
    }
    const std::vector<ResourceSample> samples = sampler.samples();
    const ResourceSummary resources = summarizeResources(samples);
    std::cout << resourcesLine(resources) << '\n';
    std::cout.flush();
    // Error lines found by the summary give exitDataErrors. A failed probe outranks them and gives
    // exitCreateFailed.
    int status = summary.errorFirstLines() > 0 ? exitDataErrors : exitClean;
    if (probeFailed) status = exitCreateFailed;

    if (json.is_open()) {
        nlohmann::json report;
        report["program"] = "sorvend-perf";
        report["config"] = toJson(o);
        if (!where.empty()) report["listening"] = where;
        report["host"] = hostInfo();
        report["summary"] = summary.toJson();
        report["passes"] = summary.passesJson();
        report["series"] = summary.seriesJson();
        // Present only when the limit of the series was reached, so a reader can tell a cut series
        // from a whole one.
        if (summary.seriesLeftOut() > 0) report["seriesLeftOut"] = summary.seriesLeftOut();
        report["resources"] = resourcesJson(samples, resources);
        if (o.command == Command::latency) report["latency"] = latencyJson(latency);
        report["run"] = {{"endedBy", ending}, {"elapsedSeconds", elapsed}, {"exitStatus", status}};
        json << report.dump(2) << '\n';
        json.close();
        // Checked after close(), because buffered output may reach the disk only then and a full
        // disk would show up no earlier.
        if (!json) {
            failure("--json: writing " + o.jsonFile + " failed");
            return exitCreateFailed;
        }
    }
    return status;
}

}  // namespace quarn::perf
