/*
 * Measures what the running process holds by reading /proc/self, on a background thread that adds
 * one sample per interval to a list behind a mutex. stop() takes a final sample, ends the thread
 * and puts that sample last in the list. The finished list is then reduced to one state after the
 * warm-up and one at the end, and both are written as text or JSON. A figure that could not be
 * read travels as -1 and becomes "-" or null on output.
 */
#include "resources.h"

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <sstream>

namespace quarn::perf {

namespace {

// The number after "Name:" in /proc/self/status, or -1.
void readStatus(std::int64_t& rssKiB, std::int64_t& threads) {
    // If the file cannot be opened the loop does not run, and both figures keep the -1 the caller
    // put there.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        auto valueOf = [&line](const char* name) -> std::optional<std::int64_t> {
            // The colon is part of the key, so a longer name with the same beginning does not
            // match. strtoll skips the blanks and stops at the unit: "VmRSS:   44200 kB" gives
            // 44200.
            const std::string key = std::string(name) + ":";
            if (line.compare(0, key.size(), key) != 0) return std::nullopt;
            return std::strtoll(line.c_str() + key.size(), nullptr, 10);
        };
        if (auto v = valueOf("VmRSS")) rssKiB = *v;
        if (auto v = valueOf("Threads")) threads = *v;
    }
}

std::int64_t countDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    const int own = dirfd(dir);
    std::int64_t count = 0;
    // Bounded: the directory lists the descriptors open now.
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        if (std::atoi(entry->d_name) == own) continue;
        ++count;
    }
    closedir(dir);
    return count;
}

nlohmann::json figure(std::int64_t value) {
    return value < 0 ? nlohmann::json(nullptr) : nlohmann::json(value);
}

nlohmann::json sampleJson(const std::optional<ResourceSample>& s) {
    if (!s) return nullptr;
    return {{"t", std::round(s->t * 1e3) / 1e3},
            {"rssKiB", figure(s->rssKiB)},
            {"fds", figure(s->fds)},
            {"threads", figure(s->threads)}};
}

std::string sampleText(const ResourceSample& s) {
    std::ostringstream text;
    auto put = [&text](const char* name, std::int64_t value) {
        text << ' ' << name << ' ';
        if (value < 0)
            text << '-';
        else
            text << value;
    };
    text << " t " << std::fixed << std::setprecision(2) << s.t;
    put("rssKiB", s.rssKiB);
    put("fds", s.fds);
    put("threads", s.threads);
    return text.str();
}

}  // namespace

ResourceSample readResources(double t) {
    ResourceSample sample;
    sample.t = t;
    readStatus(sample.rssKiB, sample.threads);
    sample.fds = countDescriptors();
    return sample;
}

ResourceSampler::ResourceSampler(Clock::time_point start, Clock::duration interval,
                                 std::size_t maxSamples)
    : start(start), interval(interval), maxSamples(maxSamples) {
    // Started in the body, once the members that run() uses are initialized.
    thread = std::thread([this] { run(); });
}

ResourceSampler::~ResourceSampler() { stop(); }

double ResourceSampler::now() const {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void ResourceSampler::run() {
    Clock::time_point next = Clock::now();
    for (;;) {
        // Read before locking, so that samples() never waits for /proc. If stop() came in between,
        // this sample is thrown away.
        const ResourceSample sample = readResources(now());
        lumet::Lock lock(mutex);
        if (stopping) return;
        if (taken.size() < maxSamples) taken.push_back(sample);
        // Steps from the planned time and not from now, so the time a reading takes does not add
        // up to a drift.
        next += interval;
        while (!stopping)
            if (!lock.waitUntil(changed, next)) break;
        if (stopping) return;
    }
}

void ResourceSampler::stop() {
    // Read while the sampling thread is still there, so that the last sample counts the same
    // threads as the others.
    const ResourceSample last = readResources(now());
    {
        lumet::Lock guard(mutex);
        if (stopping) return;
        stopping = true;
        changed.notify_all();
    }
    // Joined without the mutex, because run() needs it to see `stopping`; holding it here would
    // deadlock.
    thread.join();
    lumet::Lock guard(mutex);
    taken.push_back(last);
}

std::vector<ResourceSample> ResourceSampler::samples() const {
    lumet::Lock guard(mutex);
    return taken;
}

ResourceSummary summarizeResources(const std::vector<ResourceSample>& samples) {
    ResourceSummary summary;
    summary.samples = samples.size();
    if (samples.empty()) return summary;
    summary.end = samples.back();
    // A run of 10 s gets a warm-up of 2 s; one of 60 s would get 12 s and is held to 5 s.
    summary.warmUpSeconds = std::min(5.0, samples.back().t / 5);
    const auto after = std::find_if(samples.begin(), samples.end(), [&](const ResourceSample& s) {
        return s.t >= summary.warmUpSeconds;
    });
    summary.afterWarmUp = after == samples.end() ? samples.back() : *after;
    return summary;
}

std::string resourcesLine(const ResourceSummary& summary) {
    std::string line =
        "# sorvend-perf summary resources samples " + std::to_string(summary.samples);
    if (!summary.afterWarmUp) return line + " afterWarmUp - end -";
    return line + " afterWarmUp" + sampleText(*summary.afterWarmUp) + " end" +
           sampleText(*summary.end);
}

nlohmann::json resourcesJson(const std::vector<ResourceSample>& samples,
                             const ResourceSummary& summary) {
    nlohmann::json all = nlohmann::json::array();
    for (const ResourceSample& s : samples) all.push_back(sampleJson(s));
    return {{"samples", all},
            {"warmUpSeconds", summary.warmUpSeconds},
            {"afterWarmUp", sampleJson(summary.afterWarmUp)},
            {"end", sampleJson(summary.end)}};
}

}  // namespace quarn::perf
