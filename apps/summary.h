// What sorvend-perf says at the end of a run: read back from the lines the components printed.
//
// parseLine() recognises the four rate reports (the record writer's, the monitor's, the get's
// and the put's), the check-error lines ("error first=...", "size = 0") and the clients'
// message lines, and turns every rate back into plain elements per second. RunSummary
// collects such lines and gives, per component, the number of reports and the minimum, median
// and maximum rate. Plain value types; RunSummary is thread-safe (one mutex guards its data).
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarn::perf {

// The driver's own lines begin with this, so a script can tell them from the library's.
extern const char* const linePrefix;  // "# sorvend-perf "

enum class Component { arrayPerformance = 0, longArrayMonitor, longArrayGet, longArrayPut };
constexpr std::size_t numberComponents = 4;
// "arrayPerformance", "longArrayMonitor", "longArrayGet", "longArrayPut".
const char* componentName(Component component);

// The multiplier of a rate label: "gigaElements/sec" 1e9, "megaElements/sec" 1e6,
// "kiloElements/sec" 1e3, "Elements/sec" 1; empty for anything else. `unit` is the word after
// the prefix ("Elements" or "Iterations").
std::optional<double> labelScale(const std::string& label, const std::string& unit);

struct ParsedLine {
    enum class Kind {
        other,        // anything not listed below (connection lines, traces, our own lines)
        rateReport,   // component and elementsPerSec are set
        errorFirst,   // "error first=F last=L": a delivered array whose ends differ
        sizeZero,     // "size = 0": the monitor got an empty array
        message,      // "<module> message <text>" of a client module; component is set
    };
    Kind kind = Kind::other;
    Component component = Component::arrayPerformance;
    double elementsPerSec = 0;  // unscaled
};

// Classifies one line (without its line end). Only well-formed lines count: a rate report
// must have every word of its shape in place and a finite, non-negative rate.
ParsedLine parseLine(const std::string& line);

// Minimum, median and maximum of a set of figures; the median of an even count is the mean of
// the two middle figures. Empty when there are none.
struct RateStats {
    std::size_t count = 0;
    double min = 0;
    double median = 0;
    double max = 0;
};
RateStats computeStats(std::vector<double> values);

struct SummaryData {
    std::array<std::vector<double>, numberComponents> rates;  // elements/s per report
    std::size_t errorFirst = 0;
    std::size_t sizeZero = 0;
    std::array<std::size_t, numberComponents> messages{};  // message lines per client module
};

class RunSummary {
public:
    // `components`: the ones this run has, in the order the summary lists them.
    explicit RunSummary(std::vector<Component> components);

    // Any thread.
    void addLine(const std::string& line);
    SummaryData data() const;
    std::size_t reports(Component component) const;
    std::size_t errorFirstLines() const;

    // The summary as lines, each beginning with linePrefix, e.g.
    // "# sorvend-perf summary longArrayGet reports 9 elementsPerSec min 1.2e+09 ..." followed by
    // "# sorvend-perf summary errors first/last 0 size=0 0 messages longArrayMonitor 1 ...".
    void write(std::ostream& out) const;
    // {"components": {name: {"reports", "elementsPerSec": {"min","median","max"} or null}},
    //  "errors": {"errorFirst", "sizeZero", "messages": {module: count}}}
    nlohmann::json toJson() const;

private:
    const std::vector<Component> components;
    mutable std::mutex mutex;
    SummaryData collected;  // guarded by mutex
};

}  // namespace quarn::perf
