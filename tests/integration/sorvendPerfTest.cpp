// sorvend-perf end to end: the built program run as a child process, its output read back.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "childProcess.h"

#ifndef SORVEND_PERF_PATH
#error "SORVEND_PERF_PATH must name the built program"
#endif

namespace quarn::test {
namespace {

using namespace std::chrono_literals;

const std::string program = SORVEND_PERF_PATH;

// The library's rate-report line of each component, by its first words.
const std::map<std::string, std::string> reportStart = {
    {"arrayPerformance", "arrayPerformance value "},
    {"longArrayMonitor", " monitors/sec "},
    {"longArrayGet", "get "},
    {"longArrayPut", "put numChannelPut "},
};

// A line equal to the prefix counts too; a line shorter than the prefix does not.
std::size_t countStarting(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
        return l.compare(0, prefix.size(), prefix) == 0;
    }));
}

// One component's summary figures: how many reports it counted and their rates in elements per
// second. The zero defaults make a median that was never filled in fail the "greater than 0"
// checks.
struct SummaryLine {
    std::size_t reports = 0;
    double min = 0, median = 0, max = 0;
};

// The driver's summary lines, by component:
// "# sorvend-perf summary NAME reports N elementsPerSec min A median B max C".
std::map<std::string, SummaryLine> summaryOf(const std::vector<std::string>& lines) {
    std::map<std::string, SummaryLine> result;
    for (const auto& line : lines) {
        std::istringstream in(line);
        std::string hash, programName, summary, name, reports, rate, min, median, max;
        SummaryLine parsed;
        if (!(in >> hash >> programName >> summary >> name >> reports >> parsed.reports >> rate >>
              min >> parsed.min >> median >> parsed.median >> max >> parsed.max))
            continue;
        // The extraction above takes words of any text, so the fixed words are checked here. A
        // passes line has "longArrayMonitor" where "reports" must stand and is skipped. A line
        // with anything after the max figure is skipped as well.
        std::string rest;
        if (hash != "#" || programName != "sorvend-perf" || summary != "summary" ||
            reports != "reports" || rate != "elementsPerSec" || min != "min" ||
            median != "median" || max != "max" || (in >> rest))
            continue;
        // A second line for the same component would replace the first, so the map holds the last
        // one printed.
        result[name] = parsed;
    }
    return result;
}

// The loopback address a start line names ("... listening=127.0.0.1:PORT" at its end, PORT
// not 0), or empty.
std::string listeningAddress(const std::string& line) {
    // The key includes the space before it and the colon before the port, so what follows the last
    // match must be the port alone, up to the end of the line.
    static const std::string key = " listening=127.0.0.1:";
    const std::size_t at = line.rfind(key);
    if (at == std::string::npos) return "";
    const std::string port = line.substr(at + key.size());
    // A leading zero rejects port 0, and the digit check rejects a line that goes on after the
    // port.
    if (port.empty() || port[0] == '0' || port.find_first_not_of("0123456789") != std::string::npos)
        return "";
    return line.substr(at + 11);
}

// The words after `prefix` on the first line that starts with it, as NAME VALUE pairs
// ("count 12 of 20 p50Us 3.5 ..." -> {count: "12", of: "20", ...}); empty when no line does.
std::map<std::string, std::string> pairsAfter(const std::vector<std::string>& lines,
                                              const std::string& prefix) {
    std::map<std::string, std::string> pairs;
    for (const auto& line : lines) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        // Words are taken two at a time. A last name without a value is dropped, and a repeated
        // name keeps its last value.
        std::istringstream in(line.substr(prefix.size()));
        std::string name, value;
        while (in >> name >> value) pairs[name] = value;
        break;
    }
    return pairs;
}

// The figures of a "# sorvend-perf summary passes longArrayMonitor N ..." line.
std::map<std::string, std::string> passesLine(const std::vector<std::string>& lines, int monitor) {
    // The space after the number matters: without it, monitor 1 would also match the line of
    // monitor 10.
    return pairsAfter(
        lines, "# sorvend-perf summary passes longArrayMonitor " + std::to_string(monitor) + " ");
}

