// Checks the failure lines a get or put client printed after a burst of failures with one
// status message: at most one a second over `elapsedSeconds`, more than one (the burst spans
// more than a second), the first "<operation> failed: <message>", each later one
// "N <operation>s failed, the last: <message>". Returns how many failures they tell.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace quarn::test {

inline std::size_t checkFailureLines(const std::vector<std::string>& lines,
                                     const std::string& prefix, const std::string& operation,
                                     const std::string& message, double elapsedSeconds) {
    EXPECT_GE(lines.size(), 2u);
    EXPECT_LE(lines.size(), static_cast<std::size_t>(elapsedSeconds) + 1);
    if (lines.empty()) return 0;
    EXPECT_EQ(lines.front(), prefix + operation + " failed: " + message);
    std::size_t told = 1;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::istringstream in(lines[i].substr(prefix.size()));
        std::size_t n = 0;
        std::string rest;
        in >> n;
        std::getline(in, rest);
        EXPECT_EQ(rest, " " + operation + "s failed, the last: " + message) << lines[i];
        told += n;
    }
    return told;
}

}  // namespace quarn::test
