// The rates the benchmark reads back from monitor reports: which reports a window counts, the
// time their update counts are divided by, and how monitors add up and spread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitorRates.h"

namespace quarn::bench {
namespace {

// Two monitors whose reports interleave, as their checker threads print them:
// monitor 1 reports at 1.0, 2.0, 3.0, 4.0; monitor 2 at 1.5, 2.5, 3.5.
const std::vector<MonitorReport> interleaved{
    {1.0, 1, 100, 10}, {1.5, 2, 40, 4}, {2.0, 1, 200, 20}, {2.5, 2, 60, 6},
    {3.0, 1, 300, 30}, {3.5, 2, 80, 8}, {4.0, 1, 400, 40},
};

TEST(MonitorRatesTest, aWindowCountsTheReportsAfterItsStartOverTheTimeFromTheLastOneBefore) {
    struct Case {
        std::string what;
        std::uint64_t source;
        double windowStart;
        std::size_t reports;
        double elementsPerSecond;
        double updatesPerSecond;
    };
    const Case cases[] = {
        // Reports 2.0, 3.0 and 4.0 count 90 updates over the 3 s since the one at 1.0.
        {"window after the first report", 1, 1.0, 3, 300, 90.0 / 3.0},
        // The report at the window's very start is its base, not one of its reports.
        {"window starting at a report", 1, 2.0, 2, 350, 70.0 / 2.0},
        // Between two reports: the base is the one before (2.0), counted 3.0 and 4.0.
        {"window between reports", 1, 2.4, 2, 350, 70.0 / 2.0},
        // No report before the window: the counts run from the window's start.
        {"window before any report", 1, 0.5, 4, 250, 100.0 / 3.5},
        // The other monitor's reports, between them, neither count nor move the base.
        {"the other monitor", 2, 1.5, 2, 70, 14.0 / 2.0},
        {"no report after the window", 2, 3.5, 0, 0, 0},
        {"a monitor that never reported", 3, 0.0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const MonitorRate rate = rateOf(interleaved, c.source, c.windowStart);
        EXPECT_EQ(rate.reports, c.reports) << c.what;
        EXPECT_DOUBLE_EQ(rate.elementsPerSecond, c.elementsPerSecond) << c.what;
        EXPECT_DOUBLE_EQ(rate.updatesPerSecond, c.updatesPerSecond) << c.what;
    }
}

TEST(MonitorRatesTest, theFirstReportOfAMonitorIsLeftOutOnlyWhenMoreCame) {
    // Monitor 1 has several reports: its first (1.0) is the base, as after a warm-up.
    const MonitorRate several = warmRateOf(interleaved, 1, 0.2);
    EXPECT_EQ(several.reports, 3u);
    EXPECT_DOUBLE_EQ(several.updatesPerSecond, 90.0 / 3.0);
    // A single report counts, from when the monitors were made.
    const std::vector<MonitorReport> one{{1.25, 7, 500, 50}};
    const MonitorRate single = warmRateOf(one, 7, 0.25);
    EXPECT_EQ(single.reports, 1u);
    EXPECT_DOUBLE_EQ(single.elementsPerSecond, 500);
    EXPECT_DOUBLE_EQ(single.updatesPerSecond, 50.0);
}

TEST(MonitorRatesTest, sourcesAreListedInTheOrderOfTheirFirstReport) {
    std::vector<MonitorReport> reports{{1, 9, 0, 0}, {2, 4, 0, 0}, {3, 9, 0, 0}, {4, 5, 0, 0}};
    EXPECT_EQ(sourcesOf(reports), (std::vector<std::uint64_t>{9, 4, 5}));
}

TEST(MonitorRatesTest, monitorsTogetherAddUpAndSpreadOverThoseThatReported) {
    // The one that did not report is neither in the sum nor the lowest rate.
    const std::vector<MonitorRate> rates{{2, 30, 3}, {0, 0, 0}, {1, 10, 1}, {3, 20, 2}};
    const MonitorsTogether all = together(rates, 5);
    EXPECT_EQ(all.expected, 5u);
    EXPECT_EQ(all.reported, 3u);
    EXPECT_DOUBLE_EQ(all.elementsPerSecond, 60);
    EXPECT_DOUBLE_EQ(all.updatesPerSecond, 6);
    EXPECT_DOUBLE_EQ(all.meanElementsPerSecond, 20);
    EXPECT_DOUBLE_EQ(all.meanUpdatesPerSecond, 2);
    EXPECT_DOUBLE_EQ(all.minElementsPerSecond, 10);
    EXPECT_DOUBLE_EQ(all.maxElementsPerSecond, 30);

    const MonitorsTogether none = together({{0, 0, 0}}, 1);
    EXPECT_EQ(none.reported, 0u);
    EXPECT_DOUBLE_EQ(none.minElementsPerSecond, 0);
    EXPECT_DOUBLE_EQ(none.meanElementsPerSecond, 0);
}

}  // namespace
}  // namespace quarn::bench
