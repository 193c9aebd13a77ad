/*
 * Checks a tap that sits in a stream's buffer for its own lifetime, cuts what is written into
 * lines for a handler, and passes the bytes on only when asked. Each test keeps the tap in an
 * inner block, because ending the tap is what flushes a partial line and puts the old buffer back.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quarn/os/outputTap.h"

namespace quarn::os {
namespace {

TEST(OutputTap, SplitsLinesPassesBytesOnAndRestoresTheStream) {
    std::ostringstream target;
    std::vector<std::string> lines;
    std::streambuf* original = target.rdbuf();
    {
        OutputTap tap(
            target, [&](const std::string& line) { lines.push_back(line); }, true);
        // "second" has no newline yet, so it is held until the next write completes it as "second
        // part".
        target << "first line\nsecond";
        target << " part" << std::endl;
        target << "\n" << 3 << '\n' << "unterminated";
        // Compared while the tap still lives, so "unterminated" must not have been delivered yet.
        EXPECT_EQ(lines, (std::vector<std::string>{"first line", "second part", "", "3"}));
    }
    EXPECT_EQ(lines.back(), "unterminated");  // handed over when the tap goes
    EXPECT_EQ(target.rdbuf(), original);
    // Passing on adds nothing: the last piece gets no newline, although the handler received it as
    // a line.
    EXPECT_EQ(target.str(), "first line\nsecond part\n\n3\nunterminated");
}

TEST(OutputTap, WithoutPassThroughNothingReachesTheStream) {
    std::ostringstream target;
    std::vector<std::string> lines;
    {
        OutputTap tap(
            target, [&](const std::string& line) { lines.push_back(line); }, false);
        target << "hidden\n";
    }
    EXPECT_EQ(lines, std::vector<std::string>{"hidden"});
    EXPECT_EQ(target.str(), "");
}

TEST(OutputTap, ManyThreadsWritingCoutLoseAndMixNoLine) {
    constexpr int threads = 8;
    constexpr int linesPerThread = 300;
    std::vector<std::string> lines;  // the handler runs under the tap's lock
    {
        OutputTap tap(
            std::cout, [&](const std::string& line) { lines.push_back(line); }, false);
        std::vector<std::thread> writers;
        writers.reserve(threads);
        for (int t = 0; t < threads; ++t)
            writers.emplace_back([t] {
                // Each line is built as one string and inserted once; inserting its pieces
                // separately would let other threads write between them.
                for (int i = 0; i < linesPerThread; ++i)
                    std::cout << ("writer " + std::to_string(t) + " line " + std::to_string(i) +
                                  "\n")
                              << std::flush;
            });
        for (auto& w : writers) w.join();
    }
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * linesPerThread));
    // The set drops duplicates, so equal sizes mean that none of the 2400 lines arrived twice.
    std::set<std::string> distinct(lines.begin(), lines.end());
    EXPECT_EQ(distinct.size(), lines.size());
    for (int t = 0; t < threads; ++t)
        for (int i : {0, linesPerThread - 1})
            EXPECT_EQ(distinct.count("writer " + std::to_string(t) + " line " + std::to_string(i)),
                      1u);
}

}  // namespace
}  // namespace quarn::os
