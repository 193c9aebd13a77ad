/*
 * Formats finished benchmark results as aligned text tables and as one JSON document, written to a
 * stream the caller supplies. The churn figures rest on the change between a run's warm-up sample
 * and its last one, and churnGrew() gives the verdict for table and JSON alike, so the two agree.
 * The table writers print row by row and depend on stream settings that outlast a single value, so
 * the order of manipulators matters. The JSON writer builds the whole tree first and prints it at
 * the end. Nothing is kept between calls.
 */
#include "report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace quarn::bench {

namespace {

// Change of one figure from the sample after warm-up to the last; 0 when there is none.
long delta(const ChurnResult& r, long churn::ProcessFigures::*figure) {
    // The member pointer lets one function serve rssKb, fds and threads. A result of 0 can
    // therefore mean either no change or no sample to compare, and callers that must tell these
    // apart check warm() themselves.
    const churn::Sample* warm = r.warm();
    const churn::Sample* last = r.last();
    return warm && last ? last->client.*figure - warm->client.*figure : 0;
}

double rssGrowthPercent(const ChurnResult& r) {
    const churn::Sample* warm = r.warm();
    // Guards the division below, so a missing or zero starting size counts as no growth. From
    // 20000 kB to 21200 kB the result is 100 * 1200 / 20000 = 6.0.
    if (!warm || warm->client.rssKb <= 0) return 0;
    return 100.0 * static_cast<double>(delta(r, &churn::ProcessFigures::rssKb)) /
           static_cast<double>(warm->client.rssKb);
}

nlohmann::json samples(const Result& r) {
    nlohmann::json list = nlohmann::json::array();
    for (const RateSample& sample : r.samples) {
        nlohmann::json entry{{"t", sample.t}, {"elementsPerSec", sample.elementsPerSecond}};
        // The optional keys appear only when they say something, so a reader must take a missing
        // one as the default. An updates count of 0 is a real report and is written; only the
        // negative marker is dropped.
        if (sample.warmup) entry["warmup"] = true;
        if (sample.updates >= 0) entry["updates"] = sample.updates;
        if (sample.monitor > 0) entry["monitor"] = sample.monitor;
        list.push_back(entry);
    }
    return list;
}

nlohmann::json figure(const ChurnResult& r, long churn::ProcessFigures::*figure) {
    const churn::Sample* warm = r.warm();
    // Without a warm-up sample the whole entry is JSON null rather than a row of zeros. Past this
    // point the code relies on last() being non-null whenever warm() is.
    if (!warm) return nullptr;
    const long before = warm->client.*figure, after = r.last()->client.*figure;
    nlohmann::json entry{{"warmup", before}, {"end", after}, {"delta", after - before}};
    // A starting value of 0 has no percentage, so the key is left out and delta alone shows the
    // change.
    if (before > 0)
        entry["growthPercent"] =
            100.0 * static_cast<double>(after - before) / static_cast<double>(before);
    return entry;
}

nlohmann::json toJson(const ChurnResult& r) {
    nlohmann::json list = nlohmann::json::array();
    for (const churn::Sample& s : r.run.samples)
        list.push_back({{"t", s.elapsed},
                        {"cycle", s.cycle},
                        {"rssKb", s.client.rssKb},
                        {"fds", s.client.fds},
                        {"threads", s.client.threads},
                        {"requestersAlive", s.requesters},
                        {"channelsKept", s.channelsKept},
                        {"operationsKept", s.operationsKept}});
    const churn::Sample* warm = r.warm();
    nlohmann::json rss = figure(r, &churn::ProcessFigures::rssKb);
    // figure() returned null when there is no warm-up sample, and reading a number out of its
    // delta would then throw. With a sample, 500 kB gained over 1000 cycles gives 1024 * 500 /
    // 1000 = 512 bytes a cycle.
    if (warm)
        rss["bytesPerCycle"] = 1024.0 * static_cast<double>(rss["delta"].get<long>()) /
                               static_cast<double>(r.last()->cycle - warm->cycle);
    // Each inner list is a pair that begins with a string, which is what makes the library build
    // an object here instead of an array. "failure" is null for a run that completed, and "grew"
    // is null without a warm-up sample, so that unknown is not mistaken for false.
    return {{"scenario", r.scenario},
            {"provider", r.provider},
            {"kind", r.kind},
            {"size", r.size},
            {"cycles", r.cycles},
            {"cyclesDone", r.run.done},
            {"seconds", r.run.seconds},
            {"cyclesPerSecond", r.cyclesPerSecond()},
            {"warmupCycle", churn::warmupCycle(r.cycles)},
            {"completed", r.run.failure.empty()},
            {"failure",
             r.run.failure.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.run.failure)},
            {"grew", warm ? nlohmann::json(churnGrew(r)) : nlohmann::json(nullptr)},
            {"rssKb", rss},
            {"fds", figure(r, &churn::ProcessFigures::fds)},
            {"threads", figure(r, &churn::ProcessFigures::threads)},
            {"channelsKept", r.last() ? r.last()->channelsKept : 0},
            {"operationsKept", r.last() ? r.last()->operationsKept : 0},
            {"samples", list}};
}

}  // namespace

