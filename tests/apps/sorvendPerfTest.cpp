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
#include <sstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "childProcess.h"

#ifndef SORVEND_PERF_PATH
#error "SORVEND_PERF_PATH must name the built program"
#endif

namespace quarn::test {
namespace {

using namespace std::chrono_literals;

// The path is fixed at compile time by the build's macro, and the tests below hand it to
// ChildProcess, so what they check is the binary that macro names.
const std::string program = SORVEND_PERF_PATH;

// The library's rate-report line of each component, by its first words.
const std::map<std::string, std::string> reportStart = {
    {"arrayPerformance", "arrayPerformance value "},
    {"longArrayMonitor", " monitors/sec "},
    {"longArrayGet", "get "},
    {"longArrayPut", "put numChannelPut "},
};

// The prefix has to match at column 0, so the leading space of " monitors/sec " counts. A line
// shorter than the prefix compares unequal and is simply not counted.
std::size_t countStarting(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
        return l.compare(0, prefix.size(), prefix) == 0;
    }));
}

// One parsed summary line. summaryOf stores it only after the whole line has matched, so the zeros
// here never stand for a component without reports.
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
        std::string hash, program, summary, name, reports, rate, min, median, max;
        SummaryLine parsed;
        // The extraction doubles as the filter. A component without reports prints "-" where a
        // number is due, so reading the double fails and the line is skipped; the errors line
        // fails the same way at "messages". A component found in the result therefore had figures.
        if (!(in >> hash >> program >> summary >> name >> reports >> parsed.reports >> rate >> min >>
              parsed.min >> median >> parsed.median >> max >> parsed.max))
            continue;
        std::string rest;
        // The fixed words are checked after the numbers, and the last test wants the extraction of
        // one more word to fail, so a line with anything after the max figure is rejected.
        if (hash != "#" || program != "sorvend-perf" || summary != "summary" || reports != "reports" ||
            rate != "elementsPerSec" || min != "min" || median != "median" || max != "max" || (in >> rest))
            continue;
        // A second line for the same component replaces the first, so a count of 1 in the map says
        // that the component was summarised, not that it was summarised once.
        result[name] = parsed;
    }
    return result;
}

// The loopback address a start line names ("... listening=127.0.0.1:PORT" at its end, PORT
// not 0), or empty.
std::string listeningAddress(const std::string& line) {
    static const std::string key = " listening=127.0.0.1:";
    const std::size_t at = line.rfind(key);
    if (at == std::string::npos) return "";
    const std::string port = line.substr(at + key.size());
    // The port is taken up to the end of the line, so any text after the digits makes it invalid.
    // A leading 0 is refused as well, which covers the unresolved port 0.
    if (port.empty() || port[0] == '0' || port.find_first_not_of("0123456789") != std::string::npos) return "";
    // 11 is the length of " listening=", so the result starts at the host and keeps host, colon
    // and port, the form that --address is given further down.
    return line.substr(at + 11);
}

// The process id keeps test processes that run at the same time from writing to the same file.
std::string tempPath(const std::string& name) {
    return ::testing::TempDir() + "sorvend-perf-" + std::to_string(getpid()) + "-" + name;
}

// The JSON report and the output of one `all` run are shared by the tests that read them.
class SorvendPerfAll : public ::testing::Test {
protected:
    // GoogleTest calls this once before the first test of the suite, so the three-second run is
    // paid for once. The tests must only read the shared state, since they may run in either order
    // or alone.
    static void SetUpTestSuite() {
        jsonFile = tempPath("all.json");
        child = std::make_unique<ChildProcess>(
            program, std::vector<std::string>{"all", "--seconds", "3", "--size", "100000",
                                              "--json", jsonFile});
        // The status is kept here and asserted in each test. An empty optional compares unequal to
        // 0, so a run that yields no status fails those assertions too.
        exitStatus = child->waitExit(30s);
    }
    static void TearDownTestSuite() {
        child.reset();
        std::remove(jsonFile.c_str());
    }
    // These are static because GoogleTest builds a new fixture object for each test, while the
    // child and its output have to outlast them all until TearDownTestSuite.
    static std::unique_ptr<ChildProcess> child;
    static std::optional<int> exitStatus;
    static std::string jsonFile;
};
std::unique_ptr<ChildProcess> SorvendPerfAll::child;
std::optional<int> SorvendPerfAll::exitStatus;
std::string SorvendPerfAll::jsonFile;

