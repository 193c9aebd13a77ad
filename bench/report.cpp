#include "report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace quarn::bench {

std::string humanRate(double perSecond) {
    const char* units[] = {"", "k", "M", "G", "T"};
    int unit = 0;
    while (perSecond >= 1000 && unit < 4) {
        perSecond /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.3g %s", perSecond, units[unit]);
    return text;
}

void writeTable(std::ostream& out, const std::vector<Result>& results) {
    out << std::left << std::setw(22) << "scenario" << std::right << std::setw(10) << "size"
        << std::setw(14) << "elements/s" << std::setw(12) << "arrays/s" << std::setw(9) << "cpu s/s"
        << std::setw(10) << "peak MiB" << std::setw(8) << "ratio" << "  limit\n";
    for (const auto& r : results) {
        out << std::left << std::setw(22) << r.scenario << std::right << std::setw(10) << r.size
            << std::setw(14) << humanRate(r.elementsPerSecond()) << std::setw(12)
            << humanRate(r.arraysPerSecond()) << std::setw(9) << std::fixed << std::setprecision(2)
            << r.cpuPerSecond << std::setw(10) << std::setprecision(0) << r.peakRssMiB << std::setw(8)
            << std::setprecision(2);
        if (r.limit.empty())
            out << "-";
        else
            out << r.ratio;
        out << std::defaultfloat << "  " << r.limit;
        if (r.errors) out << "  DATA ERRORS";
        if (!r.note.empty()) out << "  (" << r.note << ")";
        out << '\n';
    }
}

void writeJson(std::ostream& out, const std::vector<Result>& results, double secondsPerScenario) {
    nlohmann::json host;
    host["cores"] = std::thread::hardware_concurrency();
    host["memoryBytes"] = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
    utsname name{};
    if (uname(&name) == 0) host["kernel"] = std::string(name.sysname) + " " + name.release;
    std::time_t now = std::time(nullptr);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& r : results) {
        rows.push_back({{"scenario", r.scenario},
                        {"size", r.size},
                        {"seconds", r.seconds},
                        {"elementsPerSecond", r.elementsPerSecond()},
                        {"arraysPerSecond", r.arraysPerSecond()},
                        {"cpuSecondsPerSecond", r.cpuPerSecond},
                        {"peakResidentMiB", r.peakRssMiB},
                        {"limit", r.limit},
                        {"ratio", r.ratio},
                        {"dataErrors", r.errors},
                        {"note", r.note}});
    }
    out << nlohmann::json{{"host", host}, {"date", date}, {"secondsPerScenario", secondsPerScenario}, {"results", rows}}
               .dump(2)
        << '\n';
}

}  // namespace quarn::bench
