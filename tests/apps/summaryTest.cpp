// The driver's reading of the library's lines and its summary statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "rateReport.h"
#include "summary.h"

namespace quarn::perf {
namespace {

using Kind = ParsedLine::Kind;

struct LineCase {
    const char* line;
    Kind kind;
    Component component;
    double elementsPerSec;
};

TEST(SorvendPerfLines, RecognisesEachLineShape) {
    const LineCase cases[] = {
        {"arrayPerformance value 500 time 1.25 Iterations/sec 400 kiloElements/sec 20",
         Kind::rateReport, Component::arrayPerformance, 2e4},
        {"arrayPerformance value 91 time 1.00012 Iterations/sec 90.9 gigaElements/sec 11.3",
         Kind::rateReport, Component::arrayPerformance, 1.13e10},
        {" monitors/sec 37 first 36 last 36 changed {1, 2} overrun {} megaElements/sec 37.5",
         Kind::rateReport, Component::longArrayMonitor, 3.75e7},
        {" monitors/sec 2 first 9 last 9 changed {1, 3, 4} overrun {1, 3, 4} Elements/sec 4000",
         Kind::rateReport, Component::longArrayMonitor, 4000},
        {"get gigaElements/sec 12.5", Kind::rateReport, Component::longArrayGet, 1.25e10},
        {"get megaElements/sec 1.5e+06", Kind::rateReport, Component::longArrayGet, 1.5e12},
        {"put numChannelPut 12 time 1.0001 Elements/sec 9999", Kind::rateReport,
         Component::longArrayPut, 9999},
        {"put numChannelPut 0 time 2 kiloElements/sec 0.5", Kind::rateReport,
         Component::longArrayPut, 500},
        {"error first=17 last=18", Kind::errorFirst, Component::arrayPerformance, 0},
        {"size = 0", Kind::sizeZero, Component::arrayPerformance, 0},
        {"longArrayMonitor message unlisten called", Kind::message, Component::longArrayMonitor,
         0},
        {"longArrayGet message channelStateChange", Kind::message, Component::longArrayGet, 0},
        {"longArrayPut message channelPutConnect: illegal structure", Kind::message,
         Component::longArrayPut, 0},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        const ParsedLine parsed = parseLine(c.line);
        ASSERT_EQ(parsed.kind, c.kind);
        if (c.kind == Kind::rateReport || c.kind == Kind::message) {
            EXPECT_EQ(parsed.component, c.component);
        }
        if (c.kind == Kind::rateReport) {
            EXPECT_NEAR(parsed.elementsPerSec, c.elementsPerSec, c.elementsPerSec * 1e-12);
        }
    }
}

TEST(SorvendPerfLines, IgnoresLinesThatOnlyLookLikeReports) {
    const char* const others[] = {
        "get megaElements/sec",                                  // no figure
        "get teraElements/sec 5",                                // unknown prefix
        "get megaElements/sec -3",                               // negative rate
        "get megaElements/sec nan",                              // not finite
        "get megaElements/sec 12 extra",                         // trailing word
        "get megaIterations/sec 12",                             // wrong unit
        "put numChannelPut x time 1 Elements/sec 3",             // count not a number
        "put numChannelPut 3 time 1 Elements/sec",               // no figure
        "arrayPerformance size 1000 value 5",                    // the writer's trace line
        "arrayPerformance value 5 time 1 Iterations/sec 5",      // no elements rate
        " monitors/sec 3 first 1 last 1 changed {1} megaElements/sec 12",  // no overrun
        "# sorvend-perf summary longArrayGet reports 3 elementsPerSec min 1",
        "createChannel success",
        "provider nosuch not found",
        "longArrayPutter message hello",                         // not a client module
        "errors first=1",
        "",
    };
    for (const char* line : others) {
        SCOPED_TRACE(line);
        EXPECT_EQ(parseLine(line).kind, Kind::other);
    }
}

// Whatever the library's own rate writer prints, the parser reads back to the same figure
// (within the six significant digits the stream keeps), on both sides of every unit threshold.
TEST(SorvendPerfLines, ReadsBackTheLibrarysRateFormat) {
    const double rates[] = {0,      1,       9999.5, 1e4,    10000.5, 1e7,
                            1.5e7, 2.5e7,   1e10,   1.2e10, 5e9,     3.75e12};
    for (double rate : rates) {
        std::ostringstream line;
        line << "get";
        sorvend::detail::writeRate(line, rate, "Elements");
        SCOPED_TRACE(line.str());
        const ParsedLine parsed = parseLine(line.str());
        ASSERT_EQ(parsed.kind, Kind::rateReport);
        EXPECT_NEAR(parsed.elementsPerSec, rate, rate * 1e-5);
    }
}

TEST(SorvendPerfStats, MinMedianMax) {
    struct Case {
        std::vector<double> values;
        std::size_t count;
        double min, median, max;
    };
    const Case cases[] = {
        {{}, 0, 0, 0, 0},
        {{5}, 1, 5, 5, 5},
        {{3, 1, 2}, 3, 1, 2, 3},
        {{4, 1, 3, 2}, 4, 1, 2.5, 4},
        {{7, 7, 1e9, 7}, 4, 7, 7, 1e9},
    };
    for (const Case& c : cases) {
        const RateStats stats = computeStats(c.values);
        EXPECT_EQ(stats.count, c.count);
        EXPECT_DOUBLE_EQ(stats.min, c.min);
        EXPECT_DOUBLE_EQ(stats.median, c.median);
        EXPECT_DOUBLE_EQ(stats.max, c.max);
    }
}

TEST(SorvendPerfSummary, CountsWhatTheLinesSay) {
    RunSummary summary({Component::arrayPerformance, Component::longArrayGet,
                        Component::longArrayPut});
    for (const char* line : {
             "get megaElements/sec 30", "get megaElements/sec 10", "get megaElements/sec 20",
             "arrayPerformance value 9 time 1 Iterations/sec 9 kiloElements/sec 90",
             "error first=1 last=2", "error first=3 last=4", "size = 0",
             "longArrayGet message channelStateChange", "longArrayMonitor message unlisten called",
             "longArrayGet message channelStateChange", "createChannel success"})
        summary.addLine(line);

    EXPECT_EQ(summary.reports(Component::longArrayGet), 3u);
    EXPECT_EQ(summary.reports(Component::arrayPerformance), 1u);
    EXPECT_EQ(summary.reports(Component::longArrayPut), 0u);
    EXPECT_EQ(summary.errorFirstLines(), 2u);

    std::ostringstream text;
    summary.write(text);
    const std::string expected =
        "# sorvend-perf summary arrayPerformance reports 1 elementsPerSec min 90000 median "
        "90000 max 90000\n"
        "# sorvend-perf summary longArrayGet reports 3 elementsPerSec min 10000000 median "
        "20000000 max 30000000\n"
        "# sorvend-perf summary longArrayPut reports 0 elementsPerSec min - median - max -\n"
        "# sorvend-perf summary errors first/last 2 size=0 1 messages longArrayMonitor 1 "
        "longArrayGet 2 longArrayPut 0\n";
    EXPECT_EQ(text.str(), expected);

    const nlohmann::json json = summary.toJson();
    EXPECT_EQ(json["components"]["longArrayGet"]["reports"], 3);
    EXPECT_DOUBLE_EQ(json["components"]["longArrayGet"]["elementsPerSec"]["median"].get<double>(),
                     2e7);
    EXPECT_TRUE(json["components"]["longArrayPut"]["elementsPerSec"].is_null());
    EXPECT_FALSE(json["components"].contains("longArrayMonitor"));
    EXPECT_EQ(json["errors"]["errorFirst"], 2);
    EXPECT_EQ(json["errors"]["sizeZero"], 1);
    EXPECT_EQ(json["errors"]["messages"]["longArrayGet"], 2);
}

}  // namespace
}  // namespace quarn::perf
