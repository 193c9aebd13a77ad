#include "quarn/lumet/timeStamp.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace quarn::lumet {

namespace detail {

int64 systemTime() noexcept {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64>(now.tv_sec) * 1000000000 + static_cast<int64>(now.tv_nsec);
}

namespace {

#if defined(__x86_64__)
// The counter itself, without the fence the kernel's clock read puts before it: a read that the
// processor moves by a few instructions moves the time by nanoseconds, which no caller sees.
std::uint64_t readCounter() noexcept { return __rdtsc(); }

// True when the kernel itself keeps time with the time-stamp counter: it has then checked that
// the counter runs at a constant rate and in step on every core. Asked once.
bool counterIsTheClock() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(0x80000007u, &eax, &ebx, &ecx, &edx) || !(edx & (1u << 8))) return false;
    std::FILE* file =
        std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "r");
    if (!file) return false;
    char name[16] = {};
    const bool tsc = std::fgets(name, sizeof name, file) && std::strncmp(name, "tsc\n", 4) == 0;
    std::fclose(file);
    return tsc;
}
#else
std::uint64_t readCounter() noexcept { return 0; }
bool counterIsTheClock() { return false; }
#endif

// The line the counter is read along: time = nanos + (counter - counter0) * scale / 2^32, valid
// for `span` counts from counter0 (one millisecond). Published as a sequence lock: the writer
// makes `sequence` odd, stores, and makes it even again; a reader that sees it odd or changed
// reads the system clock instead. Every member is atomic, so readers never race; the members
// are stored with release and loaded with acquire (no fences, which the thread sanitizer does
// not follow), so a reader that loads a value of a refit sees that refit's odd sequence after.
struct Line {
    std::atomic<std::uint32_t> sequence{0};
    std::atomic<std::uint64_t> counter0{0};
    std::atomic<int64> nanos{0};
    std::atomic<std::uint64_t> scale{0};  // 0 until the counter's rate is known
    std::atomic<std::uint64_t> span{0};
};

// The counter's rate against the system clock, measured over about a second; only the thread
// that holds the line's sequence odd touches it.
struct Rate {
    std::uint64_t baseCounter = 0;
    int64 baseNanos = 0;
    bool haveBase = false;
    std::uint64_t scale = 0;  // nanoseconds per count, times 2^32
};

constexpr int64 refitNanos = 1000000;       // a line is used for one millisecond
constexpr int64 firstRateNanos = 10000000;  // the first rate after 10 ms ...
constexpr int64 rateNanos = 1000000000;     // ... and then over every second
constexpr int64 maxPairingNanos = 20000;    // a system read slower than this is not paired
constexpr int64 maxSlewNanos = 100000;      // a line further ahead than this is abandoned
constexpr double fixedOne = 4294967296.0;   // 2^32

Line line;
Rate rate;

std::uint64_t toScale(int64 nanos, std::uint64_t counts) {
    return static_cast<std::uint64_t>(static_cast<double>(nanos) / static_cast<double>(counts) *
                                      fixedOne);
}

// Nanoseconds in `counts` counts. Only for counts below a few spans: a span times its scale is
// about 2^32 milliseconds' worth (4e15), so the product stays far from overflowing.
int64 alongScale(std::uint64_t counts, std::uint64_t scale) {
    return static_cast<int64>((counts * scale) >> 32);
}

