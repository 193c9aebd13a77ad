// The rates of monitors read back from their rate reports: one monitor's elements and updates
// per second over a stretch of its reports, and several monitors' together with the spread
// between them (how fairly a server shares itself out).
//
// A monitor's report counts the updates since its previous report (that report's own update
// included, its own left out) and gives the element rate of that period; the period ends when
// the report comes. So the updates counted by the reports after a time T, over the time from
// the last report at or before T to the last one, are the updates a second the monitor handled
// since T, read from the counts alone rather than from the element rate. Plain functions of
// value types; thread-safe as such.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarn::bench {

// One rate report of a monitor as the benchmark saw it come.
struct MonitorReport {
    double t = 0;                  // seconds since the scenario began, when the report came
    std::uint64_t source = 0;      // which monitor: its checker thread, or its client process
    double elementsPerSecond = 0;  // the report's rate, unscaled
    std::int64_t updates = 0;      // the report's count (monitors/sec)
};

// One monitor over the reports that came after a window's start.
struct MonitorRate {
    std::size_t reports = 0;       // reports counted; 0: none came in the window
    double elementsPerSecond = 0;  // mean of the counted reports' rates
    double updatesPerSecond = 0;   // updates they counted over the time they span
};

// The reports of one monitor (in the order they came) after `windowStart`: their mean element
// rate, and their updates over the time from the last report at or before `windowStart` to the
// last one counted; a monitor with no report at or before it counts from `windowStart` itself
// (the monitor's start). Reports of other sources are ignored.
MonitorRate rateOf(const std::vector<MonitorReport>& reports, std::uint64_t source,
                   double windowStart);

// The sources that reported, in the order of their first report.
std::vector<std::uint64_t> sourcesOf(const std::vector<MonitorReport>& reports);

// How a scenario's reports are read: the first report of each monitor covers its start-up and
// is left out when later ones came, as for the other components; a monitor with one report
// counts that one, from `started` (when the monitors were made) on.
MonitorRate warmRateOf(const std::vector<MonitorReport>& reports, std::uint64_t source,
                       double started);

// Several monitors together.
struct MonitorsTogether {
    std::size_t expected = 0;      // monitors there were
    std::size_t reported = 0;      // of them, those with a rate (reports > 0)
    double elementsPerSecond = 0;  // sum over those that reported
    double updatesPerSecond = 0;   // sum over those that reported
    double meanElementsPerSecond = 0;
    double minElementsPerSecond = 0;  // of those that reported; 0 when none did
    double maxElementsPerSecond = 0;
    double meanUpdatesPerSecond = 0;
};

// `expected` monitors, of which `rates` are those that have one (in any order, including the
// ones with no reports, which count as not reported).
MonitorsTogether together(const std::vector<MonitorRate>& rates, std::size_t expected);

}  // namespace quarn::bench