// Checks a passes line against itself: missed = written - seen, the share missed / written;
// and, when only the record's writer writes the record, that no interval was dropped.
void expectPassesAddUp(const std::map<std::string, std::string>& p,
                       bool onlyTheWriterWrites = true) {
    // Without this check an absent line, which gives an empty map, would make at() throw. The
    // ASSERT returns from this helper alone, so the calling test goes on after a failure here.
    ASSERT_EQ(p.count("written"), 1u);
    const double written = std::stod(p.at("written")), seen = std::stod(p.at("seen"));
    EXPECT_LE(seen, written);
    // Exact comparison works on doubles here because these are whole counts, far below the size at
    // which a double loses units. With 20 written and 15 seen, missed must be 5 and the share
    // 0.25.
    EXPECT_EQ(std::stod(p.at("missed")), written - seen);
    // With nothing written the share would be a division by zero, so it is not looked at.
    if (written > 0) {
        EXPECT_NEAR(std::stod(p.at("missedShare")), (written - seen) / written, 1e-6);
    }
    if (onlyTheWriterWrites) {
        EXPECT_EQ(p.at("dropped"), "0");
    }
}

// A file that can't be opened gives a null value, so callers check is_object() before reading
// fields. Malformed text makes the extraction throw instead.
nlohmann::json readJson(const std::string& file) {
    std::ifstream in(file);
    nlohmann::json report;
    if (in) in >> report;
    return report;
}

// The process id keeps test processes that run at the same time from sharing a file.
std::string tempPath(const std::string& name) {
    return ::testing::TempDir() + "sorvend-perf-" + std::to_string(getpid()) + "-" + name;
}

// The JSON report and the output of one `all` run are shared by the tests that read them.
class SorvendPerfAll : public ::testing::Test {
protected:
    // googletest calls this once, before the first test of the suite, so the tests share one 3
    // second run. The exit status is only stored here; each test asserts it before it reads the
    // output or the report.
    static void SetUpTestSuite() {
        jsonFile = tempPath("all.json");
        child = std::make_unique<ChildProcess>(
            program, std::vector<std::string>{"all", "--seconds", "3", "--size", "100000", "--json",
                                              jsonFile});
        exitStatus = child->waitExit(30s);
    }
    static void TearDownTestSuite() {
        // The child goes first: if it outlived the 30 s wait, its destructor kills it, and it
        // can't write the file again after the removal.
        child.reset();
        std::remove(jsonFile.c_str());
    }
    // Static because googletest makes a new fixture object for each test, while the run has to
    // outlast them.
    static std::unique_ptr<ChildProcess> child;
    static std::optional<int> exitStatus;
    static std::string jsonFile;
};
std::unique_ptr<ChildProcess> SorvendPerfAll::child;
std::optional<int> SorvendPerfAll::exitStatus;
std::string SorvendPerfAll::jsonFile;

TEST_F(SorvendPerfAll, ReportsEveryComponentAndASummaryOfWhatItPrinted) {
    // The status is an optional: when the wait timed out it is empty, which also differs from 0,
    // so a hanging program fails here too.
    ASSERT_EQ(exitStatus, 0) << child->out() << child->err();
    const auto lines = child->outLines();
    EXPECT_EQ(countStarting(lines, "# sorvend-perf start command=all provider=local"), 1u);
    const auto summary = summaryOf(lines);
    for (const auto& [component, start] : reportStart) {
        SCOPED_TRACE(component);
        const std::size_t printed = countStarting(lines, start);
        EXPECT_GE(printed, 1u);
        // Guards the at() below, which would throw for a component without a summary line.
        ASSERT_EQ(summary.count(component), 1u);
        const SummaryLine& s = summary.at(component);
        EXPECT_EQ(s.reports, printed);  // the summary counts what was shown
        EXPECT_GT(s.median, 0);
        EXPECT_LE(s.min, s.median);
        EXPECT_LE(s.median, s.max);
    }
    EXPECT_EQ(countStarting(lines, "error first="), 0u);
    // A monitor may see the record's empty array once before the writer's first pass.
    const std::string errors = "# sorvend-perf summary errors first/last 0 size=0 " +
                               std::to_string(countStarting(lines, "size = 0")) + " messages";
    // The number of messages comes from the same output: if one "size = 0" line was printed, the
    // summary must end with "size=0 1 messages". The other counts in the line must be 0 in any
    // case.
    EXPECT_EQ(countStarting(lines, errors), 1u) << child->out();
}

