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

// An input line with the parse expected of it. For kinds other than rateReport and message the
// component is a filler that the test does not compare, and the rate is compared for rateReport
// alone.
struct LineCase {
    const char* line;
    Kind kind;
    Component component;
    double elementsPerSec;
};

TEST(SorvendPerfLines, RecognisesEachLineShape) {
    // Rates are expected in plain elements per second, with the unit's prefix multiplied in:
    // "kiloElements/sec 20" gives 20 * 1e3 = 2e4, and "megaElements/sec 1.5e+06" gives 1.5e6 * 1e6
    // = 1.5e12.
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
        {"longArrayMonitor message unlisten called", Kind::message, Component::longArrayMonitor, 0},
        {"longArrayGet message channelStateChange", Kind::message, Component::longArrayGet, 0},
        {"longArrayPut message channelPutConnect: illegal structure", Kind::message,
         Component::longArrayPut, 0},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        const ParsedLine parsed = parseLine(c.line);
        // A wrong kind ends the test here, because the fields checked below have a meaning only
        // for the right one.
        ASSERT_EQ(parsed.kind, c.kind);
        if (c.kind == Kind::rateReport || c.kind == Kind::message) {
            EXPECT_EQ(parsed.component, c.component);
        }
        if (c.kind == Kind::rateReport) {
            // The tolerance is relative, as multiplying by the prefix may round the last bits; for
            // 2e4 it allows 2e-8.
            EXPECT_NEAR(parsed.elementsPerSec, c.elementsPerSec, c.elementsPerSec * 1e-12);
        }
    }
}