TEST_F(SorvendPerfAll, ReportsEveryComponentAndASummaryOfWhatItPrinted) {
    ASSERT_EQ(exitStatus, 0) << child->out() << child->err();
    const auto lines = child->outLines();
    EXPECT_EQ(countStarting(lines, "# sorvend-perf start command=all provider=local"), 1u);
    const auto summary = summaryOf(lines);
    for (const auto& [component, start] : reportStart) {
        SCOPED_TRACE(component);
        // The expected number of reports comes from the output itself, since how many fit into
        // three seconds depends on the machine.
        const std::size_t printed = countStarting(lines, start);
        EXPECT_GE(printed, 1u);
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
    // The text stops at "messages", so the counts per client that follow are left open. With one
    // "size = 0" line in the output the expected start is "... first/last 0 size=0 1 messages".
    EXPECT_EQ(countStarting(lines, errors), 1u) << child->out();
}

TEST_F(SorvendPerfAll, JsonReportHoldsSummaryConfigurationAndHost) {
    ASSERT_EQ(exitStatus, 0);
    std::ifstream in(jsonFile);
    ASSERT_TRUE(in) << jsonFile;
    nlohmann::json report;
    // The parse is an assertion because the checks below would otherwise index into a null
    // document.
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
        // Indexing a non-const json with a missing key inserts null instead of failing, so this
        // assertion is what catches an absent component before its fields are read.
        ASSERT_TRUE(entry.is_object());
        // The text and the JSON come from the same run, so their report counts must agree exactly,
        // whatever the number is.
        EXPECT_EQ(entry["reports"].get<std::size_t>(), text.at(component).reports);
        EXPECT_GT(entry["elementsPerSec"]["median"].get<double>(), 0);
    }
    EXPECT_EQ(report["summary"]["errors"]["errorFirst"], 0);
}