TEST_F(SorvendPerfAll, JsonReportHoldsSummaryConfigurationAndHost) {
    ASSERT_EQ(exitStatus, 0);
    std::ifstream in(jsonFile);
    ASSERT_TRUE(in) << jsonFile;
    nlohmann::json report;
    // Parsed inside the macro so that malformed JSON is reported as a failure of this test rather
    // than as a stray exception.
    ASSERT_NO_THROW(report = nlohmann::json::parse(in));
    EXPECT_EQ(report["config"]["command"], "all");
    EXPECT_EQ(report["config"]["size"], 100000);
    EXPECT_EQ(report["config"]["provider"], "local");
    EXPECT_GE(report["host"]["cores"].get<int>(), 1);
    EXPECT_GT(report["host"]["memoryBytes"].get<double>(), 0);
    EXPECT_FALSE(report["host"]["kernel"]["release"].get<std::string>().empty());
    EXPECT_EQ(report["run"]["exitStatus"], 0);
    const auto text = summaryOf(child->outLines());
    for (const auto& [component, start] : reportStart) {
        SCOPED_TRACE(component);
        const auto& entry = report["summary"]["components"][component];
        // Indexing this non-const report with an unknown key adds a null value, so a missing
        // component is caught here before its fields are read.
        ASSERT_TRUE(entry.is_object());
        EXPECT_EQ(entry["reports"].get<std::size_t>(), text.at(component).reports);
        EXPECT_GT(entry["elementsPerSec"]["median"].get<double>(), 0);
    }
    EXPECT_EQ(report["summary"]["errors"]["errorFirst"], 0);
}

