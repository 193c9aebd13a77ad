#include "summary.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <sstream>

namespace quarn::perf {

const char* const linePrefix = "# sorvend-perf ";

namespace {

const char* const names[numberComponents] = {"arrayPerformance", "longArrayMonitor",
                                             "longArrayGet", "longArrayPut"};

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
    if (end != begin + word.size() || errno == ERANGE || !std::isfinite(value) || value < 0)
        return std::nullopt;
    return value;
}

bool isInteger(const std::string& word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
}

// The label at words[at] and the figure after it as elements per second.
std::optional<double> elementsRate(const std::vector<std::string>& w, std::size_t at) {
    if (at + 1 >= w.size()) return std::nullopt;
    auto scale = labelScale(w[at], "Elements");
    auto figure = number(w[at + 1]);
    if (!scale || !figure) return std::nullopt;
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
    if (w.size() != 9 || w[0] != "arrayPerformance" || w[1] != "value" || !isInteger(w[2]) ||
        w[3] != "time" || !number(w[4]) || !labelScale(w[5], "Iterations") || !number(w[6]))
        return std::nullopt;
    auto elements = elementsRate(w, 7);
    if (!elements) return std::nullopt;
    return rate(Component::arrayPerformance, *elements);
}

// " monitors/sec N first F last L changed {..} overrun {..} <u>Elements/sec R"; the bit sets
// may hold blanks, so only the words around them are fixed.
std::optional<ParsedLine> monitorReport(const std::vector<std::string>& w) {
    if (w.size() < 11 || w[0] != "monitors/sec" || !isInteger(w[1]) || w[2] != "first" ||
        w[4] != "last" || w[6] != "changed")
        return std::nullopt;
    if (std::find(w.begin() + 7, w.end(), "overrun") == w.end()) return std::nullopt;
    auto elements = elementsRate(w, w.size() - 2);
    if (!elements) return std::nullopt;
    return rate(Component::longArrayMonitor, *elements);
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
    return rate(Component::longArrayPut, *elements);
}

void writeFigure(std::ostream& out, double value) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(value < 100 ? 3 : 0) << value;
    out << text.str();
}

}  // namespace

const char* componentName(Component component) {
    return names[static_cast<std::size_t>(component)];
}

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
    return report ? *report : parsed;
}

RateStats computeStats(std::vector<double> values) {
    RateStats stats;
    stats.count = values.size();
    if (values.empty()) return stats;
    std::sort(values.begin(), values.end());
    stats.min = values.front();
    stats.max = values.back();
    const std::size_t half = values.size() / 2;
    stats.median = values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
    return stats;
}

RunSummary::RunSummary(std::vector<Component> components) : components(std::move(components)) {}

void RunSummary::addLine(const std::string& line) {
    const ParsedLine parsed = parseLine(line);
    std::lock_guard<std::mutex> guard(mutex);
    switch (parsed.kind) {
        case ParsedLine::Kind::rateReport:
            collected.rates[static_cast<std::size_t>(parsed.component)].push_back(
                parsed.elementsPerSec);
            break;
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

SummaryData RunSummary::data() const {
    std::lock_guard<std::mutex> guard(mutex);
    return collected;
}

std::size_t RunSummary::reports(Component component) const {
    std::lock_guard<std::mutex> guard(mutex);
    return collected.rates[static_cast<std::size_t>(component)].size();
}

std::size_t RunSummary::errorFirstLines() const {
    std::lock_guard<std::mutex> guard(mutex);
    return collected.errorFirst;
}

void RunSummary::write(std::ostream& out) const {
    const SummaryData d = data();
    for (Component component : components) {
        const RateStats stats = computeStats(d.rates[static_cast<std::size_t>(component)]);
        out << linePrefix << "summary " << componentName(component) << " reports "
            << stats.count << " elementsPerSec";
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
    out << linePrefix << "summary errors first/last " << d.errorFirst << " size=0 "
        << d.sizeZero << " messages";
    for (Component client :
         {Component::longArrayMonitor, Component::longArrayGet, Component::longArrayPut})
        out << ' ' << componentName(client) << ' '
            << d.messages[static_cast<std::size_t>(client)];
    out << '\n';
}

nlohmann::json RunSummary::toJson() const {
    const SummaryData d = data();
    nlohmann::json result;
    result["components"] = nlohmann::json::object();
    for (Component component : components) {
        const RateStats stats = computeStats(d.rates[static_cast<std::size_t>(component)]);
        nlohmann::json entry;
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