TEST(SorvendPerfLines, IgnoresLinesThatOnlyLookLikeReports) {
    // Most of these differ from a valid report in one detail. If the parser took such a line for a
    // report, its figure would be mixed into the component's statistics.
    const char* const others[] = {
        "get megaElements/sec",                              // no figure
        "get teraElements/sec 5",                            // unknown prefix
        "get megaElements/sec -3",                           // negative rate
        "get megaElements/sec nan",                          // not finite
        "get megaElements/sec 12 extra",                     // trailing word
        "get megaIterations/sec 12",                         // wrong unit
        "put numChannelPut x time 1 Elements/sec 3",         // count not a number
        "put numChannelPut 3 time 1 Elements/sec",           // no figure
        "arrayPerformance size 1000 value 5",                // the writer's trace line
        "arrayPerformance value 5 time 1 Iterations/sec 5",  // no elements rate
        " monitors/sec 3 first 1 last 1 changed {1} megaElements/sec 12",  // no overrun
        "# sorvend-perf summary longArrayGet reports 3 elementsPerSec min 1",
        "createChannel success",
        "provider nosuch not found",
        "longArrayPutter message hello",  // not a client module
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
    const double rates[] = {0,     1,     9999.5, 1e4,    10000.5, 1e7,
                            1.5e7, 2.5e7, 1e10,   1.2e10, 5e9,     3.75e12};
    for (double rate : rates) {
        std::ostringstream line;
        // No space is written after "get", so the one the parser needs has to come from writeRate.
        line << "get";
        sorvend::detail::writeRate(line, rate, "Elements");
        SCOPED_TRACE(line.str());
        const ParsedLine parsed = parseLine(line.str());
        ASSERT_EQ(parsed.kind, Kind::rateReport);
        // Rounding to six significant digits moves a value by at most 5 parts in a million, which
        // 1e-5 covers. For the rate 0 the tolerance is 0 too, so it must come back exactly.
        EXPECT_NEAR(parsed.elementsPerSec, rate, rate * 1e-5);
    }
}

TEST(SorvendPerfStats, MinMedianMax) {
    struct Case {
        std::vector<double> values;
        std::size_t count;
        double min, median, max;
    };
    // The values are given unsorted on purpose. An even count takes the mean of the two middle
    // values: 1, 2, 3, 4 gives (2 + 3) / 2 = 2.5. In the last case one huge value moves the max
    // but leaves the median at 7. No values at all give zeros, which the count tells apart from
    // real rates.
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
    // longArrayMonitor is left out here, yet one of its messages is fed in below: the choice of
    // components limits the rate lines, while the messages are counted for all three clients.
    RunSummary summary(
        {Component::arrayPerformance, Component::longArrayGet, Component::longArrayPut});
    // The get rates arrive as 30, 10, 20, so the median of 20 mega shows that they are ordered
    // first. The "createChannel success" line must leave every count as it is.
    for (const char* line :
         {"get megaElements/sec 30", "get megaElements/sec 10", "get megaElements/sec 20",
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
    // The text is compared in full, so spacing, order and number format are all fixed. Large rates
    // are written out without an exponent, and a component without reports shows "-" for its
    // figures, which is also what makes summaryOf in sorvendPerfTest.cpp skip it.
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
    // A component that was asked for but did not report stays in the JSON with a null rate, while
    // one that was not asked for is absent. A reader can tell the two apart.
    EXPECT_TRUE(json["components"]["longArrayPut"]["elementsPerSec"].is_null());
    EXPECT_FALSE(json["components"].contains("longArrayMonitor"));
    EXPECT_EQ(json["errors"]["errorFirst"], 2);
    EXPECT_EQ(json["errors"]["sizeZero"], 1);
    EXPECT_EQ(json["errors"]["messages"]["longArrayGet"], 2);
}

}  // namespace
}  // namespace quarn::perf

namespace quarn::perf {
namespace {

TEST(SorvendPerfLines, KeepsTheFiguresOfEachReport) {
    struct Case {
        const char* line;
        const char* figures;  // JSON
    };
    // Rates are scaled to the plain unit, so "kiloIterations/sec 0.4" becomes 400. A first value
    // that is not a number turns into null and the line's other figures are kept. Lines that are
    // not rate reports give an empty object.
    const Case cases[] = {
        {"arrayPerformance value 500 time 1.25 kiloIterations/sec 0.4 kiloElements/sec 20",
         R"({"value":500,"time":1.25,"iterationsPerSec":400,"elementsPerSec":20000})"},
        {" monitors/sec 37 first 36 last 36 changed {1, 2} overrun {} megaElements/sec 37.5",
         R"({"monitorsPerSec":37,"first":36,"last":36,"changed":[1,2],"overrun":[],
             "elementsPerSec":3.75e7})"},
        // A put into the monitored record writes other numbers, negative ones too.
        {" monitors/sec 2 first -9 last -9 changed {1} overrun {1, 3, 14} Elements/sec 4000",
         R"({"monitorsPerSec":2,"first":-9,"last":-9,"changed":[1],"overrun":[1,3,14],
             "elementsPerSec":4000})"},
        {" monitors/sec 2 first x last 9 changed {} overrun {} Elements/sec 4",
         R"({"monitorsPerSec":2,"first":null,"last":9,"changed":[],"overrun":[],
             "elementsPerSec":4})"},
        {"get gigaElements/sec 12.5", R"({"elementsPerSec":1.25e10})"},
        {"put numChannelPut 12 time 1.0001 Elements/sec 9999",
         R"({"numChannelPut":12,"time":1.0001,"elementsPerSec":9999})"},
        {"error first=1 last=2", "{}"},
        {"createChannel success", "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The comparison is by value: the json type holds 400 and 400.0 equal, so the expected
        // text may write a number either way.
        EXPECT_EQ(figuresJson(parseLine(c.line)), nlohmann::json::parse(c.figures));
    }
}

// A monitor report as the monitor prints it: `updates` counted since the previous report,
// `first` the number of the latest array.
std::string monitorLine(long updates, long first) {
    // The same number serves as first and last, as for an array whose elements are all equal. The
    // rate is fixed at 1 mega, which is where the 1000000 in the summary test below comes from.
    return " monitors/sec " + std::to_string(updates) + " first " + std::to_string(first) +
           " last " + std::to_string(first) + " changed {1, 2} overrun {} megaElements/sec 1";
}

TEST(SorvendPerfPasses, CountedBetweenReportsFromTheArraysNumbers) {
    struct Report {
        long updates;
        long first;
    };
    // written and seen are totals over the intervals that were kept, and dropped counts the
    // intervals that were not. An interval is dropped when the numbers go down or when it has more
    // updates than passes, even by one: {11, 10} after {1, 0} has 11 updates for 10 passes. from
    // and to are the first and last numbers reported, whether or not the intervals between them
    // were kept.
    struct Case {
        const char* what;
        std::vector<Report> reports;
        std::uint64_t written, seen;
        std::size_t dropped;
        long from, to;
    };
    // In "some merged" the 999 is ignored; 100 to 110 is 10 passes with 7 seen, and 110 to 200 is
    // 90 passes with 3 seen, which makes 100 written and 10 seen. In "the record made again" the
    // step from 510 to 3 is dropped and the other two add 10 each.
    const Case cases[] = {
        // The first report's count starts at the monitor's start, whose first pass is unknown:
        // it is left out, and the passes are counted from its array on.
        {"every pass seen", {{5, 100}, {10, 110}, {10, 120}}, 20, 20, 0, 100, 120},
        {"some merged", {{999, 100}, {7, 110}, {3, 200}}, 100, 10, 0, 100, 200},
        {"one report: nothing to count", {{40, 7}}, 0, 0, 0, 7, 7},
        {"the record made again: numbers go down",
         {{1, 500}, {10, 510}, {5, 3}, {10, 13}},
         20,
         20,
         1,
         500,
         13},
        {"more updates than passes: something else writes the record",
         {{1, 0}, {10, 10}, {30, 20}, {5, 30}},
         20,
         15,
         1,
         0,
         30},
        {"one update more than passes", {{1, 0}, {11, 10}, {10, 20}}, 10, 10, 1, 0, 20},
        {"nothing written between two reports", {{1, 4}, {0, 4}}, 0, 0, 0, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunSummary summary({Component::longArrayMonitor});
        // All reports carry the same thread number, 7, so they count as one monitor and form a
        // single sequence of intervals.
        for (const Report& r : c.reports) summary.addLine(monitorLine(r.updates, r.first), 0, 7);
        const auto passes = summary.passes();
        ASSERT_EQ(passes.size(), 1u);
        const PassCount& p = passes[0];
        EXPECT_EQ(p.monitor, 1u);
        EXPECT_EQ(p.reports, c.reports.size());
        EXPECT_EQ(p.written, c.written);
        EXPECT_EQ(p.seen, c.seen);
        EXPECT_EQ(p.missed(), c.written - c.seen);
        EXPECT_EQ(p.dropped, c.dropped);
        ASSERT_TRUE(p.hasRange);
        EXPECT_EQ(p.from, c.from);
        EXPECT_EQ(p.to, c.to);
        // With no passes written there is nothing to divide by, so the share must be empty and not
        // 0, which would claim that no pass was missed. The "some merged" case gives 90 / 100 =
        // 0.9.
        if (c.written == 0)
            EXPECT_FALSE(p.missedShare());
        else
            EXPECT_DOUBLE_EQ(*p.missedShare(), double(c.written - c.seen) / double(c.written));
    }
}

// Several monitors in one process print the same lines; the thread each prints on tells them
// apart, and a monitor that never reported still has its line.
TEST(SorvendPerfPasses, OneLinePerMonitorInTheSummary) {
    // The 3 is the number of monitors the run has. Only two report below, so the third has to
    // appear with zeros and dashes.
    RunSummary summary({Component::arrayPerformance, Component::longArrayMonitor}, 3);
    const std::uint64_t a = 1001, b = 2002;
    // Thread b reports first although its number is the larger one, so b becomes monitor 1 and a
    // monitor 2: the numbering follows the order of first reports.
    summary.addLine(monitorLine(3, 10), 1.0, b);
    summary.addLine(monitorLine(1, 20), 1.1, a);
    summary.addLine(monitorLine(4, 14), 2.0, b);  // b: 4 passes, 4 seen
    summary.addLine(monitorLine(2, 30), 2.1, a);  // a: 10 passes, 2 seen
    // This line comes from a third thread but is no monitor report, so it must not take the place
    // of monitor 3.
    summary.addLine("arrayPerformance value 31 time 1 Iterations/sec 10 Elements/sec 10", 2.2, 5);

    std::ostringstream text;
    summary.write(text);
    const std::string all = text.str();
    // The existing lines keep their form; the passes lines follow them.
    EXPECT_NE(all.find("# sorvend-perf summary longArrayMonitor reports 4 elementsPerSec min "
                       "1000000 median 1000000 max 1000000\n"),
              std::string::npos);
    const std::string passes =
        "# sorvend-perf summary passes longArrayMonitor 1 reports 2 written 4 seen 4 missed 0 "
        "missedShare 0.000000 from 10 to 14 dropped 0\n"
        "# sorvend-perf summary passes longArrayMonitor 2 reports 2 written 10 seen 2 missed 8 "
        "missedShare 0.800000 from 20 to 30 dropped 0\n"
        "# sorvend-perf summary passes longArrayMonitor 3 reports 0 written 0 seen 0 missed 0 "
        "missedShare - from - to - dropped 0\n";
    // The sizes are unsigned, so with a shorter text the subtraction below would wrap around and
    // substr would throw. This turns that into a plain failure.
    ASSERT_GE(all.size(), passes.size());
    EXPECT_EQ(all.substr(all.size() - passes.size()), passes) << all;

    const nlohmann::json json = summary.passesJson();
    ASSERT_EQ(json.size(), 3u);
    EXPECT_EQ(json[1], nlohmann::json::parse(R"({"component":"longArrayMonitor","monitor":2,
        "reports":2,"written":10,"seen":2,"missed":8,"missedShare":0.8,"from":20,"to":30,
        "droppedIntervals":0})"));
    EXPECT_TRUE(json[2]["missedShare"].is_null());
    EXPECT_TRUE(json[2]["from"].is_null());

    // A run without a monitor has no passes at all.
    RunSummary noMonitor({Component::longArrayGet});
    // The line itself is a valid monitor report; it is the list of components that keeps it from
    // being counted.
    noMonitor.addLine(monitorLine(3, 10), 1.0, a);
    EXPECT_TRUE(noMonitor.passes().empty());
    EXPECT_TRUE(noMonitor.passesJson().empty());
}

TEST(SorvendPerfSeries, EveryReportWithItsTimeOnlyWhenAskedAndBounded) {
    const char* const lines[] = {
        "arrayPerformance value 9 time 1 Iterations/sec 9 kiloElements/sec 90",
        "size = 0",
        " monitors/sec 3 first 8 last 8 changed {1, 2} overrun {} kiloElements/sec 30",
        "createChannel success",
        "get kiloElements/sec 20",
        "put numChannelPut 3 time 1 kiloElements/sec 30",
        "get kiloElements/sec 21",
    };
    RunSummary unkept({Component::longArrayGet});
    // The reports are added here without a call to keepSeries, so nothing may be stored for the
    // series.
    for (const char* line : lines) unkept.addLine(line, 1, 1);
    EXPECT_TRUE(unkept.seriesJson().empty());

    RunSummary summary({Component::arrayPerformance, Component::longArrayMonitor,
                        Component::longArrayGet, Component::longArrayPut});
    // The bound is set before any line is added. Once four reports are stored, later ones are only
    // counted, so the earliest are the ones kept.
    summary.keepSeries(4);
    double t = 0.5;
    // t grows before each call and for lines that are not reports as well: the first line gets
    // 0.75, "size = 0" gets 1.0 and the monitor report 1.25. The last get line, at 2.25, is the
    // one left out. Steps of 0.25 are exact in binary.
    for (const char* line : lines) summary.addLine(line, t += 0.25, 42);
    const nlohmann::json series = summary.seriesJson();
    ASSERT_EQ(series.size(), 4u);  // five reports, room for four
    EXPECT_EQ(summary.seriesLeftOut(), 1u);
    const char* const components[] = {"arrayPerformance", "longArrayMonitor", "longArrayGet",
                                      "longArrayPut"};
    const double times[] = {0.75, 1.25, 1.75, 2.0};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(series[i]["component"], components[i]);
        EXPECT_DOUBLE_EQ(series[i]["t"].get<double>(), times[i]);
        // Parsing the stored line again must give the stored figures, which ties the two fields of
        // an entry together.
        EXPECT_EQ(series[i]["figures"],
                  figuresJson(parseLine(series[i]["line"].get<std::string>())));
        // Only the monitor's report, at index 1, carries a monitor number. It is the running
        // number 1, not the thread number 42.
        EXPECT_EQ(series[i].contains("monitor"), i == 1);
    }
    EXPECT_EQ(series[1]["monitor"], 1);
    EXPECT_EQ(series[0]["line"], lines[0]);
    EXPECT_EQ(series[2]["figures"]["elementsPerSec"], 20000);
}

}  // namespace
}  // namespace quarn::perf
