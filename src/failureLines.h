// FailureLines: the message lines of a client loop whose operations fail, at most one a second.
//
// A get or put that completes with a bad status says so in a message line with the status's
// message. On a broken link such completions can come thousands of times a second; printing
// each would bury every other line, so after one line the failures of the next second are only
// counted, and the next line says how many there were. Internal to the library: not installed.
//
// Not thread-safe: one loop thread owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quarn::sorvend::detail {

class FailureLines {
public:
    using Clock = std::chrono::steady_clock;

    // `operation` names what failed in the lines ("put", "get").
    explicit FailureLines(std::string operation);

    // One failed operation whose status message is `statusMessage`, at `now`. Gives the text
    // of the message line to print, or an empty string when a line was given less than a
    // second ago (the failure is then counted for the next line).
    std::string failed(const std::string& statusMessage, Clock::time_point now);

    // The line for failures held back, once a second has passed since the last line, so that
    // a burst of failures that stops is still told; otherwise an empty string. The loop asks
    // after every operation, failed or not.
    std::string heldBack(Clock::time_point now);

private:
    std::string lineText() const;

    const std::string operation;
    std::int64_t unreported = 0;  // failures since the last line
    std::string lastMessage;      // the status message of the latest of them
    bool anyLine = false;         // whether a line was given yet
    Clock::time_point lastLine{};
};

}  // namespace quarn::sorvend::detail