// The series holds every report line as printed, with its time and figures; the passes and
// resources in the JSON are those of the summary lines.
TEST_F(SorvendPerfAll, JsonReportHoldsTheSeriesThePassesAndTheResources) {
    ASSERT_EQ(exitStatus, 0);
    const nlohmann::json report = readJson(jsonFile);
    ASSERT_TRUE(report.is_object()) << jsonFile;
    const auto lines = child->outLines();

    const nlohmann::json& series = report["series"];
    ASSERT_TRUE(series.is_array());
    std::map<std::string, std::size_t> perComponent;
    std::vector<std::string> printed;  // the report lines in the order printed
    // Going through the lines on the outside keeps the order of printing, which the series is
    // compared with by index. No report start is a prefix of another, so a line is added at most
    // once.
    for (const auto& line : lines)
        for (const auto& [component, start] : reportStart)
            if (line.compare(0, start.size(), start) == 0) printed.push_back(line);
    // Must stop the test on a mismatch, because the loop below uses the index of the series to
    // read printed.
    ASSERT_EQ(series.size(), printed.size());
    double last = 0;
    const double elapsed = report["run"]["elapsedSeconds"].get<double>();
    for (std::size_t i = 0; i < series.size(); ++i) {
        SCOPED_TRACE(printed[i]);
        const nlohmann::json& entry = series[i];
        EXPECT_EQ(entry["line"], printed[i]);
        const std::string component = entry["component"];
        // Checked before at() is used with a name that comes from the file.
        ASSERT_EQ(reportStart.count(component), 1u);
        EXPECT_EQ(printed[i].rfind(reportStart.at(component), 0), 0u);
        ++perComponent[component];
        const double t = entry["t"].get<double>();
        // Equal times are allowed, since different components can report at the same moment; going
        // backwards is not.
        EXPECT_GE(t, last);
        EXPECT_LE(t, elapsed + 5);  // the set-up comes before the run's own clock starts
        last = t;
        EXPECT_GT(entry["figures"]["elementsPerSec"].get<double>(), 0);
        if (component == "arrayPerformance") {
            EXPECT_TRUE(entry["figures"]["value"].is_number());
        }
        if (component == "longArrayMonitor") {
            EXPECT_EQ(entry["monitor"], 1);
            EXPECT_TRUE(entry["figures"]["first"].is_number());
            EXPECT_TRUE(entry["figures"]["monitorsPerSec"].is_number());
        }
        if (component == "longArrayPut") {
            EXPECT_TRUE(entry["figures"]["numChannelPut"].is_number());
        }
    }
    // A component without any entry in the series gets a count of 0 from operator[], so it is
    // still compared with its summary.
    for (const auto& [component, start] : reportStart)
        EXPECT_EQ(perComponent[component],
                  report["summary"]["components"][component]["reports"].get<std::size_t>());

    const auto text = passesLine(lines, 1);
    expectPassesAddUp(text);
    // This run has a single monitor, the one numbered 1 in the series, so there is one passes
    // entry to match with its printed line.
    ASSERT_EQ(report["passes"].size(), 1u);
    const nlohmann::json& passes = report["passes"][0];
    EXPECT_EQ(passes["component"], "longArrayMonitor");
    // The JSON numbers are turned into text and compared with the printed words, so the two must
    // agree digit for digit.
    for (const char* figure : {"written", "seen", "missed", "reports"})
        EXPECT_EQ(std::to_string(passes[figure].get<std::uint64_t>()), text.at(figure)) << figure;
    EXPECT_EQ(passes["reports"].get<std::size_t>(), perComponent["longArrayMonitor"]);
    // The range the monitor's reports span is the writer's own numbering: the writer had
    // written past its end by its last report.
    std::int64_t writerValue = 0;
    // The series is in time order, so the value left after the loop is that of the writer's last
    // report.
    for (const auto& entry : series)
        if (entry["component"] == "arrayPerformance")
            writerValue = entry["figures"]["value"].get<std::int64_t>();
    // The monitor's range may end up to 1000000 past that report, which leaves room for passes
    // written after it. With a last value of 5000000, an end of 6000000 still passes.
    EXPECT_LE(passes["to"].get<std::int64_t>(), writerValue + 1000000);
    // The range counts one of its two ends: from 10 to 25 makes 15 passes written.
    EXPECT_EQ(passes["to"].get<std::int64_t>() - passes["from"].get<std::int64_t>(),
              passes["written"].get<std::int64_t>());

    const nlohmann::json& resources = report["resources"];
    ASSERT_GE(resources["samples"].size(), 3u);  // once a second over 3 s, and at the end
    for (const char* which : {"afterWarmUp", "end"}) {
        SCOPED_TRACE(which);
        EXPECT_GT(resources[which]["rssKiB"].get<double>(), 0);
        EXPECT_GT(resources[which]["fds"].get<double>(), 0);
        EXPECT_GT(resources[which]["threads"].get<double>(), 1);
    }
    EXPECT_LE(resources["warmUpSeconds"].get<double>(), 5);
    // Builds the piece of the summary line that the JSON figures should have produced. It begins
    // with a space because it follows the time printed after "t".
    auto figures = [&](const char* which) {
        const nlohmann::json& s = resources[which];
        return " rssKiB " + std::to_string(s["rssKiB"].get<long>()) + " fds " +
               std::to_string(s["fds"].get<long>()) + " threads " +
               std::to_string(s["threads"].get<long>());
    };
    // The prefix stops before the first time, which is not compared; the memory, descriptor and
    // thread figures are checked separately below.
    const std::string start = "# sorvend-perf summary resources samples " +
                              std::to_string(resources["samples"].size()) + " afterWarmUp t ";
    // Also makes sure that the find_if below finds a line, since its result is dereferenced
    // without a check.
    ASSERT_EQ(countStarting(lines, start), 1u) << child->out();
    const std::string line = *std::find_if(lines.begin(), lines.end(),
                                           [&](const auto& l) { return l.rfind(start, 0) == 0; });
    // Including " end t " ties these figures to the first half of the line, so the end figures
    // can't match in their place.
    EXPECT_NE(line.find(figures("afterWarmUp") + " end t "), std::string::npos) << line;
    // Compares the tail of the line, so nothing may follow the end figures.
    EXPECT_EQ(line.substr(line.size() - figures("end").size()), figures("end")) << line;
}

