// Clocks (monotonic and wall), duration text, broken-down time conversions and DateTime,
// a compact civil date and time with milliseconds and a UTC offset in half hours.
//
// Seconds are 64-bit everywhere so that nothing wraps in January 2038; the texts keep
// their fixed formats.
#pragma once

#include <compare>
#include <cstdint>
#include <ctime>
#include <string>

namespace NS_CORE {

struct TimeValue {
    std::int64_t seconds = 0;
    std::int32_t nanoseconds = 0;  // 0 to 999999999 in every value produced here

    static TimeValue fromMilliseconds(std::int64_t ms);
    static TimeValue fromNanoseconds(std::int64_t ns);
    std::int64_t toMilliseconds() const;  // truncated toward minus infinity
    std::int64_t toNanoseconds() const;

    friend bool operator==(const TimeValue&, const TimeValue&) = default;
    friend std::strong_ordering operator<=>(const TimeValue&, const TimeValue&) = default;
};

// Both results are normalised (nanoseconds in 0..999999999, the seconds carry the sign).
TimeValue operator+(const TimeValue& a, const TimeValue& b);
TimeValue operator-(const TimeValue& a, const TimeValue& b);

// ---- monotonic clock ------------------------------------------------------------------

// A monotonic clock source answers nanoseconds since an arbitrary origin. The system source
// advances in whole milliseconds (a tick count since start-up).
using MonotonicSource = std::int64_t (*)();

// Installs a source process-wide and answers the previous one; null restores the system
// source. Meant for tests: install before the code under test reads the clock.
MonotonicSource setMonotonicSource(MonotonicSource source);
std::int64_t systemMonotonicNanos();

TimeValue monotonicNow();
std::int64_t monotonicMs();

// A hand-driven monotonic clock for tests: installs itself on construction and restores the
// previous source on destruction. One at a time; time never goes backwards unless set so.
class ManualMonotonicClock {
public:
    explicit ManualMonotonicClock(std::int64_t startMs = 1000000);
    ~ManualMonotonicClock();
    ManualMonotonicClock(const ManualMonotonicClock&) = delete;
    ManualMonotonicClock& operator=(const ManualMonotonicClock&) = delete;

    void setMs(std::int64_t ms);
    void advanceMs(std::int64_t ms);
    void setNanos(std::int64_t ns);
    void advanceNanos(std::int64_t ns);
    std::int64_t nanos() const;

private:
    MonotonicSource d_previous;
};

// ---- wall clock -----------------------------------------------------------------------

// A wall clock source answers the time since 1970-01-01 UTC.
using WallClockSource = TimeValue (*)();
WallClockSource setWallClockSource(WallClockSource source);  // null restores the system clock
TimeValue systemWallClock();
TimeValue wallClockNow();

// Per-thread wall-clock cache: the kernel loop raises the refresh limit and marks the cache
// stale on every pass, so that one pass reads the system clock once.
namespace cachedWallClock {
std::int64_t seconds();  // counts a read; refills when the count passes the limit
std::int64_t refresh();
void markStale();
void setLimit(std::int32_t limit);
}  // namespace cachedWallClock

// ---- texts and conversions -------------------------------------------------------------

// "999ms", "9.99s", "59.9s", "62m, 03s".
std::string durationText(std::uint64_t ms);

// Broken-down time; a failed conversion is reported and answers 1900-01-01 00:00:00.
std::tm toLocalTm(std::int64_t unixSeconds);
std::tm toUtcTm(std::int64_t unixSeconds);

// The local offset from UTC at t, in half hours (truncated toward zero) or in seconds.
std::int32_t localOffset(std::int64_t unixSeconds);
std::int64_t localOffsetSeconds(std::int64_t unixSeconds);

// ---- DateTime -------------------------------------------------------------------------

class DateTime {
public:
    static constexpr int UnknownDto = 25;  // offset not set

    DateTime() = default;

    void setNow();
    void fromUnixSeconds(std::int64_t unixSeconds);
    void fromTimeValue(const TimeValue& value);
    void fromTm(const std::tm& tm, int dto);
    // Stores each field cut to its bit width, without a range test; milliseconds 0.
    void setFields(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                   unsigned second, int dto);
    void setDate(unsigned year, unsigned month, unsigned day);
    void setTime(unsigned hour, unsigned minute, unsigned second);
    void setMilliseconds(unsigned ms);  // cut to 0..999
    void setDto(int i_dto);  // outside -24..24 becomes UnknownDto (reported unless it was 25)

    unsigned year() const { return d_year; }
    unsigned month() const { return field(0, 4); }
    unsigned day() const { return field(4, 5); }
    unsigned hour() const { return field(9, 5); }
    unsigned minute() const { return field(14, 6); }
    unsigned second() const { return field(20, 6); }
    unsigned milliseconds() const { return d_ms; }
    int dto() const;
    bool isDtoSet() const;

    // Unix time of the civil fields at their offset (an unset offset counts as UTC).
    TimeValue toTimeValue() const;
    // a - b; when either offset is unset both are compared as they stand.
    static TimeValue difference(const DateTime& a, const DateTime& b);
    // ISO-8601: "2021-03-04T05:06:07.089+02:00", without the fraction when it is 0, "Z" when
    // the offset is not set.
    std::string toString() const;

private:
    unsigned field(unsigned shift, unsigned bits) const {
        return (d_word >> shift) & ((1u << bits) - 1u);
    }
    void setField(unsigned shift, unsigned bits, unsigned value);
    TimeValue toTimeValueAt(int dto) const;

    std::uint16_t d_year = 0;
    std::uint32_t d_word = static_cast<std::uint32_t>(UnknownDto) << 26;
    std::uint16_t d_ms = 0;
};

}  // namespace NS_CORE
