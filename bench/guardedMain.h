// The main of a benchmark program: an exception that nothing else caught is reported in one
// line on standard error and ends the program with a failure status, instead of aborting it.
#pragma once

#include <exception>
#include <iostream>

namespace quarn::bench {

// Returns what `program()` returns; when it throws, prints "NAME: what" and returns `failed`.
template <typename Program>
int guardedMain(const char* name, int failed, Program&& program) {
    try {
        return program();
    } catch (const std::exception& error) {
        std::cerr << name << ": " << error.what() << '\n';
    } catch (...) {
        std::cerr << name << ": an unknown exception\n";
    }
    return failed;
}

}  // namespace quarn::bench