// The same run with the three clients on the network path through a server of its own.
TEST(SorvendPerf, AllOverTcpServesItselfOnAFreePort) {
    ChildProcess child(program, {"all", "--provider", "tcp", "--seconds", "3", "--size", "10000"});
    ASSERT_EQ(child.waitExit(30s), 0) << child.out() << child.err();
    const auto lines = child.outLines();
    // The prefix alone is not enough: the line must also end in a loopback address with a real
    // port, which shows that the free port was found before the line was printed.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) {
                                return l.rfind("# sorvend-perf start command=all provider=tcp ",
                                               0) == 0 &&
                                       !listeningAddress(l).empty();
                            }),
              1)
        << child.out();
    const auto summary = summaryOf(lines);
    for (const auto& [component, prefix] : reportStart) {
        SCOPED_TRACE(component);
        EXPECT_GE(countStarting(lines, prefix), 1u);
        ASSERT_EQ(summary.count(component), 1u);
        EXPECT_GT(summary.at(component).median, 0);
    }
}

// all with the get and put re-creating their channels and operations, and another monitor
// queue: the clients' re-creation lines show, and the run is clean.
TEST(SorvendPerf, AllOverTcpReCreatesChannelsAndOperations) {
    ChildProcess child(program, {"all", "--provider", "tcp", "--seconds", "3", "--size", "1000",
                                 "--iter-create-channel", "40", "--iter-create-get", "7",
                                 "--iter-create-put", "9", "--queue-size", "3"});
    ASSERT_EQ(child.waitExit(30s), 0) << child.out() << child.err();
    const auto lines = child.outLines();
    // The expected text stops at the colon because the port differs from run to run. It also shows
    // that the options given above reached the configuration.
    EXPECT_EQ(countStarting(lines,
                            "# sorvend-perf start command=all provider=tcp size=1000 "
                            "queue-size=3 iter-create-channel=40 iter-create-get=7 "
                            "iter-create-put=9 seconds=3 listening=127.0.0.1:"),
              1u)
        << child.out();
    // Only a lower bound, as the number of re-creations depends on how many iterations fit into
    // the 3 seconds.
    for (const char* line :
         {"createChannel success", "createChannelGet success", "createChannelPut success"})
        EXPECT_GE(countStarting(lines, line), 1u) << line;
    const auto summary = summaryOf(lines);
    for (const auto& [component, prefix] : reportStart) EXPECT_EQ(summary.count(component), 1u);
    expectPassesAddUp(passesLine(lines, 1));
    EXPECT_EQ(countStarting(lines, "# sorvend-perf summary resources samples "), 1u);
}

