// The failure lines of the get and put loops: the first failure is told at once, the failures
// of the next second are counted and told together, and a burst that stops is still told.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "failureLines.h"

namespace quarn::sorvend::detail {
namespace {

TEST(FailureLines, AtMostOneLineASecondCountingWhatItHeldBack) {
    struct Step {
        int atMs;
        bool fails;  // a failure with message "m<atMs>"; otherwise a success (heldBack)
        std::string line;
    };
    const std::vector<Step> steps = {
        {0, false, ""},                                  // nothing failed yet
        {10, true, "put failed: m10"},                   // the first failure: told at once
        {20, true, ""},                                  // within the second: counted
        {500, true, ""},                                 //
        {900, false, ""},                                // a success within the second: still held
        {1010, false, "2 puts failed, the last: m500"},  // the second is over: told
        {1500, false, ""},                               // nothing held back
        {1600, true, ""},                                // within a second of the last line
        {2700, true, "2 puts failed, the last: m2700"},  // a failure after it: both told
        {5000, true, "put failed: m5000"},               // alone after a quiet time
    };
    FailureLines lines("put");
    const FailureLines::Clock::time_point start{};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.atMs);
        const auto now = start + std::chrono::milliseconds(step.atMs);
        const std::string got =
            step.fails ? lines.failed("m" + std::to_string(step.atMs), now) : lines.heldBack(now);
        EXPECT_EQ(got, step.line);
    }
}

}  // namespace
}  // namespace quarn::sorvend::detail
