// What sorvend-perf says at the end of a run: read back from the lines the components printed.
//
// parseLine() recognises the four rate reports (the record writer's, the monitor's, the get's
// and the put's), the check-error lines ("error first=...", "size = 0") and the clients'
// message lines, turns every rate back into plain elements per second and keeps the other
// figures of a report. RunSummary collects such lines and gives, per component, the number of
// reports and the minimum, median and maximum rate; per monitor, the writer's passes it saw and
// never saw (see PassCount); and, when asked, every report with the time it came (the series).
// Plain value types; RunSummary is thread-safe (one mutex guards its data).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quarn/lumet/sync.h"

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
        other,       // anything not listed below (connection lines, traces, our own lines)
        rateReport,  // component and elementsPerSec are set
        errorFirst,  // "error first=F last=L": a delivered array whose ends differ
        sizeZero,    // "size = 0": the monitor got an empty array
        message,     // "<module> message <text>" of a client module; component is set
    };
    Kind kind = Kind::other;
    Component component = Component::arrayPerformance;
    double elementsPerSec = 0;  // unscaled

    // The other figures of a rate report, by component (the rest stay 0 or empty):
    //   arrayPerformance  count = value (arrays written so far), seconds = time,
    //                     iterationsPerSec (unscaled)
    //   longArrayMonitor  count = monitors/sec (updates since the previous report), first and
    //                     last (elements of the latest array; hasFirst false when `first` is
    //                     not a whole number), changed and overrun (offsets in the bit sets)
    //   longArrayPut      count = numChannelPut, seconds = time
    std::int64_t count = 0;
    double seconds = 0;
    double iterationsPerSec = 0;
    bool hasFirst = false;
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::vector<std::size_t> changed;
    std::vector<std::size_t> overrun;
};

// Classifies one line (without its line end). Only well-formed lines count: a rate report
// must have every word of its shape in place and a finite, non-negative rate.
ParsedLine parseLine(const std::string& line);

// The figures of a rate report as JSON, named as the line names them: {"value", "time",
// "iterationsPerSec", "elementsPerSec"} for the writer; {"monitorsPerSec", "first", "last",
// "changed": [...], "overrun": [...], "elementsPerSec"} for the monitor; {"elementsPerSec"}
// for the get; {"numChannelPut", "time", "elementsPerSec"} for the put. Rates unscaled.
// An empty object for any other line.
nlohmann::json figuresJson(const ParsedLine& parsed);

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

// How many of the writer's passes one monitor saw, read from its report lines alone.
//
// A monitor report counts (monitors/sec) the updates since the previous report, that one's own
// element included, up to but not including its own; `first` is the running number the
// writer put into every element of the array, the writer's `value` at that pass. So between
// two reports whose arrays carry the numbers A and B the writer made B - A passes, and the
// monitor was handed N of them (the count of the later report); the others were merged into
// later updates in a queue that was full, or never queued. Summed over the consecutive
// reports of a run:
//   written  passes from the first report's array to the last one's (B - A summed)
//   seen     updates counted over those intervals (N summed)
//   missed   written - seen; missedShare = missed / written
// What came before the first report and after the last is left out: the lines do not say
// which passes those updates were (the first report counts from the monitor's start, whose
// first pass is unknown). An interval is dropped, and counted, when its numbers cannot be
// the writer's consecutive passes: the number went down (the record was made again, or
// something else wrote it, such as a put on the same channel), or fewer passes lie between
// the two than updates were counted. When the writer runs in the same process (all, record
// --monitors) nothing else writes its record and the numbers are exactly its `value`s; from
// another process (monitor) they are taken as the served record's writer's.
struct PassCount {
    std::size_t monitor = 0;  // 1, 2, ... in the order of each monitor's first report
    std::size_t reports = 0;
    std::uint64_t written = 0;
    std::uint64_t seen = 0;
    std::uint64_t missed() const { return written - seen; }
    // missed / written; empty while nothing was written.
    std::optional<double> missedShare() const;
    bool hasRange = false;    // from and to are set (the monitor reported at least once)
    std::int64_t from = 0;    // `first` of the first report
    std::int64_t to = 0;      // `first` of the last report of an interval counted
    std::size_t dropped = 0;  // intervals left out
};