// The same run with the three clients on the network path through a server of its own.
TEST(SorvendPerf, AllOverTcpServesItselfOnAFreePort) {
    ChildProcess child(program, {"all", "--provider", "tcp", "--seconds", "3", "--size", "10000"});
    ASSERT_EQ(child.waitExit(30s), 0) << child.out() << child.err();
    const auto lines = child.outLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) {
                                // The prefix and the address are required of the same line, and
                                // exactly one line may satisfy both.
                                return l.rfind("# sorvend-perf start command=all provider=tcp ", 0) == 0 &&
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

TEST(SorvendPerf, BadArgumentsExitTwoWithAMessageNamingThem) {
    struct Case {
        std::vector<std::string> args;
        std::string named;
    };
    // Each case pairs the arguments with a piece of text that the message on stderr must contain.
    // For a negative size that is the word "negative" and not the flag.
    const Case cases[] = {
        {{"all", "--no-such-flag"}, "--no-such-flag"},
        {{"all", "--size", "-1"}, "negative"},
        {{"record", "--size", "many"}, "--size"},
        {{"get", "--delay", "soon"}, "--delay"},
        {{"frobnicate"}, "frobnicate"},
    };
    for (const Case& c : cases) {
        ChildProcess child(program, c.args);
        const auto status = child.waitExit(10s);
        SCOPED_TRACE(c.args.front() + " ... " + c.args.back() + ": " + child.err());
        EXPECT_EQ(status, 2);
        EXPECT_NE(child.err().find(c.named), std::string::npos);
        EXPECT_EQ(child.out(), "");  // nothing ran
    }
}

TEST(SorvendPerf, UnknownProviderExitsOneAfterTheLibrarySaysSo) {
    ChildProcess child(program, {"monitor", "--provider", "nosuch", "--seconds", "5"});
    EXPECT_EQ(child.waitExit(10s), 1) << child.out() << child.err();
    const auto lines = child.outLines();
    // This compares whole lines, unlike countStarting, so the message must stand alone on its line
    // and appear once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "provider nosuch not found"), 1);
    EXPECT_EQ(countStarting(lines, "# sorvend-perf summary"), 0u);
}

// A signal in the middle of a run ends it as --seconds would: summary printed, exit 0, fast.
TEST(SorvendPerf, SignalsEndARunCleanly) {
    struct Case {
        int signal;
        const char* name;
        std::vector<std::string> args;
        const char* waitFor;  // a report that shows the run is under way
    };
    // Neither run could end by itself within the 10 s wait: the first is given 60 seconds and the
    // second has no --seconds. An exit in time is thus the signal's doing.
    const Case cases[] = {
        {SIGTERM, "SIGTERM", {"all", "--seconds", "60", "--size", "100000"}, "get "},
        {SIGINT, "SIGINT", {"record", "--size", "100000", "--monitors", "1"}, " monitors/sec "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess child(program, c.args);
        // Waiting for a report first makes sure the signal arrives during the run and not while
        // the program is still starting up.
        ASSERT_TRUE(child.waitForOutput(
            [&](const auto& lines) { return countStarting(lines, c.waitFor) > 0; }, 20s))
            << child.out() << child.err();
        // The clock is read before the signal is sent, so the measured time covers the whole
        // shutdown.
        const auto sent = std::chrono::steady_clock::now();
        child.sendSignal(c.signal);
        const auto status = child.waitExit(10s);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        ASSERT_EQ(status, 0) << child.out() << child.err();
        // The wait above allows 10 s but the limit here is 3 s, so a slow shutdown is reported
        // with its duration instead of as a missing exit.
        EXPECT_LT(took, 3.0);
        const auto lines = child.outLines();
        EXPECT_EQ(countStarting(lines, std::string("# sorvend-perf stop after ")), 1u);
        EXPECT_NE(child.out().find(std::string("(") + c.name + ")"), std::string::npos);
        EXPECT_GE(summaryOf(lines).size(), 1u);
    }
}

// One process serves a record over TCP; monitor, get and put in three others reach it.
TEST(SorvendPerf, ClientsInOtherProcessesReachAServedRecord) {
    // Port 0 asks the system for a free port, so the clients can learn the address only from the
    // server's start line.
    ChildProcess server(program, {"record", "--serve", "--port", "0", "--size", "10000"});
    std::string address;
    ASSERT_TRUE(server.waitForOutput(
        [&](const auto& lines) {
            for (const auto& line : lines) {
                if (line.rfind("# sorvend-perf start ", 0) == 0 && !listeningAddress(line).empty()) {
                    // The predicate stores the address as a side effect, which is why it captures
                    // by reference and why address may be used only after the wait has succeeded.
                    address = listeningAddress(line);
                    return true;
                }
            }
            return false;
        },
        20s))
        << server.out() << server.err();
    ASSERT_EQ(address.find(":0"), std::string::npos) << "the chosen port, not 0";

    const std::map<std::string, std::vector<std::string>> clients = {
        {"longArrayMonitor", {"monitor"}},
        {"longArrayGet", {"get"}},
        {"longArrayPut", {"put", "--size", "10000"}},
    };
    std::map<std::string, std::unique_ptr<ChildProcess>> running;
    for (const auto& [component, args] : clients) {
        std::vector<std::string> all = args;
        for (const char* a : {"--provider", "tcp", "--seconds", "3"}) all.push_back(a);
        all.push_back("--address");
        all.push_back(address);
        // All three clients are started before the loop below waits for any of them, so they use
        // the server at the same time.
        running[component] = std::make_unique<ChildProcess>(program, all);
    }
    for (auto& [component, child] : running) {
        SCOPED_TRACE(component);
        ASSERT_EQ(child->waitExit(30s), 0) << child->out() << child->err();
        const auto lines = child->outLines();
        const std::size_t printed = countStarting(lines, reportStart.at(component));
        EXPECT_GE(printed, 1u) << child->out();
        const auto summary = summaryOf(lines);
        ASSERT_EQ(summary.count(component), 1u);
        EXPECT_EQ(summary.at(component).reports, printed);
        EXPECT_GT(summary.at(component).median, 0);
    }
    // The server was given no --seconds and runs until told to stop. It is signalled after the
    // clients have exited, so that their runs are not cut short.
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitExit(10s), 0) << server.out() << server.err();
    EXPECT_GE(countStarting(server.outLines(), "arrayPerformance value "), 1u);
}

}  // namespace
}  // namespace quarn::test
