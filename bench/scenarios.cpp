#include "scenarios.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "monitorRates.h"
#include "quarn/lumet/sync.h"
#include "quarn/os/outputTap.h"
#include "quarn/sorvend/record.h"
#include "quarn/sorvendExample/arrayPerformance.h"
#include "quarn/sorvendExample/longArrayGet.h"
#include "quarn/sorvendExample/longArrayMonitor.h"
#include "quarn/sorvendExample/longArrayPut.h"
#include "quarn/tessil/channelServer.h"
#include "quarn/tessil/tcp.h"
#include "summary.h"

namespace quarn::bench {

using sorvend::ArrayPerformance;
using sorvend::ArrayPerformancePtr;

namespace {

// Collects what the components print while a scenario runs, and keeps it off the terminal.
class LineCollector {
public:
    LineCollector()
        : begin(std::chrono::steady_clock::now()),
          tap(
              std::cout,
              [this](const std::string& line) {
                  const double t =
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin)
                          .count();
                  // The tap calls this on the printing thread: each monitor prints on its
                  // own checker thread, which tells their reports apart.
                  const std::uint64_t source =
                      std::hash<std::thread::id>()(std::this_thread::get_id());
                  lumet::Lock guard(mutex);
                  lines.push_back({t, line, source});
              },
              false) {}

    // Seconds since the collector began.
    double now() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }

    // `component`'s rate reports in the order they came, timed from the collector's start; the
    // first is marked warm-up when there are more (it covers the start-up).
    std::vector<RateSample> reports(perf::Component component) const {
        std::vector<RateSample> samples;
        {
            lumet::Lock guard(mutex);
            for (const auto& line : lines) {
                const perf::ParsedLine parsed = perf::parseLine(line.text);
                if (parsed.kind == perf::ParsedLine::Kind::rateReport &&
                    parsed.component == component)
                    samples.push_back({line.t, parsed.elementsPerSec, false,
                                       component == perf::Component::longArrayMonitor
                                           ? parsed.count
                                           : std::int64_t{-1}});
            }
        }
        if (samples.size() > 1) samples.front().warmup = true;
        return samples;
    }

    // The monitors' rate reports, each with the thread that printed it.
    std::vector<MonitorReport> monitorReports() const {
        std::vector<MonitorReport> reports;
        lumet::Lock guard(mutex);
        for (const auto& line : lines) {
            const perf::ParsedLine parsed = perf::parseLine(line.text);
            if (parsed.kind == perf::ParsedLine::Kind::rateReport &&
                parsed.component == perf::Component::longArrayMonitor)
                reports.push_back({line.t, line.source, parsed.elementsPerSec, parsed.count});
        }
        return reports;
    }

    // Elements per second of `component`'s rate reports, the warm-up one left out; the mean of
    // the rest, 0 when none came.
    double meanRate(perf::Component component, std::size_t* count = nullptr) const {
        const std::vector<RateSample> samples = reports(component);
        if (count) *count = samples.size();
        double sum = 0;
        std::size_t used = 0;
        for (const RateSample& sample : samples)
            if (!sample.warmup) {
                sum += sample.elementsPerSecond;
                ++used;
            }
        return used ? sum / static_cast<double>(used) : 0;
    }

    bool sawErrors() const {
        lumet::Lock guard(mutex);
        return std::any_of(lines.begin(), lines.end(), [](const Line& line) {
            return perf::parseLine(line.text).kind == perf::ParsedLine::Kind::errorFirst;
        });
    }

    std::string firstMessage() const {
        lumet::Lock guard(mutex);
        for (const auto& line : lines)
            if (line.text.find(" message ") != std::string::npos ||
                line.text.find(" not found") != std::string::npos)
                return line.text;
        return "";
    }

private:
    struct Line {
        double t;  // seconds since the collector began
        std::string text;
        std::uint64_t source;  // the thread that printed it
    };
    const std::chrono::steady_clock::time_point begin;
    mutable lumet::Mutex mutex;
    std::vector<Line> lines QUARN_GUARDED_BY(mutex);
    os::OutputTap tap;
};

// The records of a scenario and, for "tcp", a channel server in this process.
class Rig {
public:
    explicit Rig(const std::string& provider) : provider(provider) {
        if (provider != "tcp") return;
        tessil::ChannelServerConfig config;
        config.port = 0;
        lumet::Status error;
        server = tessil::ChannelServer::create(config, &error);
        if (!server)
            throw std::runtime_error("cannot start the channel server: " + error.getMessage());
        tessil::TcpClientConfig client = tessil::getTcpClientConfig();
        client.servers = {"127.0.0.1:" + std::to_string(server->getPort())};
        tessil::setTcpClientConfig(client);
    }
    ~Rig() {
        for (auto& record : records) record->destroy();
        if (server) server->destroy();
    }