// Divides by 1000 until three digits are enough, moving one unit up each time: 1234567 becomes
// 1234.567, then 1.234567, and prints as "1.23 M". The bound on unit keeps the index inside the
// table, so anything beyond T stays in T. Below 999.5 the unit is empty and the text ends in a
// space.
std::string humanRate(double perSecond) {
    const char* units[] = {"", "k", "M", "G", "T"};
    int unit = 0;
    // 999.7 would print as "1e+03" with three digits: it takes the next unit too.
    while (perSecond >= 999.5 && unit < 4) {
        perSecond /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.3g %s", perSecond, units[unit]);
    return text;
}

namespace {

// The limit, then the further references and figures of a row, for the table's last column.
std::string references(const Result& r) {
    std::string text = r.limit;
    // The separator goes in only when something is already there, so a row without a limit does
    // not start with "; ". A limit "fill" with a further reference gives "fill; 0.85 of copy".
    auto add = [&text](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
    // One buffer serves all the parts, because add() copies its text before the next part
    // overwrites it. snprintf cuts off a part that is too long instead of running past the end.
    char figure[160];
    for (const Result::Reference& reference : r.also) {
        std::snprintf(figure, sizeof figure, "%.2f of %s", reference.ratio, reference.name.c_str());
        add(figure);
    }
    if (r.writerShare >= 0) {
        std::snprintf(figure, sizeof figure, "writer at %.2f of alone", r.writerShare);
        add(figure);
    }
    if (r.perMonitor) {
        const Result::Spread& spread = *r.perMonitor;
        // The strings from humanRate() are temporaries that live until this whole statement ends,
        // so their c_str() pointers stay valid during the call.
        std::snprintf(figure, sizeof figure, "one monitor %s to %s",
                      humanRate(spread.minElementsPerSecond).c_str(),
                      humanRate(spread.maxElementsPerSecond).c_str());
        add(figure);
    }
    if (r.cpuOf != "bench") add("cpu, memory: " + r.cpuOf + " process");
    if (r.clientCpuPerSecond >= 0) {
        // Small loads get a fourth decimal: 0.0004 would otherwise print as 0.000 and look like no
        // CPU use.
        std::snprintf(figure, sizeof figure,
                      r.clientCpuPerSecond < 0.01 ? "clients %.4f cpu s/s" : "clients %.3f cpu s/s",
                      r.clientCpuPerSecond);
        add(figure);
    }
    return text;
}

}  // namespace

void writeTable(std::ostream& out, const std::vector<Result>& results, bool legend) {
    // The widths here are repeated by hand in the row code below, so a column changed in one place
    // must be changed in the other.
    out << std::left << std::setw(22) << "scenario" << std::right << std::setw(10) << "size"
        << std::setw(14) << "elements/s" << std::setw(12) << "arrays/s" << std::setw(12)
        << "updates/s" << std::setw(9) << "cpu s/s" << std::setw(10) << "peak MiB" << std::setw(8)
        << "ratio"
        << "  limit\n";
    for (const auto& r : results) {
        // The CPU column switches to four decimals for values above 0 and under 0.01, while an
        // exact 0 keeps three. The last setw() of this statement is left pending for the memory
        // value that follows.
        out << std::left << std::setw(22) << r.scenario << std::right << std::setw(10) << r.size
            << std::setw(14) << humanRate(r.elementsPerSecond()) << std::setw(12)
            << humanRate(r.arraysPerSecond()) << std::setw(12)
            << (r.updatesPerSecond >= 0 ? humanRate(r.updatesPerSecond) : "-") << std::setw(9)
            << std::fixed << std::setprecision(r.cpuPerSecond > 0 && r.cpuPerSecond < 0.01 ? 4 : 3)
            << r.cpuPerSecond << std::setw(10) << std::setprecision(0);
        // Whichever is printed, the number or the dash, takes up the pending width, so the column
        // stays aligned. A peak of 0 is shown as a dash.
        if (r.peakRssMiB > 0)
            out << r.peakRssMiB;
        else
            out << "-";
        out << std::setw(8) << std::setprecision(2);
        // A ratio is printed only when the row names a limit and the value is above 0; the dash
        // keeps a row that has nothing to compare with from reading as 0.00.
        if (r.limit.empty() || r.ratio <= 0)
            out << "-";
        else
            out << r.ratio;
        // fixed stays in force on a stream until it is changed, so it is undone here and does not
        // reach whatever the caller prints next.
        out << std::defaultfloat << "  " << references(r);
        if (r.errors) out << "  DATA ERRORS";
        if (!r.note.empty()) out << "  (" << r.note << ")";
        out << '\n';
    }
    if (legend)
        out << "(ratio: elements/s over the limit's, measured in this run; after a semicolon "
               "further references.\n"
               " updates/s: monitor rows, the updates the checker counted per second (the mean "
               "of one monitor;\n"
               " fan-out: all monitor processes together, beside one monitor's lowest and highest "
               "rate).\n"
               " cpu s/s, peak MiB: this process's, or the served record's process where marked. "
               "all PROVIDER:\n"
               " writer, monitor, get and put together as sorvend-perf all runs them, each "
               "against itself alone.\n"
               " writer alone: the writer row of the size; writer, same run: the writer beside "
               "the monitor)\n";
}

// One more descriptor or thread is enough, while memory must rise by more than 5%: from 20000 kB,
// 21000 kB is still flat and 21001 kB is growth. Without a warm-up sample every change is 0 and
// this returns false, so both callers test warm() before they use the answer.
bool churnGrew(const ChurnResult& r) {
    return delta(r, &churn::ProcessFigures::fds) > 0 ||
           delta(r, &churn::ProcessFigures::threads) > 0 || rssGrowthPercent(r) > 5.0;
}

void writeChurnTable(std::ostream& out, const std::vector<ChurnResult>& results, bool legend) {
    if (results.empty()) return;
    out << std::left << std::setw(22) << "churn" << std::right << std::setw(10) << "size"
        << std::setw(9) << "cycles" << std::setw(9) << "seconds" << std::setw(10) << "cycles/s"
        << std::setw(10) << "rss MiB" << std::setw(10) << "rss kB" << std::setw(9) << "rss %"
        << std::setw(6) << "fds" << std::setw(9) << "threads" << std::setw(7) << "kept"
        << "  result\n";
    for (const auto& r : results) {
        const churn::Sample* warm = r.warm();
        // The cycles column shows how many were done, not how many were asked for, so a run that
        // stopped early is visible here.
        out << std::left << std::setw(22) << r.scenario << std::right << std::setw(10) << r.size
            << std::setw(9) << r.run.done << std::fixed << std::setprecision(1) << std::setw(9)
            << r.run.seconds << std::setprecision(0) << std::setw(10) << r.cyclesPerSecond();
        if (warm) {
            const churn::Sample* last = r.last();
            // showpos comes after the resident size and is switched off before the kept column, so
            // that only the changes carry a plus sign. It would otherwise stay on for later
            // numbers. The last column holds the larger of the two kept counts, not their sum.
            out << std::setprecision(1) << std::setw(10)
                << static_cast<double>(warm->client.rssKb) / 1024.0 << std::showpos << std::setw(10)
                << delta(r, &churn::ProcessFigures::rssKb) << std::setprecision(2) << std::setw(9)
                << rssGrowthPercent(r) << std::setw(6) << delta(r, &churn::ProcessFigures::fds)
                << std::setw(9) << delta(r, &churn::ProcessFigures::threads) << std::noshowpos
                << std::setw(7) << std::max(last->channelsKept, last->operationsKept);
        } else {
            // Six dashes with the same widths as the six columns of the other branch, so the
            // result text still lines up.
            out << std::setw(10) << "-" << std::setw(10) << "-" << std::setw(9) << "-"
                << std::setw(6) << "-" << std::setw(9) << "-" << std::setw(7) << "-";
        }
        out << std::defaultfloat << "  ";
        // The order of the tests matters: a failure is reported even when samples exist, and the
        // grew or flat verdict is given only for a run that did not fail and has a warm-up sample
        // to compare with.
        if (!r.run.failure.empty())
            out << "failed: " << r.run.failure;
        else if (!warm)
            out << "no warm-up sample";
        else
            out << (churnGrew(r) ? "grew" : "flat");
        out << '\n';
    }
    if (legend)
        out << "(a cycle: a channel, one get or put, both destroyed; rss MiB: this process's "
               "resident memory\n"
               " after warm-up, at 10% of the cycles; rss kB and %, fds, threads: change from "
               "there to the end;\n"
               " kept: of the last 248 destroyed channels or operations, the most still alive; "
               "grew: fds or\n"
               " threads up, or rss up more than 5%)\n";
}

void writeLatencyTable(std::ostream& out, const std::vector<LatencyRow>& rows, bool legend) {
    if (rows.empty()) return;
    out << std::left << std::setw(22) << "latency" << std::right << std::setw(10) << "size"
        << std::setw(9) << "updates" << std::setw(9) << "p50 us" << std::setw(9) << "p99 us"
        << std::setw(9) << "max us" << std::setw(8) << "merged" << std::setw(12) << "put p50 us"
        << std::setw(12) << "put p99 us" << '\n';
    for (const auto& row : rows) {
        const perf::LatencyResult& r = row.result;
        out << std::left << std::setw(22) << row.scenario << std::right << std::setw(10)
            << row.size;
        // A failed row prints its reason in place of the figures and stops there. This comes
        // before fixed is set, so the continue leaves no format to undo.
        if (!r.ok) {
            out << "  failed: " << r.error << '\n';
            continue;
        }
        const perf::LatencyStats& u = r.updateToDelivery;
        const perf::LatencyStats& p = r.putRoundTrip;
        // The number of timed updates heads the delivery figures; there is no count column for the
        // puts.
        out << std::setw(9) << u.count << std::fixed << std::setprecision(1) << std::setw(9)
            << u.p50Us << std::setw(9) << u.p99Us << std::setw(9) << u.maxUs << std::setw(8)
            << r.merged << std::setw(12) << p.p50Us << std::setw(12) << p.p99Us << std::defaultfloat
            << '\n';
    }
    if (legend)
        out << "(updates: monitor elements timed, of 1000 writer passes a second; p50, p99, max: "
               "update to\n"
               " delivery, from the record's time stamp to the monitor's element, in microseconds; "
               "merged:\n"
               " elements that carried more than one pass; put: put() to putDone, one at a time)\n";
}

void writeJson(std::ostream& out, const std::vector<Result>& results,
               const std::vector<LatencyRow>& latencies, const std::vector<ChurnResult>& churns,
               double secondsPerScenario) {
    nlohmann::json host;
    host["cores"] = std::thread::hardware_concurrency();
    // Both factors become double before they are multiplied, so the product cannot overflow a
    // narrow long: 1048576 pages of 4096 bytes are 4294967296, too much for 32 bits.
    host["memoryBytes"] =
        static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
    utsname name{};
    // If uname() fails, the kernel key is simply missing and the rest of the document is still
    // written.
    if (uname(&name) == 0) host["kernel"] = std::string(name.sysname) + " " + name.release;
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // The time is broken down in UTC, which the literal Z in the format below promises. The text
    // takes 20 characters and a terminator, well within the buffer.
    gmtime_r(&now, &utc);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &utc);
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& r : results) {
        nlohmann::json row{{"scenario", r.scenario},
                           {"size", r.size},
                           {"seconds", r.seconds},
                           {"elementsPerSecond", r.elementsPerSecond()},
                           {"arraysPerSecond", r.arraysPerSecond()},
                           {"cpuSecondsPerSecond", r.cpuPerSecond},
                           {"cpuOf", r.cpuOf},
                           {"peakResidentMiB", r.peakRssMiB},
                           {"limit", r.limit},
                           {"ratio", r.ratio},
                           {"dataErrors", r.errors},
                           {"note", r.note},
                           {"samples", samples(r)}};
        // Left out when empty, so a reader must not expect the key in every row.
        if (!r.also.empty()) {
            nlohmann::json also = nlohmann::json::array();
            for (const Result::Reference& reference : r.also)
                also.push_back({{"reference", reference.name}, {"ratio", reference.ratio}});
            row["also"] = also;
        }
        // These four fields use -1 for "not measured" and are then omitted, while a measured 0
        // passes the test and is written. Writing them unconditionally would put -1 into the data
        // as if it were a rate.
        if (r.updatesPerSecond >= 0) row["updatesPerSecond"] = r.updatesPerSecond;
        if (r.clientCpuPerSecond >= 0) row["clientCpuSecondsPerSecond"] = r.clientCpuPerSecond;
        if (r.writerSameRun >= 0) row["writerSameRunElementsPerSecond"] = r.writerSameRun;
        if (r.writerShare >= 0) row["writerSameRunOverAlone"] = r.writerShare;
        if (r.perMonitor)
            row["perMonitor"] = {{"monitors", r.perMonitor->monitors},
                                 {"reported", r.perMonitor->reported},
                                 {"minElementsPerSecond", r.perMonitor->minElementsPerSecond},
                                 {"maxElementsPerSecond", r.perMonitor->maxElementsPerSecond}};
        rows.push_back(row);
    }
    // These four keys are present even when there are no results, in which case "results" is an
    // empty array. The latency and churn sections below are added only when they have rows.
    nlohmann::json document{{"host", host},
                            {"date", date},
                            {"secondsPerScenario", secondsPerScenario},
                            {"results", rows}};
    if (!latencies.empty()) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& row : latencies) {
            nlohmann::json entry{
                {"scenario", row.scenario}, {"size", row.size}, {"ok", row.result.ok}};
            // update() merges the keys of the latency object into this entry, beside scenario,
            // size and ok, instead of nesting them. A failed row carries its error text in their
            // place.
            if (row.result.ok)
                entry.update(perf::latencyJson(row.result));
            else
                entry["error"] = row.result.error;
            list.push_back(entry);
        }
        document["latency"] = list;
    }
    if (!churns.empty()) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& r : churns) list.push_back(toJson(r));
        document["churn"] = list;
    }
    // The text is complete before any of it reaches the stream. dump() throws on a string that is
    // not valid UTF-8, and in that case nothing has been written; a number that is not finite
    // comes out as null.
    out << document.dump(2) << '\n';
}

}  // namespace quarn::bench
