// sorvend-bench: measures the components on the platform side by side with the limits of the
// same machine in the same run, and reports each as a ratio to the limit it is bound by.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "limits.h"
#include "report.h"
#include "scenarios.h"

using namespace quarn::bench;

namespace {

struct Options {
    std::vector<std::size_t> sizes{10, 1000, 100000, 1000000, 10000000};
    double seconds = 3.0;
    bool quick = false;
    bool noTcp = false;
    std::string json;
    std::vector<std::string> only;
};

bool wanted(const Options& options, const std::string& scenario) {
    if (options.only.empty()) return true;
    for (const auto& word : options.only)
        if (scenario.find(word) != std::string::npos) return true;
    return false;
}

void compare(Result& result, const Result* limit, const std::string& name) {
    result.limit = name;
    result.ratio = limit && limit->elementsPerSecond() > 0 ? result.elementsPerSecond() / limit->elementsPerSecond() : 0;
}

// Adds "R of LIMIT" to the result's note, for a second reference beside its own limit.
void noteRatio(Result& result, const Result* other) {
    if (!other || other->elementsPerSecond() <= 0 || !result.note.empty()) return;
    char text[96];
    std::snprintf(text, sizeof text, "%.2f of %s", result.elementsPerSecond() / other->elementsPerSecond(),
                  other->scenario.c_str());
    result.note = text;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app{"Measures array throughput of the platform next to this machine's own limits."};
    app.add_option("--sizes", options.sizes, "Array sizes in elements")->delimiter(',')->capture_default_str();
    app.add_option("--seconds", options.seconds, "Seconds per scenario (rate reports come once a second)")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_flag("--quick", options.quick, "Short run: sizes 10,1000,100000 and 1.5 s per scenario");
    app.add_flag("--no-tcp", options.noTcp, "Leave out the network scenarios");
    app.add_option("--only", options.only, "Run only scenarios whose name contains one of these words")
        ->delimiter(',');
    app.add_option("--json", options.json, "Also write the results as JSON to this file");
    CLI11_PARSE(app, argc, argv);
    if (options.quick) {
        if (app.count("--sizes") == 0) options.sizes = {10, 1000, 100000};
        if (app.count("--seconds") == 0) options.seconds = 1.5;
    }
    const ScenarioOptions scenario{options.seconds};
    const double limitSeconds = std::min(options.seconds, 1.0);

    std::vector<Result> results;
    auto keep = [&](Result result) {
        writeTable(std::cerr, {result});
        results.push_back(result);
        return results.back();
    };
    std::cerr << "sorvend-bench: " << options.sizes.size() << " sizes, " << options.seconds
              << " s per scenario; progress below, the table at the end\n";

    for (std::size_t size : options.sizes) {
        std::map<std::string, Result> limits;
        // Limits are cheap and every ratio needs its reference: they always run.
        auto limit = [&](const std::string& name, Result (*measure)(std::size_t, double)) {
            limits[name] = keep(measure(size, limitSeconds));
        };
        limit("fill", measureFill);
        limit("fill x2", measureFillTwoBuffers);
        limit("memcpy", measureCopy);
        if (!options.noTcp) {
            limit("raw tcp", measureRawTcp);
            limit("raw tcp put", measureRawTcpPut);
            if (haveZmq()) {
                limit("zmq push/pull", measureZmqPushPull);
                limit("zmq req/rep", measureZmqReqRep);
            }
        }
        auto find = [&](const std::string& name) -> const Result* {
            auto it = limits.find(name);
            return it == limits.end() ? nullptr : &it->second;
        };

        if (wanted(options, "writer")) {
            Result r = measureWriter(size, scenario);
            compare(r, find("fill"), "fill");
            noteRatio(r, find("fill x2"));
            keep(r);
        }
        if (wanted(options, "local monitor x1")) keep(measureLocalMonitors(size, 1, scenario));
        if (wanted(options, "local monitor x4")) keep(measureLocalMonitors(size, 4, scenario));
        if (wanted(options, "local get")) {
            Result r = measureGet("local", size, scenario);
            compare(r, find("fill"), "fill");
            keep(r);
        }
        if (wanted(options, "local put")) {
            Result r = measurePut("local", size, scenario);
            compare(r, find("fill"), "fill");
            noteRatio(r, find("fill x2"));
            keep(r);
        }
        if (options.noTcp) continue;
        if (wanted(options, "tcp monitor")) {
            Result r = measureTcpMonitor(size, scenario);
            compare(r, find("raw tcp"), "raw tcp");
            noteRatio(r, find("zmq push/pull"));
            keep(r);
        }
        if (wanted(options, "tcp get")) {
            Result r = measureGet("tcp", size, scenario);
            if (find("zmq req/rep"))
                compare(r, find("zmq req/rep"), "zmq req/rep");
            else
                compare(r, find("raw tcp"), "raw tcp");
            keep(r);
        }
        if (wanted(options, "tcp put")) {
            Result r = measurePut("tcp", size, scenario);
            // A put fills, sends and waits in turn: its limit is one fill plus one transfer.
            Result serial;
            const Result* fill = find("fill");
            const Result* tcp = find("raw tcp");
            if (fill && tcp && fill->elementsPerSecond() > 0 && tcp->elementsPerSecond() > 0) {
                serial.seconds = 1;
                serial.elements = 1.0 / (1.0 / fill->elementsPerSecond() + 1.0 / tcp->elementsPerSecond());
            }
            compare(r, &serial, "fill + raw tcp, serial");
            // The same loop on plain sockets: what fresh buffers and the transfer cost together.
            noteRatio(r, find("raw tcp put"));
            keep(r);
        }
    }

    std::cout << "\n";
    writeTable(std::cout, results);
    if (!options.json.empty()) {
        std::ofstream out(options.json);
        if (!out) {
            std::cerr << "sorvend-bench: cannot write " << options.json << "\n";
            return 1;
        }
        writeJson(out, results, options.seconds);
    }
    return 0;
}
