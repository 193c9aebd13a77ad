/*
 * Counts failures and words them into lines: failed records one, then leaves it to heldBack to
 * decide whether a line is due and to restart the count.
 */
#include "failureLines.h"

#include <utility>

namespace quarn::sorvend::detail {

namespace {

constexpr std::chrono::seconds lineInterval{1};

}  // namespace

FailureLines::FailureLines(std::string operation) : operation(std::move(operation)) {}

std::string FailureLines::failed(const std::string& statusMessage, Clock::time_point now) {
    ++unreported;
    lastMessage = statusMessage;
    return heldBack(now);
}

std::string FailureLines::heldBack(Clock::time_point now) {
    // Until anyLine is set, lastLine holds no real time, so the first failure passes at once. With
    // puts failing at 0, 0.2 and 0.9 s, the last two wait for a call at 1.0 s or later.
    if (unreported == 0 || (anyLine && now - lastLine < lineInterval)) return std::string();
    // Built before the reset below, since lineText reads unreported.
    std::string text = lineText();
    anyLine = true;
    lastLine = now;
    unreported = 0;
    return text;
}

// "put failed: timeout" for one failure, "3 puts failed, the last: timeout" for several.
std::string FailureLines::lineText() const {
    if (unreported == 1) return operation + " failed: " + lastMessage;
    return std::to_string(unreported) + " " + operation + "s failed, the last: " + lastMessage;
}

}  // namespace quarn::sorvend::detail