// Reads the system clock and refits the line to it. False, changing nothing, when another
// thread is refitting it just now (the caller reads that thread's line instead). Otherwise
// `result` is the time: the refitted line's value, or where no line could be fitted the system
// clock's, in either case never behind the old line at the same count.
bool refit(int64& result) noexcept {
    const std::uint64_t before = readCounter();
    const int64 system = systemTime();
    const std::uint64_t after = readCounter();
    std::uint32_t sequence = line.sequence.load(std::memory_order_relaxed);
    if ((sequence & 1) != 0 ||
        !line.sequence.compare_exchange_strong(sequence, sequence + 1, std::memory_order_acquire,
                                               std::memory_order_relaxed))
        return false;
    const std::uint64_t counter = before + (after - before) / 2;
    const std::uint64_t oldCounter0 = line.counter0.load(std::memory_order_relaxed);
    const int64 oldNanos = line.nanos.load(std::memory_order_relaxed);
    const std::uint64_t oldScale = line.scale.load(std::memory_order_relaxed);
    const std::uint64_t oldSpan = line.span.load(std::memory_order_relaxed);
    // The old line's time now, where it is near enough to go by (it may have run a little ahead
    // of the system clock, and times handed out from it must not be followed by earlier ones).
    const bool oldUsable = oldScale != 0 && counter - oldCounter0 < 4 * oldSpan;
    const int64 extrapolated =
        oldUsable ? oldNanos + alongScale(counter - oldCounter0, oldScale) : system;

    result = oldUsable && extrapolated > system && extrapolated - system < maxSlewNanos
                 ? extrapolated
                 : system;
    // A system read that took long (the thread was preempted) says little about when it
    // happened: it is returned but not used to fit anything.
    const bool paired =
        after >= before &&
        (rate.scale == 0 ? after - before < 100000
                         : static_cast<double>(after - before) * static_cast<double>(rate.scale) <
                               static_cast<double>(maxPairingNanos) * fixedOne);
    if (paired) {
        if (!rate.haveBase) {
            rate.baseCounter = counter;
            rate.baseNanos = system;
            rate.haveBase = true;
        } else if (counter > rate.baseCounter &&
                   system - rate.baseNanos >= (rate.scale == 0 ? firstRateNanos : rateNanos)) {
            rate.scale = toScale(system - rate.baseNanos, counter - rate.baseCounter);
            rate.baseCounter = counter;
            rate.baseNanos = system;
        }
    }
    if (paired && rate.scale != 0) {
        const std::uint64_t span = static_cast<std::uint64_t>(
            static_cast<double>(refitNanos) * fixedOne / static_cast<double>(rate.scale));
        std::uint64_t scale = rate.scale;
        int64 start = system;
        // Where the old line has run ahead of the system clock, the new one starts where the
        // old one is and runs slower for one span to meet the system clock's line again, so
        // that the time never steps back. A line far off (a jump of the counter or of the
        // system clock) is abandoned for the system clock.
        if (result != system) {
            start = result;
            scale -= std::min<std::uint64_t>(scale / 2, toScale(result - system, span));
        }
        line.counter0.store(counter, std::memory_order_release);
        line.nanos.store(start, std::memory_order_release);
        line.scale.store(scale, std::memory_order_release);
        line.span.store(span, std::memory_order_release);
        result = start;
    }
    line.sequence.store(sequence + 2, std::memory_order_release);
    return true;
}

void cpuRelax() noexcept {
#if defined(__x86_64__)
    _mm_pause();
#endif
}

}  // namespace

int64 currentTime() noexcept {
    static const bool useCounter = counterIsTheClock();
    if (!useCounter) return systemTime();
    // A refit holds the line for a few dozen instructions (its system clock read comes before);
    // a reader that meets one waits for it. Should the refitting thread be preempted there,
    // the reader gives up after a while and reads the system clock itself.
    for (int attempt = 0; attempt < 10000; ++attempt) {
        const std::uint32_t sequence = line.sequence.load(std::memory_order_acquire);
        const std::uint64_t counter0 = line.counter0.load(std::memory_order_acquire);
        const int64 nanos = line.nanos.load(std::memory_order_acquire);
        const std::uint64_t scale = line.scale.load(std::memory_order_acquire);
        const std::uint64_t span = line.span.load(std::memory_order_acquire);
        if ((sequence & 1) != 0 || line.sequence.load(std::memory_order_relaxed) != sequence) {
            cpuRelax();
            continue;
        }
        const std::uint64_t counts = readCounter() - counter0;
        // Also a counter behind the line's start wraps to a large count and refits.
        if (scale == 0 || counts >= span) {
            int64 result = 0;
            if (refit(result)) return result;
            continue;
        }
        return nanos + alongScale(counts, scale);
    }
    return systemTime();
}

}  // namespace detail