// Each monitor of a record has its own passes line.
TEST(SorvendPerf, RecordWithMonitorsCountsEachMonitorsPasses) {
    ChildProcess child(program, {"record", "--size", "1000", "--monitors", "2", "--queue-size", "1",
                                 "--seconds", "3"});
    ASSERT_EQ(child.waitExit(30s), 0) << child.out() << child.err();
    const auto lines = child.outLines();
    // The prefix leaves out the monitor's number, so this counts the lines of both monitors, and
    // the loop below then reads each by its number.
    EXPECT_EQ(countStarting(lines, "# sorvend-perf summary passes longArrayMonitor "), 2u);
    for (int monitor : {1, 2}) {
        SCOPED_TRACE(monitor);
        const auto p = passesLine(lines, monitor);
        expectPassesAddUp(p);
        EXPECT_GE(std::stoul(p.at("reports")), 1u);
    }
}

// The latency probe on both providers: three figures a person can read and a script can
// parse, the same in the JSON report, and a note on clocks for the network provider.
TEST(SorvendPerf, LatencyMeasuresItsThreeFiguresOnBothProviders) {
    for (const std::string provider : {"local", "tcp"}) {
        SCOPED_TRACE(provider);
        // The provider is part of the name, so a report left by the first run can't be taken for
        // that of the second.
        const std::string file = tempPath("latency-" + provider + ".json");
        ChildProcess child(program, {"latency", "--provider", provider, "--size", "10", "--rate",
                                     "200", "--seconds", "1", "--json", file});
        ASSERT_EQ(child.waitExit(30s), 0) << child.out() << child.err();
        const auto lines = child.outLines();
        EXPECT_EQ(countStarting(lines, "# sorvend-perf start command=latency provider=" + provider +
                                           " size=10 rate=200 seconds=1"),
                  1u)
            << child.out();
        const nlohmann::json report = readJson(file);
        // Removed as soon as it is read, so that a failing check below doesn't leave it behind.
        std::remove(file.c_str());
        ASSERT_TRUE(report["latency"].is_object());
        for (const char* measure : {"updateToDelivery", "putRoundTrip", "putToVisible"}) {
            SCOPED_TRACE(measure);
            const auto figures =
                pairsAfter(lines, std::string("# sorvend-perf latency ") + measure + " ");
            // pairsAfter gives an empty map when the line is absent, and at() below would throw on
            // it.
            ASSERT_EQ(figures.count("count"), 1u) << child.out();
            EXPECT_GT(std::stoul(figures.at("count")), 0u);
            // Each figure must be at least as large as the one before it, from the median up to
            // the maximum. Starting at 0 also rules out a negative median.
            double previous = 0;
            for (const char* p : {"p50Us", "p90Us", "p99Us", "p999Us", "maxUs"}) {
                const double value = std::stod(figures.at(p));
                EXPECT_GE(value, previous) << p;
                previous = value;
                // The line rounds to 2 decimals below 10 us, to 1 below 1000 us, else to 0.
                const double inJson = report["latency"][measure][p].get<double>();
                // The tolerance is half of the last printed digit and a little more. A value of
                // 3.456 is printed as 3.46, which is off by 0.004 and within 0.0051; 1234.4 is
                // printed as 1234, within 0.51.
                EXPECT_NEAR(inJson, value,
                            inJson < 10     ? 0.0051
                            : inJson < 1000 ? 0.051
                                            : 0.51)
                    << p;
            }
            EXPECT_EQ(std::to_string(report["latency"][measure]["count"].get<std::uint64_t>()),
                      figures.at("count"));
        }
        EXPECT_EQ(countStarting(lines, "# sorvend-perf latency note "),
                  provider == "tcp" ? 1u : 0u);
        if (provider == "tcp") {
            EXPECT_NE(child.out().find("synchronised clocks"), std::string::npos);
        }
        EXPECT_EQ(report["latency"]["sameClock"], true);
        EXPECT_TRUE(report["series"].empty());  // the probe is none of the four components
        EXPECT_GE(report["resources"]["samples"].size(), 2u);
        EXPECT_EQ(countStarting(lines, "# sorvend-perf summary resources samples "), 1u);
    }
}

