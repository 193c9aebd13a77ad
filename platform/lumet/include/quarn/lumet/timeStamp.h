// TimeStamp, a point in time (seconds and nanoseconds past the Unix epoch), and PVTimeStamp,
// which reads and writes one in a standard timeStamp structure.
#pragma once

#include <ostream>

#include "quarn/lumet/data.h"
#include "quarn/lumet/types.h"

namespace quarn::lumet {

namespace detail {

// The current time of the system clock (CLOCK_REALTIME), in nanoseconds since the epoch (a time
// before the epoch is not expected). Thread-safe. Where the processor's time-stamp counter is
// the kernel's own clock source (it ticks at a constant rate on every core), the time is
// extrapolated from that counter along a line re-fitted to the system clock every millisecond,
// which costs a third of a system clock read and agrees with it to well under a microsecond;
// successive reads never go back as long as the system clock does not. Elsewhere it is the
// system clock read itself.
int64 currentTime() noexcept;
// The system clock read itself, in the same unit, for comparison.
int64 systemTime() noexcept;

}  // namespace detail

// Value type; nanoseconds are kept in 0..999999999.
class TimeStamp {
public:
    TimeStamp() = default;
    TimeStamp(int64 secondsPastEpoch, int32 nanoseconds, int32 userTag = 0);

    // Sets this time stamp to the current time of the system clock (see detail::currentTime).
    void getCurrent() {
        const int64 now = detail::currentTime();
        secondsPastEpoch = now / 1000000000;
        nanoseconds = static_cast<int32>(now % 1000000000);
    }
    void put(int64 secondsPastEpoch, int32 nanoseconds);
    int64 getSecondsPastEpoch() const { return secondsPastEpoch; }
    int32 getNanoseconds() const { return nanoseconds; }
    int32 getUserTag() const { return userTag; }
    void setUserTag(int32 tag) { userTag = tag; }
    double toSeconds() const;

    // a - b in seconds. Seconds and nanoseconds apart, so large epochs lose no precision in
    // the difference.
    static double diff(const TimeStamp& a, const TimeStamp& b) {
        return static_cast<double>(a.secondsPastEpoch - b.secondsPastEpoch) +
               static_cast<double>(a.nanoseconds - b.nanoseconds) * 1e-9;
    }

    // Adds seconds; a value that is not finite, or a sum beyond the range of the seconds,
    // leaves the time stamp unchanged.
    TimeStamp& operator+=(double seconds);
    // Same seconds, nanoseconds and user tag.
    bool operator==(const TimeStamp& o) const;
    bool operator!=(const TimeStamp& o) const { return !(*this == o); }
    // Earlier in time (the user tag is not compared).
    bool operator<(const TimeStamp& o) const;

private:
    int64 secondsPastEpoch = 0;
    int32 nanoseconds = 0;
    int32 userTag = 0;
};

// UTC in ISO 8601 form with nanoseconds: 2024-05-01T12:00:00.000000005Z.
std::ostream& operator<<(std::ostream& out, const TimeStamp& timeStamp);

// Attaches to a timeStamp structure (secondsPastEpoch long, nanoseconds int, userTag int) and
// reads or writes it. Holds the fields it attached to. Not thread-safe.
class PVTimeStamp {
public:
    // True when `pvField` is such a structure; otherwise the accessor is left detached.
    bool attach(const PVFieldPtr& pvField);
    void detach();
    bool isAttached() const { return static_cast<bool>(pvSeconds); }
    // Reads the attached structure; throws std::logic_error when detached.
    void get(TimeStamp& timeStamp) const;
    // Writes the three fields and posts the timeStamp structure once; false when detached.
    bool set(const TimeStamp& timeStamp);

private:
    PVStructurePtr pvStructure;
    std::shared_ptr<PVLong> pvSeconds;
    std::shared_ptr<PVInt> pvNanoseconds;
    std::shared_ptr<PVInt> pvUserTag;
};

}  // namespace quarn::lumet
