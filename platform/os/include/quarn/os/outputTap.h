// A tap on an output stream: every complete line written to the stream, from any thread, is
// handed to a callback, and optionally passed on to the stream's previous buffer.
//
// Used where a program or a test reads what the library prints on std::cout. While a tap is
// installed the stream's buffer is the tap's; the destructor puts the previous buffer back.
// Writing to the stream is thread-safe while the tap is installed (one lock per write call);
// pieces that different threads write to one line between two line ends may interleave, as on
// a plain stream.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace quarn::os {

class OutputTap {
public:
    using LineHandler = std::function<void(const std::string& line)>;

    // Installs the tap on `stream`. `onLine` gets each line without its line end, called with
    // the tap's lock held (so lines reach it one at a time, in order); it must not write to
    // `stream`. With `passThrough` the bytes also go on to the previous buffer.
    OutputTap(std::ostream& stream, LineHandler onLine, bool passThrough);
    OutputTap(const OutputTap&) = delete;
    OutputTap& operator=(const OutputTap&) = delete;
    // Hands a last unterminated line to the handler, then restores the previous buffer.
    ~OutputTap();

private:
    class Buffer;
    std::ostream& stream;
    std::streambuf* previous;
    std::unique_ptr<Buffer> buffer;
};

}  // namespace quarn::os