TEST(SorvendPerf, LatencyEndsEarlyOnASignal) {
    // The 600 seconds are far longer than the waits below, so only the signal can end the run in
    // time.
    ChildProcess child(program, {"latency", "--seconds", "600", "--size", "10", "--rate", "100"});
    // The start line shows that the program is up. A SIGTERM that met the default action would end
    // it with status 143 instead of 0.
    ASSERT_TRUE(child.waitForOutput(
        [](const auto& lines) {
            return countStarting(lines, "# sorvend-perf start command=latency") > 0;
        },
        20s));
    child.sendSignal(SIGTERM);
    ASSERT_EQ(child.waitExit(20s), 0) << child.out() << child.err();
    const auto lines = child.outLines();
    EXPECT_EQ(countStarting(lines, "# sorvend-perf stop after "), 1u);
    EXPECT_NE(child.out().find("(SIGTERM)"), std::string::npos);
    // The figures collected until the signal must still be printed.
    EXPECT_EQ(countStarting(lines, "# sorvend-perf latency putRoundTrip count "), 1u);
}

TEST(SorvendPerf, BadArgumentsExitTwoWithAMessageNamingThem) {
    // One command line the program must refuse, and a text that its error output must contain.
    // That text is not always the option itself: a negative size is named by the word "negative",
    // and an address without the network provider by the option it needs.
    struct Case {
        std::vector<std::string> args;
        std::string named;
    };
    const Case cases[] = {
        {{"all", "--no-such-flag"}, "--no-such-flag"},
        {{"all", "--size", "-1"}, "negative"},
        {{"record", "--size", "many"}, "--size"},
        {{"get", "--delay", "soon"}, "--delay"},
        {{"frobnicate"}, "frobnicate"},
        {{"latency", "--rate", "-3"}, "--rate"},
        {{"latency", "--address", "127.0.0.1:7311"}, "--provider tcp"},
        {{"all", "--queue-size", "0"}, "at least 1"},
    };
    for (const Case& c : cases) {
        ChildProcess child(program, c.args);
        const auto status = child.waitExit(10s);
        // Placed after the wait because the text is built at once, and the error output is
        // complete only when the exit has been seen.
        SCOPED_TRACE(c.args.front() + " ... " + c.args.back() + ": " + child.err());
        EXPECT_EQ(status, 2);
        EXPECT_NE(child.err().find(c.named), std::string::npos);
        EXPECT_EQ(child.out(), "");  // nothing ran
    }
}

TEST(SorvendPerf, UnknownProviderExitsOneAfterTheLibrarySaysSo) {
    ChildProcess child(program, {"monitor", "--provider", "nosuch", "--seconds", "5"});
    // Status 1 sets this apart from the 2 of a bad command line: the arguments are well formed,
    // but the provider they name does not exist.
    EXPECT_EQ(child.waitExit(10s), 1) << child.out() << child.err();
    const auto lines = child.outLines();
    // Compares whole lines, unlike countStarting, so the message must stand alone on its line and
    // appear once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "provider nosuch not found"), 1);
    EXPECT_EQ(countStarting(lines, "# sorvend-perf summary"), 0u);
}

