/*
 * Reduces a list of monitor reports to rates in two stages. warmRateOf() picks the window start
 * for one source and hands it to rateOf(), which averages the reports after it. together() then
 * sums such per-monitor results and finds their spread. No state is kept, but rateOf() relies on
 * the reports being in time order.
 */
#include "monitorRates.h"

#include <algorithm>

namespace quarn::bench {

MonitorRate rateOf(const std::vector<MonitorReport>& reports, std::uint64_t source,
                   double windowStart) {
    MonitorRate rate;
    double base = windowStart;
    double last = windowStart;
    double elements = 0;
    std::int64_t updates = 0;
    for (const MonitorReport& report : reports) {
        if (report.source != source) continue;
        // Moving base to the latest such report starts the span where the first counted report's
        // period began.
        if (report.t <= windowStart) {
            base = report.t;
            continue;
        }
        ++rate.reports;
        elements += report.elementsPerSecond;
        updates += report.updates;
        last = report.t;
    }
    if (rate.reports == 0) return rate;
    rate.elementsPerSecond = elements / static_cast<double>(rate.reports);
    // With base 1.0 and counted reports at 2.0 and 3.0 holding 100 and 120 updates, this is 220 /
    // 2.0 = 110.
    rate.updatesPerSecond = last > base ? static_cast<double>(updates) / (last - base) : 0;
    return rate;
}

std::vector<std::uint64_t> sourcesOf(const std::vector<MonitorReport>& reports) {
    std::vector<std::uint64_t> sources;
    for (const MonitorReport& report : reports)
        if (std::find(sources.begin(), sources.end(), report.source) == sources.end())
            sources.push_back(report.source);
    return sources;
}

MonitorRate warmRateOf(const std::vector<MonitorReport>& reports, std::uint64_t source,
                       double started) {
    std::size_t count = 0;
    double first = 0;
    for (const MonitorReport& report : reports)
        if (report.source == source && count++ == 0) first = report.t;
    return rateOf(reports, source, count > 1 ? first : started);
}

MonitorsTogether together(const std::vector<MonitorRate>& rates, std::size_t expected) {
    MonitorsTogether all;
    all.expected = expected;
    for (const MonitorRate& rate : rates) {
        if (rate.reports == 0) continue;
        // The first monitor with reports seeds both bounds; starting from the default 0 would hold
        // the minimum at 0.
        if (all.reported == 0) {
            all.minElementsPerSecond = all.maxElementsPerSecond = rate.elementsPerSecond;
        } else {
            all.minElementsPerSecond = std::min(all.minElementsPerSecond, rate.elementsPerSecond);
            all.maxElementsPerSecond = std::max(all.maxElementsPerSecond, rate.elementsPerSecond);
        }
        ++all.reported;
        all.elementsPerSecond += rate.elementsPerSecond;
        all.updatesPerSecond += rate.updatesPerSecond;
    }
    if (all.reported > 0) {
        all.meanElementsPerSecond = all.elementsPerSecond / static_cast<double>(all.reported);
        all.meanUpdatesPerSecond = all.updatesPerSecond / static_cast<double>(all.reported);
    }
    return all;
}

}  // namespace quarn::bench
