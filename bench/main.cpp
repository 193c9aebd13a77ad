// sorvend-bench: measures the components on the platform side by side with the limits of the
// same machine in the same run, and reports each as a ratio to the limit it is bound by.
#include <sys/ioctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "guardedMain.h"
#include "limits.h"
#include "report.h"
#include "scenarios.h"
#include "served.h"

using namespace quarn::bench;

namespace {

struct Options {
    std::vector<std::size_t> sizes{10, 1000, 100000, 1000000, 10000000};
    double seconds = 3.0;
    bool quick = false;
    bool noTcp = false;
    long churnCycles = 100000;
    std::string json;
    std::vector<std::string> only;
    // Sizes (of `sizes`) at which the fan-out runs, and its numbers of monitor processes.
    std::vector<std::size_t> fanOutSizes{100000, 1000000};
    std::vector<int> fanOut{1, 4, 16};
    std::size_t idleSize = 1000;
    std::string perfProgram = defaultPerfProgram();
    std::vector<std::string> serverArguments;
};

// Elements of the record the churn runs use, and of each of their puts.
const std::size_t churnSize = 1000;
// Array sizes of the latency runs: a small update and a middling one.
const std::vector<std::size_t> latencySizes{10, 1000};

bool wanted(const Options& options, const std::string& scenario) {
    if (options.only.empty()) return true;
    for (const auto& word : options.only)
        if (scenario.find(word) != std::string::npos) return true;
    return false;
}

void compare(Result& result, const Result* limit, const std::string& name) {
    result.limit = name;
    result.ratio = limit && limit->elementsPerSecond() > 0
                       ? result.elementsPerSecond() / limit->elementsPerSecond()
                       : 0;
    if (!limit && result.note.empty()) result.note = name + " not measured in this run";
}

// Adds a further reference beside the result's own limit, when it was measured.
void alsoRatio(Result& result, const Result* other, const std::string& name) {
    if (!other || other->elementsPerSecond() <= 0 || result.elementsPerSecond() <= 0) return;
    result.also.push_back({name, result.elementsPerSecond() / other->elementsPerSecond()});
}
void alsoRatio(Result& result, const Result* other) {
    if (other) alsoRatio(result, other, other->scenario);
}

// The writer alone is the reference of what a monitor can receive: a monitor that slows the
// writer beside it would flatter a ratio to that writer. That one ("writer, same run") comes
// second, with how the writer beside it fared against the writer alone.
void besideWriter(Result& result, const Result* alone, bool primary) {
    if (primary)
        compare(result, alone, "writer alone");
    else
        alsoRatio(result, alone, "writer alone");
    if (result.writerSameRun > 0)
        result.also.push_back(
            {"writer, same run", result.elementsPerSecond() / result.writerSameRun});
    if (alone && alone->elementsPerSecond() > 0 && result.writerSameRun >= 0)
        result.writerShare = result.writerSameRun / alone->elementsPerSecond();
}

// One thing to measure, with the seconds it is expected to take.
struct Step {
    std::string label;
    double estimate;
    std::function<void()> run;
};

// "about 3 min 20 s left" style.
std::string left(double seconds) {
    const long s = std::max(0L, std::lround(seconds));
    char text[48];
    if (s >= 60)
        std::snprintf(text, sizeof text, "about %ld min %02ld s left", s / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "about %ld s left", s);
    return text;
}

// A status line on standard error, rewritten in place, when standard error is a terminal:
// which step of how many runs, and the time left, from the steps' estimates scaled by how long
// the steps so far took against theirs. Nothing at all otherwise.
class Progress {
public:
    explicit Progress(const std::vector<Step>& steps)
        : steps(steps), shown(isatty(STDERR_FILENO) == 1) {}
    ~Progress() { clear(); }