// A signal in the middle of a run ends it as --seconds would: summary printed, exit 0, fast.
TEST(SorvendPerf, SignalsEndARunCleanly) {
    // One signal, its name as the stop line prints it, and a run to interrupt.
    struct Case {
        int signal;
        const char* name;
        std::vector<std::string> args;
        const char* waitFor;  // a report that shows the run is under way
    };
    // Neither run would end by itself within the 10 s allowed after the signal: the first has 60
    // seconds to go and the second has no time limit.
    const Case cases[] = {
        {SIGTERM, "SIGTERM", {"all", "--seconds", "60", "--size", "100000"}, "get "},
        {SIGINT, "SIGINT", {"record", "--size", "100000", "--monitors", "1"}, " monitors/sec "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess child(program, c.args);
        // Sending the signal only after a report means that the summary has something to count.
        ASSERT_TRUE(child.waitForOutput(
            [&](const auto& lines) { return countStarting(lines, c.waitFor) > 0; }, 20s))
            << child.out() << child.err();
        const auto sent = std::chrono::steady_clock::now();
        child.sendSignal(c.signal);
        const auto status = child.waitExit(10s);
        // The time includes the reading of the last output, as waitExit returns after both pipes
        // have closed. The wait allows 10 s so that a slow stop is reported with its status and
        // not just as a timeout.
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        ASSERT_EQ(status, 0) << child.out() << child.err();
        EXPECT_LT(took, 3.0);
        const auto lines = child.outLines();
        EXPECT_EQ(countStarting(lines, std::string("# sorvend-perf stop after ")), 1u);
        EXPECT_NE(child.out().find(std::string("(") + c.name + ")"), std::string::npos);
        EXPECT_GE(summaryOf(lines).size(), 1u);
    }
}

// One process serves a record over TCP; monitor, get and put in three others reach it.
TEST(SorvendPerf, ClientsInOtherProcessesReachAServedRecord) {
    // Port 0 lets the system choose a free one, so the clients have to learn the address from the
    // start line. Without --seconds the server runs until it gets the signal at the end.
    ChildProcess server(program, {"record", "--serve", "--port", "0", "--size", "10000"});
    std::string address;
    ASSERT_TRUE(server.waitForOutput(
        [&](const auto& lines) {
            for (const auto& line : lines) {
                if (line.rfind("# sorvend-perf start ", 0) == 0 &&
                    !listeningAddress(line).empty()) {
                    // The predicate also hands the address out. It returns true only after setting
                    // it, so the address is filled in whenever the wait succeeds.
                    address = listeningAddress(line);
                    return true;
                }
            }
            return false;
        },
        20s))
        << server.out() << server.err();
    ASSERT_EQ(address.find(":0"), std::string::npos) << "the chosen port, not 0";

    // Keyed by the name each client has in the summary and in reportStart. Only the put is given a
    // size, the same 10000 as the served record.
    const std::map<std::string, std::vector<std::string>> clients = {
        {"longArrayMonitor", {"monitor"}},
        {"longArrayGet", {"get"}},
        {"longArrayPut", {"put", "--size", "10000"}},
    };
    // Held by pointer because a ChildProcess can't be copied or moved: its reader thread works on
    // the object in place.
    std::map<std::string, std::unique_ptr<ChildProcess>> running;
    // The clients are all started before the first wait, so they use the one record at the same
    // time.
    for (const auto& [component, args] : clients) {
        std::vector<std::string> all = args;
        for (const char* a : {"--provider", "tcp", "--seconds", "3"}) all.push_back(a);
        all.push_back("--address");
        all.push_back(address);
        running[component] = std::make_unique<ChildProcess>(program, all);
    }
    for (auto& [component, child] : running) {
        SCOPED_TRACE(component);
        // If this fails the test returns, and the destructors kill the clients and the server that
        // still run.
        ASSERT_EQ(child->waitExit(30s), 0) << child->out() << child->err();
        const auto lines = child->outLines();
        const std::size_t printed = countStarting(lines, reportStart.at(component));
        EXPECT_GE(printed, 1u) << child->out();
        const auto summary = summaryOf(lines);
        ASSERT_EQ(summary.count(component), 1u);
        EXPECT_EQ(summary.at(component).reports, printed);
        EXPECT_GT(summary.at(component).median, 0);
        // From another process the monitor counts passes by the arrays' numbers. The put
        // writes the same record here, so intervals its arrays fall into are dropped.
        if (component == "longArrayMonitor") expectPassesAddUp(passesLine(lines, 1), false);
    }
    // Sent only after the clients have finished, so that none of them loses its server in the
    // middle of a run.
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitExit(10s), 0) << server.out() << server.err();
    EXPECT_GE(countStarting(server.outLines(), "arrayPerformance value "), 1u);
}

}  // namespace
}  // namespace quarn::test