namespace {
constexpr int64 nanosPerSecond = 1000000000;

// Brings nanoseconds into 0..999999999, carrying whole seconds.
void normalise(int64& seconds, int64& nanos) {
    seconds += nanos / nanosPerSecond;
    nanos %= nanosPerSecond;
    if (nanos < 0) {
        nanos += nanosPerSecond;
        --seconds;
    }
}
}  // namespace

TimeStamp::TimeStamp(int64 secondsPastEpoch, int32 nanoseconds, int32 userTag) : userTag(userTag) {
    put(secondsPastEpoch, nanoseconds);
}

void TimeStamp::put(int64 seconds, int32 nanos) {
    int64 n = nanos;
    normalise(seconds, n);
    secondsPastEpoch = seconds;
    nanoseconds = static_cast<int32>(n);
}

double TimeStamp::toSeconds() const {
    return static_cast<double>(secondsPastEpoch) + static_cast<double>(nanoseconds) * 1e-9;
}

TimeStamp& TimeStamp::operator+=(double seconds) {
    // Not a number, infinite, or beyond the range of the seconds: no time to add (converting
    // such a value to an integer would be undefined).
    if (!(std::fabs(seconds) < 9.2e18)) return *this;
    double whole = 0;
    const double fraction = std::modf(seconds, &whole);
    int64 s = 0;
    if (__builtin_add_overflow(secondsPastEpoch, static_cast<int64>(whole), &s)) return *this;
    int64 n = nanoseconds + static_cast<int64>(std::llround(fraction * 1e9));
    normalise(s, n);
    secondsPastEpoch = s;
    nanoseconds = static_cast<int32>(n);
    return *this;
}

bool TimeStamp::operator==(const TimeStamp& o) const {
    return secondsPastEpoch == o.secondsPastEpoch && nanoseconds == o.nanoseconds &&
           userTag == o.userTag;
}

bool TimeStamp::operator<(const TimeStamp& o) const {
    return secondsPastEpoch < o.secondsPastEpoch ||
           (secondsPastEpoch == o.secondsPastEpoch && nanoseconds < o.nanoseconds);
}

std::ostream& operator<<(std::ostream& out, const TimeStamp& ts) {
    const time_t seconds = static_cast<time_t>(ts.getSecondsPastEpoch());
    struct tm parts {};
    char text[64];
    if (::gmtime_r(&seconds, &parts) &&
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts) > 0) {
        char nanos[16];
        std::snprintf(nanos, sizeof nanos, ".%09d", static_cast<int>(ts.getNanoseconds()));
        out << text << nanos << 'Z';
    } else {
        out << ts.getSecondsPastEpoch() << " s " << ts.getNanoseconds() << " ns";
    }
    return out;
}

bool PVTimeStamp::attach(const PVFieldPtr& pvField) {
    detach();
    auto s = std::dynamic_pointer_cast<PVStructure>(pvField);
    if (!s) return false;
    auto seconds = s->getSubField<PVLong>("secondsPastEpoch");
    auto nanos = s->getSubField<PVInt>("nanoseconds");
    auto tag = s->getSubField<PVInt>("userTag");
    if (!seconds || !nanos || !tag) return false;
    pvStructure = std::move(s);
    pvSeconds = std::move(seconds);
    pvNanoseconds = std::move(nanos);
    pvUserTag = std::move(tag);
    return true;
}

void PVTimeStamp::detach() {
    pvStructure.reset();
    pvSeconds.reset();
    pvNanoseconds.reset();
    pvUserTag.reset();
}

void PVTimeStamp::get(TimeStamp& timeStamp) const {
    if (!pvSeconds) throw std::logic_error("PVTimeStamp::get: not attached");
    timeStamp.put(pvSeconds->get(), pvNanoseconds->get());
    timeStamp.setUserTag(pvUserTag->get());
}

bool PVTimeStamp::set(const TimeStamp& timeStamp) {
    if (!pvSeconds) return false;
    pvSeconds->putUnposted(timeStamp.getSecondsPastEpoch());
    pvNanoseconds->putUnposted(timeStamp.getNanoseconds());
    pvUserTag->putUnposted(timeStamp.getUserTag());
    pvStructure->postPut();
    return true;
}

}  // namespace quarn::lumet
