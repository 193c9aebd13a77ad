// Running one sorvend-perf command: set up the records, server and clients it asks for, keep
// them running until --seconds pass or SIGINT/SIGTERM arrives, tear them down in order
// (monitors stopped, clients destroyed, records destroyed, server stopped), then print the
// summary and write the JSON report.
//
// Signals are never handled in a handler: blockTerminationSignals() blocks SIGINT and SIGTERM
// before any thread exists, so every later thread inherits the mask, and the main thread takes
// them with sigtimedwait() while it waits for the end of the run.
#pragma once

#include <nlohmann/json.hpp>

#include "cli.h"

namespace quarn::perf {

// Exit statuses of the program.
constexpr int exitClean = 0;
constexpr int exitCreateFailed = 1;
constexpr int exitBadArguments = 2;
constexpr int exitDataErrors = 3;

// Call first in main, before any thread is started: blocks SIGINT and SIGTERM for the process
// (all threads started later inherit it) and ignores SIGPIPE.
void blockTerminationSignals();

// Cores, memory and kernel of this machine.
nlohmann::json hostInfo();

// Runs the command on the calling (main) thread; returns the exit status.
int runCommand(const Options& options);

}  // namespace quarn::perf