    ArrayPerformancePtr record(const std::string& name, std::size_t size, bool start) {
        ArrayPerformancePtr record = ArrayPerformance::create(name, size, 0.0);
        if (!record) throw std::runtime_error("cannot create record " + name);
        if (!sorvend::getRecordDatabase()->addRecord(record)) {
            record->destroy();
            throw std::runtime_error("record " + name + " exists already");
        }
        records.push_back(record);
        if (start) record->start();
        return record;
    }

    const std::string provider;

private:
    tessil::ChannelServerPtr server;
    std::vector<ArrayPerformancePtr> records;
};

void sleepSeconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Fills the rates of `result` from the collected rate reports of `component`.
void fromReports(Result& result, const LineCollector& lines, perf::Component component) {
    std::size_t reports = 0;
    const double rate = lines.meanRate(component, &reports);
    result.samples = lines.reports(component);
    result.elements = rate * result.seconds;
    result.arrays = result.size ? result.elements / static_cast<double>(result.size) : 0;
    result.errors = lines.sawErrors();
    if (reports == 0) {
        std::string message = lines.firstMessage();
        result.note = message.empty() ? "no rate report came" : message;
    }
}

// For a monitor row: one monitor's rates in elements and in updates the checker counted (the
// mean over the monitors, each one's first report left out when more came: it covers the
// start-up), its reports numbered by monitor, and the rate of the writer beside them.
// `started`: when the monitors were made, on the collector's clock.
void monitorFigures(Result& result, const LineCollector& lines, double started) {
    const std::vector<MonitorReport> reports = lines.monitorReports();
    const std::vector<std::uint64_t> sources = sourcesOf(reports);
    std::vector<MonitorRate> rates;
    rates.reserve(sources.size());
    for (std::uint64_t source : sources) rates.push_back(warmRateOf(reports, source, started));
    const MonitorsTogether all = together(rates, rates.size());
    if (all.reported > 0) {
        result.elements = all.meanElementsPerSecond * result.seconds;
        result.arrays = result.size ? result.elements / static_cast<double>(result.size) : 0;
        result.updatesPerSecond = all.meanUpdatesPerSecond;
    }
    // Each monitor's first report is its warm-up when more came (as warmRateOf reads them).
    auto indexOf = [&sources](std::uint64_t source) {
        return static_cast<std::size_t>(std::find(sources.begin(), sources.end(), source) -
                                        sources.begin());
    };
    std::vector<std::size_t> count(sources.size(), 0);
    for (const MonitorReport& report : reports) ++count[indexOf(report.source)];
    std::vector<bool> seen(sources.size(), false);
    result.samples.clear();
    for (const MonitorReport& report : reports) {
        const std::size_t index = indexOf(report.source);
        const bool warmup = !seen[index] && count[index] > 1;
        seen[index] = true;
        result.samples.push_back({report.t, report.elementsPerSecond, warmup, report.updates,
                                  static_cast<int>(index + 1)});
    }
    result.writerSameRun = lines.meanRate(perf::Component::arrayPerformance);
}

}  // namespace

Result measureWriter(std::size_t size, const ScenarioOptions& options) {
    Result result("writer", size);
    LineCollector lines;
    {
        Rig rig("local");
        rig.record("benchWriter", size, true);
        Stopwatch watch;
        sleepSeconds(options.seconds);
        watch.finish(result);
    }
    fromReports(result, lines, perf::Component::arrayPerformance);
    return result;
}

Result measureLocalMonitors(std::size_t size, int monitors, const ScenarioOptions& options) {
    Result result("local monitor x" + std::to_string(monitors), size);
    LineCollector lines;
    double started = 0;
    {
        Rig rig("local");
        rig.record("benchMonitored", size, true);
        started = lines.now();
        std::vector<sorvend::LongArrayMonitorPtr> clients;
        for (int i = 0; i < monitors; ++i) {
            auto client = sorvend::LongArrayMonitor::create("local", "benchMonitored", 2, 0.0);
            if (client) {
                client->start();
                clients.push_back(client);
            }
        }
        Stopwatch watch;
        sleepSeconds(options.seconds);
        watch.finish(result);
        for (auto& client : clients) client->stop();
        for (auto& client : clients) client->destroy();
    }
    // Every monitor reports on its own; the mean over all of them is one monitor's rate.
    fromReports(result, lines, perf::Component::longArrayMonitor);
    monitorFigures(result, lines, started);
    return result;
}

Result measureGet(const std::string& provider, std::size_t size, const ScenarioOptions& options) {
    Result result(provider + " get", size);
    LineCollector lines;
    {
        Rig rig(provider);
        rig.record("benchGet", size, true);
        auto client = sorvend::LongArrayGet::create(rig.provider, "benchGet", 0, 0, 0.0);
        Stopwatch watch;
        sleepSeconds(options.seconds);
        watch.finish(result);
        if (client) client->destroy();
    }
    fromReports(result, lines, perf::Component::longArrayGet);
    return result;
}

