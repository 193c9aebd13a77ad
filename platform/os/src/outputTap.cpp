#include "quarn/os/outputTap.h"

#include <cstring>
#include <mutex>
#include <streambuf>

namespace quarn::os {

// Has no put area of its own, so every character written to the stream arrives in overflow or
// xsputn, where the lock is taken: writers on many threads never touch shared state unlocked.
class OutputTap::Buffer : public std::streambuf {
public:
    Buffer(LineHandler onLine, std::streambuf* previous, bool passThrough)
        : onLine(std::move(onLine)), previous(previous), passThrough(passThrough) {}

    // Hands an unterminated last line to the handler.
    void finish() {
        std::lock_guard<std::mutex> guard(mutex);
        if (!pending.empty()) {
            std::string line;
            line.swap(pending);
            onLine(line);
        }
    }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        std::lock_guard<std::mutex> guard(mutex);
        take(&ch, 1);
        return c;
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (n <= 0) return 0;
        std::lock_guard<std::mutex> guard(mutex);
        take(s, n);
        return n;
    }

    int sync() override {
        std::lock_guard<std::mutex> guard(mutex);
        if (passThrough && previous) return previous->pubsync();
        return 0;
    }

private:
    // Called with the lock held.
    void take(const char* s, std::streamsize n) {
        if (passThrough && previous) previous->sputn(s, n);
        const char* end = s + n;
        while (s < end) {
            const char* newline =
                static_cast<const char*>(std::memchr(s, '\n', static_cast<std::size_t>(end - s)));
            if (!newline) {
                pending.append(s, end);
                return;
            }
            pending.append(s, newline);
            std::string line;
            line.swap(pending);
            onLine(line);
            s = newline + 1;
        }
    }

    const LineHandler onLine;
    std::streambuf* const previous;
    const bool passThrough;
    std::mutex mutex;
    std::string pending;  // guarded by mutex: the line being written, not yet ended
};

OutputTap::OutputTap(std::ostream& stream, LineHandler onLine, bool passThrough)
    : stream(stream),
      previous(stream.rdbuf()),
      buffer(std::make_unique<Buffer>(std::move(onLine), previous, passThrough)) {
    stream.flush();  // what was written before the tap goes out first
    stream.rdbuf(buffer.get());
}

OutputTap::~OutputTap() {
    buffer->finish();
    stream.rdbuf(previous);
}

}  // namespace quarn::os
