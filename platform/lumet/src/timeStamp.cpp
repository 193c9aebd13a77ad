#include "quarn/lumet/timeStamp.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace quarn::lumet {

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