Result measurePut(const std::string& provider, std::size_t size, const ScenarioOptions& options) {
    Result result(provider + " put", size);
    LineCollector lines;
    {
        Rig rig(provider);
        rig.record("benchPut", size, false);
        auto client = sorvend::LongArrayPut::create(rig.provider, "benchPut", size, 0, 0, 0.0);
        Stopwatch watch;
        sleepSeconds(options.seconds);
        watch.finish(result);
        if (client) client->destroy();
    }
    fromReports(result, lines, perf::Component::longArrayPut);
    return result;
}

Result measureTcpMonitor(std::size_t size, const ScenarioOptions& options) {
    Result result("tcp monitor", size);
    LineCollector lines;
    double started = 0;
    {
        Rig rig("tcp");
        rig.record("benchTcpMonitored", size, true);
        started = lines.now();
        auto client = sorvend::LongArrayMonitor::create("tcp", "benchTcpMonitored", 2, 0.0);
        if (client) client->start();
        Stopwatch watch;
        sleepSeconds(options.seconds);
        watch.finish(result);
        if (client) {
            client->stop();
            client->destroy();
        }
    }
    fromReports(result, lines, perf::Component::longArrayMonitor);
    monitorFigures(result, lines, started);
    return result;
}

AllResults measureAll(const std::string& provider, std::size_t size,
                      const ScenarioOptions& options) {
    const std::string prefix = "all " + provider + " ";
    AllResults all{Result(prefix + "writer", size), Result(prefix + "monitor", size),
                   Result(prefix + "get", size), Result(prefix + "put", size)};
    LineCollector lines;
    double started = 0;
    Result timed;
    {
        // As sorvend-perf all makes them: a started record that the monitor and the get read,
        // an unstarted one that the put writes, then the monitor, the get and the put.
        Rig rig(provider);
        rig.record("benchAll", size, true);
        rig.record("benchAllPut", size, false);
        started = lines.now();
        auto monitor = sorvend::LongArrayMonitor::create(rig.provider, "benchAll", 2, 0.0);
        if (monitor) monitor->start();
        auto get = sorvend::LongArrayGet::create(rig.provider, "benchAll", 0, 0, 0.0);
        auto put = sorvend::LongArrayPut::create(rig.provider, "benchAllPut", size, 0, 0, 0.0);
        Stopwatch watch;
        sleepSeconds(options.seconds);
        watch.finish(timed);
        if (monitor) {
            monitor->stop();
            monitor->destroy();
        }
        if (get) get->destroy();
        if (put) put->destroy();
    }
    const std::pair<Result*, perf::Component> rows[] = {
        {&all.writer, perf::Component::arrayPerformance},
        {&all.monitor, perf::Component::longArrayMonitor},
        {&all.get, perf::Component::longArrayGet},
        {&all.put, perf::Component::longArrayPut}};
    for (const auto& [row, component] : rows) {
        // One process ran them all: its time, CPU and memory are every row's.
        row->seconds = timed.seconds;
        row->cpuPerSecond = timed.cpuPerSecond;
        row->peakRssMiB = timed.peakRssMiB;
        fromReports(*row, lines, component);
    }
    monitorFigures(all.monitor, lines, started);
    return all;
}

ChurnResult measureChurn(const std::string& provider, const std::string& kind, std::size_t size,
                         long cycles, const std::function<void(long)>& progress) {
    ChurnResult result;
    result.scenario = "churn " + kind + " " + provider;
    result.provider = provider;
    result.kind = kind;
    result.size = size;
    result.cycles = cycles;
    LineCollector lines;  // the writer's reports stay off the terminal
    Rig rig(provider);
    // A get meets a record being written, as in the get scenario; a put an idle one.
    rig.record("benchChurn", size, kind == "get");
    churn::CycleOptions options;
    options.provider = provider;
    options.channel = "benchChurn";
    options.kind = kind;
    options.putSize = size;
    // Free memory that earlier scenarios left resident goes back to the system first, so that
    // what the cycles allocate and keep needs pages of its own and shows as growth.
    malloc_trim(0);
    churn::RunPlan plan;
    plan.cycles = cycles;
    plan.sampleEvery = std::max(1L, cycles / 100);
    plan.maxSeconds = 900;
    result.run = churn::runCycles(options, plan, [&](const churn::Sample& sample) {
        if (progress) progress(sample.cycle);
    });
    return result;
}

LatencyRow measureUpdateLatency(const std::string& provider, std::size_t size, double seconds) {
    LatencyRow row;
    row.scenario = "latency " + provider;
    row.size = size;
    perf::LatencyOptions options;
    options.provider = provider;
    options.size = size;
    options.seconds = seconds;
    row.result = perf::measureLatency(options);
    return row;
}

}  // namespace quarn::bench
