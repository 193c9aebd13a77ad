/*
 * Turns kernel counters for this process into a scenario's figures. A Stopwatch takes its wall and
 * CPU readings when it is built, while its sampler thread keeps raising an atomic peak. finish()
 * subtracts those start readings from fresh ones and copies the peak reached so far.
 */
#include "measure.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

namespace quarn::bench {

double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    // The counts are in pages; if the file cannot be read, resident stays 0 and so does the
    // result.
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
}

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

MemorySampler::MemorySampler() : peak(residentMiB()) {
    sampler = std::thread([this] {
        while (!stop.load()) {
            double now = residentMiB();
            double seen = peak.load();
            // A failed exchange reloads seen, so the loop ends once the stored peak is at least
            // now.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
}

MemorySampler::~MemorySampler() {
    stop.store(true);
    sampler.join();
}

Stopwatch::Stopwatch()
    : wallStart(std::chrono::steady_clock::now()), cpuStart(processCpuSeconds()) {}

void Stopwatch::finish(Result& result) {
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    // CPU time adds up over threads, so this can exceed 1: 3 CPU seconds in 2 wall seconds give
    // 1.5.
    result.cpuPerSecond =
        result.seconds > 0 ? (processCpuSeconds() - cpuStart) / result.seconds : 0;
    result.peakRssMiB = memory.peakMiB();
}

}  // namespace quarn::bench