    void start(std::size_t index) {
        current = index;
        detail.clear();
        fraction = 0;
        stepBegin = std::chrono::steady_clock::now();
        if (index == 0) begin = stepBegin;
        draw();
    }
    // Says how far the current step has got, e.g. "20000 of 100000 cycles" and 0.2; redrawn
    // a few times a second at most.
    void update(const std::string& text, double done) {
        detail = text;
        fraction = std::clamp(done, 0.0, 1.0);
        if (std::chrono::steady_clock::now() - lastDraw >= std::chrono::milliseconds(200)) draw();
    }
    // Removes the line, before anything else is written to standard error.
    void clear() {
        if (!shown || !drawn) return;
        std::cerr << "\r\033[K" << std::flush;
        drawn = false;
    }

private:
    void draw() {
        if (!shown || current >= steps.size()) return;
        const auto now = std::chrono::steady_clock::now();
        double before = 0, after = 0;
        for (std::size_t i = current + 1; i < steps.size(); ++i) after += steps[i].estimate;
        for (std::size_t i = 0; i < current; ++i) before += steps[i].estimate;
        // The steps so far against their estimates scale what is left; until a few seconds'
        // worth have run, the estimates stand as they are.
        const double took = std::chrono::duration<double>(stepBegin - begin).count();
        const double scale = before >= 2 && took > 0 ? took / before : 1.0;
        // Of the current step, what its own progress says is left, once it has said enough.
        const double inStep = std::chrono::duration<double>(now - stepBegin).count();
        const double step = fraction >= 0.05
                                ? inStep / fraction * (1 - fraction)
                                : std::max(0.0, steps[current].estimate * scale - inStep);
        std::string text = "sorvend-bench [" + std::to_string(current + 1) + "/" +
                           std::to_string(steps.size()) + "] " + steps[current].label;
        if (!detail.empty()) text += " (" + detail + ")";
        text += ", " + left(after * scale + step);
        winsize size{};
        if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
            text.size() >= size.ws_col)
            text.resize(size.ws_col - 1);
        std::cerr << "\r\033[K" << text << std::flush;
        drawn = true;
        lastDraw = now;
    }

    const std::vector<Step>& steps;
    const bool shown;
    bool drawn = false;
    std::size_t current = 0;
    std::string detail;
    double fraction = 0;
    std::chrono::steady_clock::time_point begin = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point stepBegin = begin;
    std::chrono::steady_clock::time_point lastDraw = begin;
};

