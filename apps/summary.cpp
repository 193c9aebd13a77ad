/*
 * Turns the report lines that the components print into figures and adds them up over a run.
 * parseLine recognizes a line by its words, and addLine files the result under one mutex: rates,
 * error counts, pass counts for each monitor and, when asked, a bounded series of the raw lines.
 * The output methods read that state under the same mutex and work out statistics on demand. Lines
 * of different monitors look alike, so they are told apart by a source number that comes with each
 * line. keepSeries has to be called before the first line the series should hold.
 */
#include "summary.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <sstream>

namespace quarn::perf {

// Begins the lines the program itself writes. parseLine skips lines that begin with it, so they
// cannot be taken for a component's report.
const char* const linePrefix = "# sorvend-perf ";

namespace {

// Indexed by the value of Component, so the order must follow that enumeration. parseLine also
// compares these names with the printed lines, so changing one changes what is recognized.
const char* const names[numberComponents] = {"arrayPerformance", "longArrayMonitor", "longArrayGet",
                                             "longArrayPut"};

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string word;
    while (in >> word) out.push_back(word);
    return out;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A whole word as a finite, non-negative number.
std::optional<double> number(const std::string& word) {
    if (word.empty()) return std::nullopt;
    const char* begin = word.c_str();
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(begin, &end);
    // strtod stops at the first character it cannot use, so "12x" ends early and is refused. It
    // also accepts "inf" and "nan", which isfinite turns away.
    if (end != begin + word.size() || errno == ERANGE || !std::isfinite(value) || value < 0)
        return std::nullopt;
    return value;
}

// A whole word as a signed whole number.
std::optional<std::int64_t> signedInteger(const std::string& word) {
    if (word.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(word.c_str(), &end, 10);
    // A value beyond 64 bits would come back clamped to the limit; ERANGE makes it count as no
    // number instead.
    if (end != word.c_str() + word.size() || errno == ERANGE) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// The offsets of a bit set as the monitor prints it ("{}", "{1, 2}"), split into words.
std::vector<std::size_t> bitOffsets(std::vector<std::string>::const_iterator begin,
                                    std::vector<std::string>::const_iterator end) {
    std::vector<std::size_t> offsets;
    // The set "{1, 2}" arrives as the words "{1," and "2}" and gives 1 and 2, while "{}" gives
    // nothing. Any character that is not a digit ends a number.
    for (auto word = begin; word != end; ++word) {
        std::size_t value = 0;
        bool inNumber = false;
        for (char c : *word) {
            if (c >= '0' && c <= '9') {
                value = value * 10 + static_cast<std::size_t>(c - '0');
                inNumber = true;
            } else if (inNumber) {
                offsets.push_back(value);
                value = 0;
                inNumber = false;
            }
        }
        // A number that runs to the end of its word has met no other character that would have
        // stored it.
        if (inNumber) offsets.push_back(value);
    }
    return offsets;
}

// Digits only: unlike signedInteger it refuses a sign, but it does not check whether the value
// fits 64 bits.
bool isInteger(const std::string& word) {
    return !word.empty() &&
           std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The label at words[at] and the figure after it as elements per second.
std::optional<double> elementsRate(const std::vector<std::string>& w, std::size_t at) {
    if (at + 1 >= w.size()) return std::nullopt;
    auto scale = labelScale(w[at], "Elements");
    auto figure = number(w[at + 1]);
    if (!scale || !figure) return std::nullopt;
    // "kiloElements/sec 12.5" gives 1000 * 12.5 = 12500, so rates printed in different units can
    // be compared.
    return *scale * *figure;
}

ParsedLine rate(Component component, double elementsPerSec) {
    ParsedLine parsed;
    parsed.kind = ParsedLine::Kind::rateReport;
    parsed.component = component;
    parsed.elementsPerSec = elementsPerSec;
    return parsed;
}

// "arrayPerformance value N time D <u>Iterations/sec X <u>Elements/sec Y"
std::optional<ParsedLine> writerReport(const std::vector<std::string>& w) {
    // The number of words must match exactly, so a line with another's output mixed in is refused.
    // "arrayPerformance value 5000 time 1.0 kiloIterations/sec 5 megaElements/sec 2" gives 5000
    // iterations and 2000000 elements per second.
    if (w.size() != 9 || w[0] != "arrayPerformance" || w[1] != "value" || !isInteger(w[2]) ||
        w[3] != "time" || !number(w[4]) || !labelScale(w[5], "Iterations") || !number(w[6]))
        return std::nullopt;
    auto elements = elementsRate(w, 7);
    if (!elements) return std::nullopt;
    ParsedLine parsed = rate(Component::arrayPerformance, *elements);
    // The word holds digits only, as checked above, but may still be too long for 64 bits; the
    // count is then 0.
    parsed.count = signedInteger(w[2]).value_or(0);
    parsed.seconds = *number(w[4]);
    parsed.iterationsPerSec = *labelScale(w[5], "Iterations") * *number(w[6]);
    return parsed;
}

// " monitors/sec N first F last L changed {..} overrun {..} <u>Elements/sec R"; the bit sets
// may hold blanks, so only the words around them are fixed.
std::optional<ParsedLine> monitorReport(const std::vector<std::string>& w) {
    if (w.size() < 11 || w[0] != "monitors/sec" || !isInteger(w[1]) || w[2] != "first" ||
        w[4] != "last" || w[6] != "changed")
        return std::nullopt;
    // The search starts behind "changed", as the number of words in the first bit set varies. The
    // last two words must be a rate label and a number, so "overrun" always lies before them and
    // both ranges below are valid.
    const auto overrun = std::find(w.begin() + 7, w.end(), "overrun");
    if (overrun == w.end()) return std::nullopt;
    auto elements = elementsRate(w, w.size() - 2);
    if (!elements) return std::nullopt;
    ParsedLine parsed = rate(Component::longArrayMonitor, *elements);
    parsed.count = signedInteger(w[1]).value_or(0);
    // This word need not be a number. hasFirst keeps a missing one apart from a real 0, which
    // countPasses depends on.
    const auto first = signedInteger(w[3]);
    parsed.hasFirst = first.has_value();
    parsed.first = first.value_or(0);
    parsed.last = signedInteger(w[5]).value_or(0);
    parsed.changed = bitOffsets(w.begin() + 7, overrun);
    parsed.overrun = bitOffsets(overrun + 1, w.end() - 2);
    return parsed;
}

// "get <u>Elements/sec R"
std::optional<ParsedLine> getReport(const std::vector<std::string>& w) {
    if (w.size() != 3 || w[0] != "get") return std::nullopt;
    auto elements = elementsRate(w, 1);
    if (!elements) return std::nullopt;
    return rate(Component::longArrayGet, *elements);
}

// "put numChannelPut N time D <u>Elements/sec R"
std::optional<ParsedLine> putReport(const std::vector<std::string>& w) {
    if (w.size() != 7 || w[0] != "put" || w[1] != "numChannelPut" || !isInteger(w[2]) ||
        w[3] != "time" || !number(w[4]))
        return std::nullopt;
    auto elements = elementsRate(w, 5);
    if (!elements) return std::nullopt;
    ParsedLine parsed = rate(Component::longArrayPut, *elements);
    parsed.count = signedInteger(w[2]).value_or(0);
    parsed.seconds = *number(w[4]);
    return parsed;
}

// Three decimals below 100 and none from there on: 42.5 is written as 42.500 and 1234.6 as 1235.
// The text is built in its own stream so that the format of `out` stays unchanged.
void writeFigure(std::ostream& out, double value) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(value < 100 ? 3 : 0) << value;
    out << text.str();
}

}  // namespace

const char* componentName(Component component) {
    return names[static_cast<std::size_t>(component)];
}

// Takes the unit off the end of the label and looks up what is left. "kiloElements/sec" with the
// unit "Elements" leaves "kilo" and gives 1000, a bare "Elements/sec" gives 1, and an unknown
// prefix gives no value, which makes the whole line no report.
std::optional<double> labelScale(const std::string& label, const std::string& unit) {
    const std::string tail = unit + "/sec";
    if (label.size() < tail.size() ||
        label.compare(label.size() - tail.size(), tail.size(), tail) != 0)
        return std::nullopt;
    const std::string prefix = label.substr(0, label.size() - tail.size());
    if (prefix.empty()) return 1.0;
    if (prefix == "kilo") return 1e3;
    if (prefix == "mega") return 1e6;
    if (prefix == "giga") return 1e9;
    return std::nullopt;
}

ParsedLine parseLine(const std::string& line) {
    ParsedLine parsed;
    if (startsWith(line, linePrefix)) return parsed;
    if (startsWith(line, "error first=")) {
        parsed.kind = ParsedLine::Kind::errorFirst;
        return parsed;
    }
    if (line == "size = 0") {
        parsed.kind = ParsedLine::Kind::sizeZero;
        return parsed;
    }
    // Looked for before the line is split, since the text after "message" is free and only the
    // beginning can be relied on.
    for (Component client :
         {Component::longArrayMonitor, Component::longArrayGet, Component::longArrayPut}) {
        if (startsWith(line, std::string(componentName(client)) + " message ")) {
            parsed.kind = ParsedLine::Kind::message;
            parsed.component = client;
            return parsed;
        }
    }
    const std::vector<std::string> w = words(line);
    if (w.empty()) return parsed;
    std::optional<ParsedLine> report;
    if (w[0] == "arrayPerformance")
        report = writerReport(w);
    else if (w[0] == "monitors/sec")
        report = monitorReport(w);
    else if (w[0] == "get")
        report = getReport(w);
    else if (w[0] == "put")
        report = putReport(w);
    // A line that begins like a report but does not fit its pattern comes back as a default
    // ParsedLine, not as a half-filled report.
    return report ? *report : parsed;
}

// Takes the values by copy because it sorts them. Without values only the count is set, and
// callers look at that before they use the other figures.
RateStats computeStats(std::vector<double> values) {
    RateStats stats;
    stats.count = values.size();
    if (values.empty()) return stats;
    std::sort(values.begin(), values.end());
    stats.min = values.front();
    stats.max = values.back();
    const std::size_t half = values.size() / 2;
    // For an even number the two middle values are averaged: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and
    // gives (2 + 3) / 2 = 2.5. For 3, 1, 2 the middle value 2 is taken.
    stats.median = values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
    return stats;
}

nlohmann::json figuresJson(const ParsedLine& p) {
    nlohmann::json figures = nlohmann::json::object();
    // A line that is no rate report gives an empty object.
    if (p.kind != ParsedLine::Kind::rateReport) return figures;
    switch (p.component) {
        case Component::arrayPerformance:
            figures["value"] = p.count;
            figures["time"] = p.seconds;
            figures["iterationsPerSec"] = p.iterationsPerSec;
            break;
        case Component::longArrayMonitor:
            figures["monitorsPerSec"] = p.count;
            figures["first"] = p.hasFirst ? nlohmann::json(p.first) : nlohmann::json(nullptr);
            figures["last"] = p.last;
            figures["changed"] = p.changed;
            figures["overrun"] = p.overrun;
            break;
        // The get line carries nothing beyond the rate that is added below for every component.
        case Component::longArrayGet:
            break;
        case Component::longArrayPut:
            figures["numChannelPut"] = p.count;
            figures["time"] = p.seconds;
            break;
    }
    figures["elementsPerSec"] = p.elementsPerSec;
    return figures;
}

std::optional<double> PassCount::missedShare() const {
    // Without a written pass there is no share to speak of, and the division would be by zero.
    // With 60 written and 15 missed the share is 0.25.
    if (written == 0) return std::nullopt;
    return static_cast<double>(missed()) / static_cast<double>(written);
}

// The initializer reads this->components because the parameter of the same name has been moved
// from. That needs the member components to be declared before monitorsExpected, since members are
// initialized in the order of declaration.
RunSummary::RunSummary(std::vector<Component> components, std::size_t monitors)
    : components(std::move(components)),
      monitorsExpected(std::find(this->components.begin(), this->components.end(),
                                 Component::longArrayMonitor) == this->components.end()
                           ? 0
                           : monitors) {}

// Finds the track of a source or starts a new one. The caller holds the mutex, and should be done
// with the reference before the next call, which may add a track.
RunSummary::MonitorTrack& RunSummary::trackOf(std::uint64_t source) {
    auto found = monitorOfSource.find(source);
    if (found == monitorOfSource.end()) {
        // The index is taken before the track is added, so it points at the new element. The
        // monitor number is read afterwards and so counts from 1, in the order in which the
        // monitors first report.
        found = monitorOfSource.emplace(source, tracks.size()).first;
        tracks.emplace_back();
        tracks.back().count.monitor = tracks.size();
    }
    return tracks[found->second];
}

// Estimates how many passes a monitor missed from the distance between the first numbers of two
// successive reports. If one report has first 100 and the next has first 160 with a count of 50,
// then 60 passes were written and 50 seen in between.
void RunSummary::countPasses(MonitorTrack& track, const ParsedLine& parsed) {
    PassCount& c = track.count;
    ++c.reports;
    if (!parsed.hasFirst) {
        // No number to measure from: the intervals on both sides of this report are lost.
        if (track.havePrevious) ++c.dropped;
        // The next report then has nothing to measure from and only sets a new starting point.
        track.havePrevious = false;
        return;
    }
    // The first numbered report fixes `from`; `to` moves on only with an interval that is
    // accepted. Dropped intervals add nothing, so `written` can differ from the distance between
    // the two.
    if (!c.hasRange) {
        c.hasRange = true;
        c.from = c.to = parsed.first;
    }
    if (track.havePrevious) {
        const std::int64_t previous = track.previous;
        const bool ascending = parsed.first >= previous;
        const std::uint64_t range =
            ascending ? static_cast<std::uint64_t>(parsed.first - previous) : 0;
        // An interval counts only if the numbers did not go back and at least as many passes were
        // written as seen. This keeps `seen` from exceeding `written`. After 160, a first of 20 is
        // dropped, and so is a first of 170 with a count of 12.
        if (ascending && parsed.count >= 0 && range >= static_cast<std::uint64_t>(parsed.count)) {
            c.written += range;
            c.seen += static_cast<std::uint64_t>(parsed.count);
            c.to = parsed.first;
        } else {
            ++c.dropped;
        }
    }
    // Done for a dropped interval too, so that after a jump backwards the next one is measured
    // from the new number.
    track.havePrevious = true;
    track.previous = parsed.first;
}

void RunSummary::keepSeries(std::size_t maxEntries) {
    lumet::Lock guard(mutex);
    seriesKept = true;
    seriesLimit = maxEntries;
}

// Uses time 0 and source 0, so all monitor lines added this way count as coming from one monitor.
void RunSummary::addLine(const std::string& line) { addLine(line, 0, 0); }

void RunSummary::addLine(const std::string& line, double t, std::uint64_t source) {
    // Parsed before locking, so threads that print at the same time wait for each other only while
    // the result is stored.
    const ParsedLine parsed = parseLine(line);
    lumet::Lock guard(mutex);
    switch (parsed.kind) {
        case ParsedLine::Kind::rateReport: {
            collected.rates[static_cast<std::size_t>(parsed.component)].push_back(
                parsed.elementsPerSec);
            std::size_t monitor = 0;
            if (parsed.component == Component::longArrayMonitor) {
                // Tracks are made for reports only, so a source that prints nothing but messages
                // gets no monitor number.
                MonitorTrack& track = trackOf(source);
                countPasses(track, parsed);
                monitor = track.count.monitor;
            }
            if (seriesKept) {
                // Once the limit is reached the earliest entries stay and later ones are merely
                // counted. The rates and passes above go on regardless.
                if (series.size() < seriesLimit)
                    series.push_back(SeriesEntry{t, parsed.component, monitor, line});
                else
                    ++seriesDropped;
            }
            break;
        }
        case ParsedLine::Kind::errorFirst:
            ++collected.errorFirst;
            break;
        case ParsedLine::Kind::sizeZero:
            ++collected.sizeZero;
            break;
        case ParsedLine::Kind::message:
            ++collected.messages[static_cast<std::size_t>(parsed.component)];
            break;
        case ParsedLine::Kind::other:
            break;
    }
}

// Returns a copy, so callers can sort and format without holding up the threads that print.
SummaryData RunSummary::data() const {
    lumet::Lock guard(mutex);
    return collected;
}

std::size_t RunSummary::reports(Component component) const {
    lumet::Lock guard(mutex);
    return collected.rates[static_cast<std::size_t>(component)].size();
}

std::size_t RunSummary::errorFirstLines() const {
    lumet::Lock guard(mutex);
    return collected.errorFirst;
}

std::vector<PassCount> RunSummary::passes() const {
    lumet::Lock guard(mutex);
    std::vector<PassCount> result;
    // Without expected monitors the list is empty, even if monitor lines did arrive, as they may
    // during a latency run.
    if (monitorsExpected == 0) return result;
    for (const MonitorTrack& track : tracks) result.push_back(track.count);
    // Monitors that never reported: nothing known.
    while (result.size() < monitorsExpected) {
        // Fills up to the expected number, continuing the numbering. With 3 monitors expected and
        // 2 heard from, the third appears as monitor 3 with no reports.
        result.emplace_back();
        result.back().monitor = result.size();
    }
    return result;
}

void RunSummary::write(std::ostream& out) const {
    // data() and passes() lock one after the other, so the two parts agree only if no line is
    // added in between. runCommand calls this after the tap is gone.
    const SummaryData d = data();
    for (Component component : components) {
        const RateStats stats = computeStats(d.rates[static_cast<std::size_t>(component)]);
        out << linePrefix << "summary " << componentName(component) << " reports " << stats.count
            << " elementsPerSec";
        // Dashes take the place of the figures, so the line keeps the same words in the same
        // places for a program that reads it.
        if (stats.count == 0) {
            out << " min - median - max -";
        } else {
            out << " min ";
            writeFigure(out, stats.min);
            out << " median ";
            writeFigure(out, stats.median);
            out << " max ";
            writeFigure(out, stats.max);
        }
        out << '\n';
    }
    out << linePrefix << "summary errors first/last " << d.errorFirst << " size=0 " << d.sizeZero
        << " messages";
    for (Component client :
         {Component::longArrayMonitor, Component::longArrayGet, Component::longArrayPut})
        out << ' ' << componentName(client) << ' ' << d.messages[static_cast<std::size_t>(client)];
    out << '\n';
    for (const PassCount& p : passes()) {
        out << linePrefix << "summary passes " << componentName(Component::longArrayMonitor) << ' '
            << p.monitor << " reports " << p.reports << " written " << p.written << " seen "
            << p.seen << " missed " << p.missed() << " missedShare ";
        if (const auto share = p.missedShare()) {
            // A stream of its own, so that the six fixed decimals do not stay set on `out`.
            std::ostringstream text;
            text << std::fixed << std::setprecision(6) << *share;
            out << text.str();
        } else {
            out << '-';
        }
        if (p.hasRange)
            out << " from " << p.from << " to " << p.to;
        else
            out << " from - to -";
        out << " dropped " << p.dropped << '\n';
    }
}

nlohmann::json RunSummary::passesJson() const {
    nlohmann::json result = nlohmann::json::array();
    for (const PassCount& p : passes()) {
        // Values that are not known become null here, where write() prints "-", so they cannot be
        // mistaken for a measured 0.
        const auto share = p.missedShare();
        result.push_back({{"component", componentName(Component::longArrayMonitor)},
                          {"monitor", p.monitor},
                          {"reports", p.reports},
                          {"written", p.written},
                          {"seen", p.seen},
                          {"missed", p.missed()},
                          {"missedShare", share ? nlohmann::json(*share) : nlohmann::json(nullptr)},
                          {"from", p.hasRange ? nlohmann::json(p.from) : nlohmann::json(nullptr)},
                          {"to", p.hasRange ? nlohmann::json(p.to) : nlohmann::json(nullptr)},
                          {"droppedIntervals", p.dropped}});
    }
    return result;
}

nlohmann::json RunSummary::seriesJson() const {
    // Held for the whole loop, so addLine waits while a long series is built. It is meant for the
    // time after the run.
    lumet::Lock guard(mutex);
    nlohmann::json result = nlohmann::json::array();
    for (const SeriesEntry& entry : series) {
        nlohmann::json item;
        // Microseconds are as fine as the clock the lines come by is worth.
        item["t"] = std::round(entry.t * 1e6) / 1e6;
        item["component"] = componentName(entry.component);
        if (entry.component == Component::longArrayMonitor) item["monitor"] = entry.monitor;
        // The series keeps only the raw line, which saves memory during the run; the figures are
        // parsed from it again here and come out as they were counted.
        item["figures"] = figuresJson(parseLine(entry.line));
        item["line"] = entry.line;
        result.push_back(std::move(item));
    }
    return result;
}

std::size_t RunSummary::seriesLeftOut() const {
    lumet::Lock guard(mutex);
    return seriesDropped;
}

nlohmann::json RunSummary::toJson() const {
    // Works on a copy, as write() does, so the mutex is free while the statistics are computed.
    const SummaryData d = data();
    nlohmann::json result;
    result["components"] = nlohmann::json::object();
    for (Component component : components) {
        const RateStats stats = computeStats(d.rates[static_cast<std::size_t>(component)]);
        nlohmann::json entry;
        // Written for each component of the run, also with 0 reports; elementsPerSec is then null
        // rather than a set of zeros.
        entry["reports"] = stats.count;
        if (stats.count == 0)
            entry["elementsPerSec"] = nullptr;
        else
            entry["elementsPerSec"] = {
                {"min", stats.min}, {"median", stats.median}, {"max", stats.max}};
        result["components"][componentName(component)] = entry;
    }
    nlohmann::json messages = nlohmann::json::object();
    for (Component client :
         {Component::longArrayMonitor, Component::longArrayGet, Component::longArrayPut})
        messages[componentName(client)] = d.messages[static_cast<std::size_t>(client)];
    result["errors"] = {
        {"errorFirst", d.errorFirst}, {"sizeZero", d.sizeZero}, {"messages", messages}};
    return result;
}

}  // namespace quarn::perf