class RunSummary {
public:
    // `components`: the ones this run has, in the order the summary lists them. `monitors`:
    // how many monitors the run has, when the components include longArrayMonitor (one
    // passes line each, also for a monitor that never reported).
    explicit RunSummary(std::vector<Component> components, std::size_t monitors = 1);

    // Any thread. `t` is the time the line came (seconds since the run began) and `source` the
    // thread that printed it: each monitor prints its reports on a thread of its own, which is
    // how the lines of several monitors are told apart. The overload without them counts the
    // line for source 0 and keeps no time.
    void addLine(const std::string& line);
    void addLine(const std::string& line, double t, std::uint64_t source);
    // From now on keep every rate report with its time, at most `maxEntries` of them (later
    // ones are counted as left out).
    void keepSeries(std::size_t maxEntries);

    SummaryData data() const;
    std::size_t reports(Component component) const;
    std::size_t errorFirstLines() const;
    // One per monitor of the run, by monitor number.
    std::vector<PassCount> passes() const;

    // The summary as lines, each beginning with linePrefix, e.g.
    // "# sorvend-perf summary longArrayGet reports 9 elementsPerSec min 1.2e+09 ..." followed by
    // "# sorvend-perf summary errors first/last 0 size=0 0 messages longArrayMonitor 1 ..." and,
    // for a run with monitors, one line per monitor:
    // "# sorvend-perf summary passes longArrayMonitor 1 reports 10 written 9000 seen 8990
    //  missed 10 missedShare 0.001111 from 2409 to 11409 dropped 0" (missedShare "-", from and
    //  to "-" when not known).
    void write(std::ostream& out) const;
    // {"components": {name: {"reports", "elementsPerSec": {"min","median","max"} or null}},
    //  "errors": {"errorFirst", "sizeZero", "messages": {module: count}}}
    nlohmann::json toJson() const;
    // [{"component": "longArrayMonitor", "monitor", "reports", "written", "seen", "missed",
    //   "missedShare" (null when nothing was written), "from", "to" (null when unknown),
    //   "droppedIntervals"}]; empty for a run without monitors.
    nlohmann::json passesJson() const;
    // [{"t", "component", "monitor" (monitors only), "figures", "line"}] in the order the lines
    // came; empty unless keepSeries was called.
    nlohmann::json seriesJson() const;
    // Rate reports not kept because the series was full.
    std::size_t seriesLeftOut() const;

private:
    struct MonitorTrack {
        PassCount count;
        bool havePrevious = false;
        std::int64_t previous = 0;
    };
    struct SeriesEntry {
        double t;
        Component component;
        std::size_t monitor;  // 0 unless a monitor's
        std::string line;
    };
    // The track of the monitor printing on `source`.
    MonitorTrack& trackOf(std::uint64_t source) QUARN_REQUIRES(mutex);
    void countPasses(MonitorTrack& track, const ParsedLine& parsed) QUARN_REQUIRES(mutex);

    const std::vector<Component> components;
    const std::size_t monitorsExpected;
    mutable lumet::Mutex mutex;
    SummaryData collected QUARN_GUARDED_BY(mutex);
    // source -> index into tracks
    std::map<std::uint64_t, std::size_t> monitorOfSource QUARN_GUARDED_BY(mutex);
    std::vector<MonitorTrack> tracks QUARN_GUARDED_BY(mutex);
    bool seriesKept QUARN_GUARDED_BY(mutex) = false;
    std::size_t seriesLimit QUARN_GUARDED_BY(mutex) = 0;
    std::size_t seriesDropped QUARN_GUARDED_BY(mutex) = 0;
    std::vector<SeriesEntry> series QUARN_GUARDED_BY(mutex);
};

}  // namespace quarn::perf