// The program; main adds the report of an exception nothing else caught.
int runBenchmark(int argc, char** argv) {
    Options options;
    CLI::App app{"Measures array throughput of the platform next to this machine's own limits."};
    app.add_option("--sizes", options.sizes, "Array sizes in elements")
        ->delimiter(',')
        ->capture_default_str();
    app.add_option("--seconds", options.seconds,
                   "Seconds per scenario (rate reports come once a second)")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_flag("--quick", options.quick,
                 "Short run: sizes 10,1000,100000 (so the fan-out at 100000 only), 1.5 s per "
                 "scenario (2 s for the idle server) and 2000 churn cycles");
    app.add_flag("--no-tcp", options.noTcp,
                 "Leave out the network scenarios (tcp, all tcp, fan-out, idle)");
    app.add_option("--churn-cycles", options.churnCycles,
                   "Channel re-creations of each churn scenario (churn get/put on local and tcp)")
        ->check(CLI::Range(10L, 100000000L))
        ->capture_default_str();
    app.add_option("--only", options.only,
                   "Run only scenarios whose name contains one of these words (e.g. tcp get, "
                   "latency, churn, all, fan-out, idle); the limits of a size run when a "
                   "scenario of that size does, the writer alone when a monitor or all "
                   "scenario of its size does, fan-out x1 when another fan-out does")
        ->delimiter(',');
    app.add_option("--fan-out-sizes", options.fanOutSizes,
                   "Sizes (of --sizes) at which the fan-out runs: one served record in a "
                   "sorvend-perf process of its own and monitor processes on it, each with its "
                   "own connection; the aggregate rate and one monitor's lowest and highest")
        ->delimiter(',')
        ->capture_default_str();
    app.add_option("--fan-out", options.fanOut, "Numbers of monitor processes of the fan-out")
        ->delimiter(',')
        ->check(CLI::Range(1, 256))
        ->capture_default_str();
    app.add_option("--idle-size", options.idleSize,
                   "Elements of the idle served record: its whole process's CPU while its "
                   "writer makes one pass a second (--delay 1) and its one monitor is stopped "
                   "(by the monitor's stop(), and a monitor process by SIGSTOP)")
        ->capture_default_str();
    app.add_option("--perf-program", options.perfProgram,
                   "The sorvend-perf that serves the records of the fan-out and idle scenarios "
                   "and runs their monitor processes")
        ->capture_default_str();
    app.add_option("--server-arg", options.serverArguments,
                   "A further argument of the served record's sorvend-perf record --serve "
                   "(repeat for more, e.g. --server-arg=--io-threads=4); none: the server's "
                   "defaults")
        ->allow_extra_args(false);
    app.add_option("--json", options.json, "Also write the results as JSON to this file");
    CLI11_PARSE(app, argc, argv);
    if (options.quick) {
        if (app.count("--sizes") == 0) options.sizes = {10, 1000, 100000};
        if (app.count("--seconds") == 0) options.seconds = 1.5;
        if (app.count("--churn-cycles") == 0) options.churnCycles = 2000;
    }
    const ScenarioOptions scenario{options.seconds};
    const double limitSeconds = std::min(options.seconds, 1.0);
    ServedOptions served;
    served.perfProgram = options.perfProgram;
    served.serverArguments = options.serverArguments;
    served.seconds = options.seconds;

    std::vector<Result> results;
    std::vector<LatencyRow> latencies;
    std::vector<ChurnResult> churns;
    std::vector<Step> steps;
    Progress progress(steps);
    auto keep = [&](const Result& result) {
        progress.clear();
        writeTable(std::cerr, {result}, false);
        results.push_back(result);
        return results.back();
    };

    // Per size, the limits measured for it, and the scenarios done so far: every ratio of that
    // size needs its reference.
    std::map<std::size_t, std::map<std::string, Result>> limits;
    std::map<std::size_t, std::map<std::string, Result>> scenariosDone;
    for (std::size_t size : options.sizes) {
        auto find = [&limits, size](const std::string& name) -> const Result* {
            auto it = limits[size].find(name);
            return it == limits[size].end() ? nullptr : &it->second;
        };
        auto alone = [&scenariosDone, size](const std::string& name) -> const Result* {
            auto it = scenariosDone[size].find(name);
            return it == scenariosDone[size].end() ? nullptr : &it->second;
        };
        // Keeps a scenario's result, also as a reference for the later ones of its size.
        auto keepScenario = [&keep, &scenariosDone, size](const Result& r) {
            scenariosDone[size][r.scenario] = keep(r);
        };
        const bool fanOutHere =
            !options.noTcp && std::find(options.fanOutSizes.begin(), options.fanOutSizes.end(),
                                        size) != options.fanOutSizes.end();
        std::vector<std::string> fanOutNames;
        if (fanOutHere)
            for (int monitors : options.fanOut)
                fanOutNames.push_back("tcp fan-out x" + std::to_string(monitors));
        // The scenarios that take a reference of their size from another scenario.
        std::vector<std::string> besideWriterNames{"local monitor x1", "local monitor x4",
                                                   "all local"};
        if (!options.noTcp) {
            besideWriterNames.push_back("tcp monitor");
            besideWriterNames.push_back("all tcp");
        }
        besideWriterNames.insert(besideWriterNames.end(), fanOutNames.begin(), fanOutNames.end());
        auto anyWanted = [&options](const std::vector<std::string>& names) {
            return std::any_of(names.begin(), names.end(), [&options](const std::string& name) {
                return wanted(options, name);
            });
        };
        const bool writerNeeded = anyWanted(besideWriterNames);
        const bool fanOutOneNeeded = anyWanted(fanOutNames);

        std::vector<Step> scenarios;
        auto add = [&](const std::string& name, const std::function<void()>& run,
                       bool needed = false, double estimate = 0) {
            if (needed || wanted(options, name))
                scenarios.push_back({name + ", " + std::to_string(size) + " elements",
                                     estimate > 0 ? estimate : options.seconds + 0.3, run});
        };
        add(
            "writer",
            [=] {
                Result r = measureWriter(size, scenario);
                compare(r, find("fill"), "fill");
                alsoRatio(r, find("fill x2"));
                keepScenario(r);
            },
            writerNeeded);
        for (int monitors : {1, 4}) {
            add("local monitor x" + std::to_string(monitors), [=] {
                Result r = measureLocalMonitors(size, monitors, scenario);
                besideWriter(r, alone("writer"), true);
                keepScenario(r);
            });
        }
        add("local get", [=] {
            Result r = measureGet("local", size, scenario);
            compare(r, find("fill"), "fill");
            keepScenario(r);
        });
        add("local put", [=] {
            Result r = measurePut("local", size, scenario);
            compare(r, find("fill"), "fill");
            alsoRatio(r, find("fill x2"));
            keepScenario(r);
        });
        if (!options.noTcp) {
            add("tcp monitor", [=] {
                Result r = measureTcpMonitor(size, scenario);
                compare(r, find("raw tcp"), "raw tcp");
                alsoRatio(r, find("zmq push/pull"));
                besideWriter(r, alone("writer"), false);
                keepScenario(r);
            });
            add("tcp get", [=] {
                Result r = measureGet("tcp", size, scenario);
                if (find("zmq req/rep"))
                    compare(r, find("zmq req/rep"), "zmq req/rep");
                else
                    compare(r, find("raw tcp"), "raw tcp");
                keepScenario(r);
            });
            add("tcp put", [=] {
                Result r = measurePut("tcp", size, scenario);
                // A put fills, sends and waits in turn: its limit is one fill plus one transfer.
                Result serial;
                const Result* fill = find("fill");
                const Result* tcp = find("raw tcp");
                if (fill && tcp && fill->elementsPerSecond() > 0 && tcp->elementsPerSecond() > 0) {
                    serial.seconds = 1;
                    serial.elements =
                        1.0 / (1.0 / fill->elementsPerSecond() + 1.0 / tcp->elementsPerSecond());
                }
                compare(r, &serial, "fill + raw tcp, serial");
                // The same loop on plain sockets: what fresh buffers and the transfer cost
                // together.
                alsoRatio(r, find("raw tcp put"));
                keepScenario(r);
            });
        }
        // The main job: each component against itself alone, the writer and the monitor
        // against the writer alone.
        std::vector<std::string> allProviders{"local"};
        if (!options.noTcp) allProviders.push_back("tcp");
        for (const std::string& provider : allProviders)
            add(
                "all " + provider,
                [=] {
                    AllResults all = measureAll(provider, size, scenario);
                    compare(all.writer, alone("writer"), "writer alone");
                    besideWriter(all.monitor, alone("writer"), true);
                    alsoRatio(all.monitor,
                              alone(provider == "local" ? "local monitor x1" : "tcp monitor"));
                    compare(all.get, alone(provider + " get"), provider + " get");
                    compare(all.put, alone(provider + " put"), provider + " put");
                    for (Result* r : {&all.writer, &all.monitor, &all.get, &all.put})
                        keepScenario(*r);
                },
                false, options.seconds + 0.5);
        // Monitor processes on a served record: their rate together against the network's
        // limit for one, and against one monitor process for more.
        for (int monitors : options.fanOut) {
            if (!fanOutHere) break;
            add(
                "tcp fan-out x" + std::to_string(monitors),
                [=] {
                    Result r = measureFanOut(size, monitors, served);
                    if (monitors == 1) {
                        compare(r, find("raw tcp"), "raw tcp");
                        alsoRatio(r, find("zmq push/pull"));
                    } else {
                        compare(r, alone("tcp fan-out x1"), "tcp fan-out x1");
                    }
                    // The served writer against the writer alone (of this process: the same
                    // code on the same machine).
                    const Result* writer = alone("writer");
                    if (writer && writer->elementsPerSecond() > 0 && r.writerSameRun >= 0)
                        r.writerShare = r.writerSameRun / writer->elementsPerSecond();
                    keepScenario(r);
                },
                monitors == 1 && fanOutOneNeeded, options.seconds + 3.5 + 0.05 * monitors);
        }

        // The limits of a size run first, when any scenario of the size does (or when asked
        // for by name).
        std::vector<std::pair<std::string, Result (*)(std::size_t, double)>> measures{
            {"fill", measureFill}, {"fill x2", measureFillTwoBuffers}, {"memcpy", measureCopy}};
        if (!options.noTcp) {
            measures.push_back({"raw tcp", measureRawTcp});
            measures.push_back({"raw tcp put", measureRawTcpPut});
            if (haveZmq()) {
                measures.push_back({"zmq push/pull", measureZmqPushPull});
                measures.push_back({"zmq req/rep", measureZmqReqRep});
            }
        }
        bool limitsWanted = !scenarios.empty();
        for (const auto& measure : measures)
            limitsWanted = limitsWanted || wanted(options, measure.first);
        if (limitsWanted)
            for (const auto& [name, measure] : measures)
                steps.push_back(
                    {name + ", " + std::to_string(size) + " elements", limitSeconds + 0.05,
                     [=, &keep, &limits, name = name, measure = measure] {
                         Result r = measure(size, limitSeconds);
                         // A limit is one stretch of work: its one sample is its rate.
                         if (r.samples.empty() && r.seconds > 0)
                             r.samples.push_back({r.seconds, r.elementsPerSecond(), false});
                         limits[size][name] = keep(r);
                     }});
        steps.insert(steps.end(), scenarios.begin(), scenarios.end());
    }

    // What a served record costs when idle, on a machine the throughput scenarios no longer
    // load.
    if (!options.noTcp &&
        (wanted(options, "idle, client stop()") || wanted(options, "idle, client SIGSTOP"))) {
        steps.push_back({"idle served record, " + std::to_string(options.idleSize) + " elements",
                         2 * std::max(2.0, options.seconds) + 4, [=, &keep] {
                             for (const Result& r : measureIdleServer(options.idleSize, served))
                                 keep(r);
                         }});
    }

    // Latency: one update at a time, on a machine the throughput scenarios no longer load.
    for (const std::string provider : {"local", "tcp"}) {
        if (provider == "tcp" && options.noTcp) continue;
        const std::string name = "latency " + provider;
        if (!wanted(options, name)) continue;
        for (std::size_t size : latencySizes) {
            auto run = [=, &latencies, &progress] {
                LatencyRow row = measureUpdateLatency(provider, size, options.seconds);
                progress.clear();
                writeLatencyTable(std::cerr, {row}, false);
                latencies.push_back(row);
            };
            steps.push_back(
                {name + ", " + std::to_string(size) + " elements", options.seconds + 0.5, run});
        }
    }

    // Churn: many channel re-creations, for what they leave behind rather than for speed. They
    // run first, while the process is small: in the free memory that the large arrays of the
    // other scenarios leave behind, a leak could grow for long without any growth to see.
    std::vector<Step> churnSteps;
    std::vector<std::string> churnProviders{"local"};
    if (!options.noTcp) churnProviders.push_back("tcp");
    for (const std::string& provider : churnProviders)
        for (const std::string kind : {"get", "put"}) {
            const std::string name = "churn " + kind + " " + provider;
            if (!wanted(options, name)) continue;
            // Rough rates of this machine: "local" some 100000 cycles a second, "tcp" 2000.
            const double rate = provider == "local" ? 100000 : 2000;
            const long cycles = options.churnCycles;
            auto run = [=, &churns, &progress] {
                ChurnResult r = measureChurn(provider, kind, churnSize, cycles, [&](long done) {
                    progress.update(
                        std::to_string(done) + " of " + std::to_string(cycles) + " cycles",
                        static_cast<double>(done) / static_cast<double>(cycles));
                });
                progress.clear();
                writeChurnTable(std::cerr, {r}, false);
                churns.push_back(r);
            };
            churnSteps.push_back({name, static_cast<double>(cycles) / rate + 0.5, run});
        }

    steps.insert(steps.begin(), churnSteps.begin(), churnSteps.end());

    std::cerr << "sorvend-bench: " << options.sizes.size() << " sizes, " << options.seconds
              << " s per scenario, " << steps.size()
              << " steps; progress below, the table at the end\n";
    for (std::size_t i = 0; i < steps.size(); ++i) {
        progress.start(i);
        steps[i].run();
    }
    progress.clear();

    // With only latency or churn runs asked for, no empty table of rates above them.
    if (!results.empty() || (latencies.empty() && churns.empty())) {
        std::cout << "\n";
        writeTable(std::cout, results);
    }
    if (!latencies.empty()) {
        std::cout << "\n";
        writeLatencyTable(std::cout, latencies);
    }
    if (!churns.empty()) {
        std::cout << "\n";
        writeChurnTable(std::cout, churns);
    }
    if (!options.json.empty()) {
        std::ofstream out(options.json);
        if (!out) {
            std::cerr << "sorvend-bench: cannot write " << options.json << "\n";
            return 1;
        }
        writeJson(out, results, latencies, churns, options.seconds);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return quarn::bench::guardedMain("sorvend-bench", 1, [&] { return runBenchmark(argc, argv); });
}
