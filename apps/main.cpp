// sorvend-perf: runs the throughput-test components (a record, monitor, get and put clients)
// in one process or across processes and prints what they measured.
#include <iostream>

#include "cli.h"
#include "runner.h"

int main(int argc, char** argv) {
    // Before anything starts a thread, so that every thread inherits the blocked signals.
    quarn::perf::blockTerminationSignals();
    const quarn::perf::ParseResult parsed =
        quarn::perf::parseCommandLine(argc, argv, std::cout, std::cerr);
    if (!parsed.options) return parsed.exitCode;
    return quarn::perf::runCommand(*parsed.options);
}
