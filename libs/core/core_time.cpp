/*
 * Time values stored as whole seconds plus nanoseconds, kept in [0, 1e9) by floor division, along
 * with monotonic and wall clocks that read the system unless a source function has been installed.
 * ManualMonotonicClock installs a process-wide source backed by an atomic counter and puts the
 * previous source back when it is destroyed; only one may exist at a time. A per-thread cache
 * reuses the wall clock's seconds for a set number of calls. Unix seconds are converted to
 * broken-down UTC or local time, and DateTime packs month, day, time and a UTC offset counted in
 * half hours into one 32-bit word, with the year and milliseconds kept separately.
 */
#include "core_time.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <absl/time/civil_time.h>
#include <absl/time/time.h>

#include "core_assert.h"
#include "core_varargs.h"

namespace NS_CORE {

static_assert(sizeof(std::time_t) >= 8, "64-bit time_t is needed past January 2038");

namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;
constexpr std::int64_t kNanosPerMs = 1000000;

// Rounds toward negative infinity: floorDiv(-1500, 1000) is -2, where '/' alone gives -1.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Moves whole seconds out of nanos so the remainder is non-negative, e.g. (5, -300000000) becomes
// 4 s and 700000000 ns.
TimeValue normalised(std::int64_t seconds, std::int64_t nanos) {
    seconds += floorDiv(nanos, kNanosPerSecond);
    nanos -= floorDiv(nanos, kNanosPerSecond) * kNanosPerSecond;
    return TimeValue{seconds, static_cast<std::int32_t>(nanos)};
}

}  // namespace

// -1500 ms gives -2 s and 500 ms, stored as 500000000 ns, so the nanoseconds never go negative.
TimeValue TimeValue::fromMilliseconds(std::int64_t ms) {
    return TimeValue{floorDiv(ms, 1000),
                     static_cast<std::int32_t>((ms - floorDiv(ms, 1000) * 1000) * kNanosPerMs)};
}

TimeValue TimeValue::fromNanoseconds(std::int64_t ns) { return normalised(0, ns); }

// Nanoseconds are never negative here, so {-2, 500000000} gives -2000 + 500 = -1500.
std::int64_t TimeValue::toMilliseconds() const {
    return seconds * 1000 + floorDiv(nanoseconds, kNanosPerMs);
}

std::int64_t TimeValue::toNanoseconds() const { return seconds * kNanosPerSecond + nanoseconds; }

TimeValue operator+(const TimeValue& a, const TimeValue& b) {
    // Both parts are below 1e9, so their sum fits in 64 bits before the carry into seconds.
    return normalised(a.seconds + b.seconds, std::int64_t{a.nanoseconds} + b.nanoseconds);
}

TimeValue operator-(const TimeValue& a, const TimeValue& b) {
    return normalised(a.seconds - b.seconds, std::int64_t{a.nanoseconds} - b.nanoseconds);
}

// ---- monotonic clock ------------------------------------------------------------------

namespace {
// A null source means the system clock; the atomic exchange lets a source change while other
// threads read the clock.
std::atomic<MonotonicSource> s_monotonic_source{nullptr};
std::atomic<std::int64_t> s_manual_nanos{0};
std::atomic<bool> s_manual_active{false};

// The source that ManualMonotonicClock installs; it reads the shared counter that its set and
// advance methods change.
std::int64_t manualNanos() { return s_manual_nanos.load(std::memory_order_relaxed); }
}  // namespace

std::int64_t systemMonotonicNanos() {
    // Whole milliseconds since boot, suspended time included, like a tick count.
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    // Precision is cut to whole milliseconds, e.g. tv_nsec 999999999 adds only 999, so the result
    // is always a multiple of 1000000 ns.
    const std::int64_t ticks = std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / kNanosPerMs;
    return ticks * kNanosPerMs;
}

MonotonicSource setMonotonicSource(MonotonicSource source) {
    // Returns the source it replaced so the caller can put it back, as the ManualMonotonicClock
    // destructor does.
    return s_monotonic_source.exchange(source);
}

TimeValue monotonicNow() {
    const MonotonicSource source = s_monotonic_source.load();
    return TimeValue::fromNanoseconds(source ? source() : systemMonotonicNanos());
}

std::int64_t monotonicMs() { return monotonicNow().toMilliseconds(); }

ManualMonotonicClock::ManualMonotonicClock(std::int64_t startMs) : d_previous(nullptr) {
    // The flag is set only by the first clock; a second clock while one exists fails the check.
    if (s_manual_active.exchange(true)) CHECKF("a manual monotonic clock is already installed");
    // The start value is stored before the source is installed, so the first read already sees
    // startMs.
    s_manual_nanos.store(startMs * kNanosPerMs);
    d_previous = setMonotonicSource(&manualNanos);
}

ManualMonotonicClock::~ManualMonotonicClock() {
    setMonotonicSource(d_previous);
    s_manual_active.store(false);
}

void ManualMonotonicClock::setMs(std::int64_t ms) { s_manual_nanos.store(ms * kNanosPerMs); }
void ManualMonotonicClock::advanceMs(std::int64_t ms) {
    // fetch_add keeps concurrent advances from overwriting each other.
    s_manual_nanos.fetch_add(ms * kNanosPerMs);
}
void ManualMonotonicClock::setNanos(std::int64_t ns) { s_manual_nanos.store(ns); }
void ManualMonotonicClock::advanceNanos(std::int64_t ns) { s_manual_nanos.fetch_add(ns); }
std::int64_t ManualMonotonicClock::nanos() const { return s_manual_nanos.load(); }

// ---- wall clock -----------------------------------------------------------------------

namespace {
std::atomic<WallClockSource> s_wall_source{nullptr};
}

TimeValue systemWallClock() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The system time has 100 ns units.
    return TimeValue{static_cast<std::int64_t>(ts.tv_sec),
                     static_cast<std::int32_t>(ts.tv_nsec - ts.tv_nsec % 100)};
}

WallClockSource setWallClockSource(WallClockSource source) {
    return s_wall_source.exchange(source);
}

TimeValue wallClockNow() {
    const WallClockSource source = s_wall_source.load();
    return source ? source() : systemWallClock();
}

namespace cachedWallClock {
namespace {
// counter starts above limit, so the first seconds() call on a thread always reads the clock.
struct Cache {
    std::int64_t counter = 1000;
    std::int64_t limit = 1;
    TimeValue value;
};
// Each thread has its own cache, so no locking is needed.
thread_local Cache t_cache;
}  // namespace

std::int64_t seconds() {
    Cache& c = t_cache;
    // The clock is read once every limit calls: with limit 3, the first call reads, the next two
    // reuse its value and the fourth reads again; the default limit of 1 reads on every call.
    if (++c.counter > c.limit) {
        c.value = wallClockNow();
        c.counter = 1;
    }
    return c.value.seconds;
}

std::int64_t refresh() {
    Cache& c = t_cache;
    c.value = wallClockNow();
    c.counter = 1;
    return c.value.seconds;
}

// Puts the counter past the limit, so the next seconds() call reads the clock.
void markStale() { t_cache.counter = t_cache.limit + 1; }

void setLimit(std::int32_t limit) {
    t_cache.limit = limit;
    // The widening keeps limit + 1 from overflowing when limit is the largest int32.
    t_cache.counter = std::int64_t{limit} + 1;
}
}  // namespace cachedWallClock

// ---- texts and conversions -------------------------------------------------------------

std::string durationText(std::uint64_t ms) {
    // 999 gives "999ms", 1234 gives "1.23s" with the fraction cut rather than rounded, 12345 gives
    // "12.3s", and 61000 gives "1m, 01s".
    if (ms < 1000) return format("%ums", ms);
    if (ms < 10000) return format("%u.%02us", ms / 1000, (ms % 1000) / 10);
    if (ms < 60000) return format("%u.%us", ms / 1000, (ms % 1000) / 100);
    return format("%um, %02ds", ms / 60000, static_cast<int>((ms / 1000) % 60));
}

namespace {

std::tm substituteTm() {
    std::tm tm{};
    tm.tm_mday = 1;  // 1900-01-01 00:00:00, no daylight saving
    return tm;
}

// After a failed check the caller receives the substitute date in out and false, never an unset
// structure.
bool utcBreakDown(std::int64_t t, std::tm& out) {
    const std::time_t tt = static_cast<std::time_t>(t);
    if (gmtime_r(&tt, &out) == nullptr) {
        CHECKF(std::to_string(t));
        out = substituteTm();
        return false;
    }
    return true;
}

bool localBreakDown(std::int64_t t, std::tm& out) {
    const std::time_t tt = static_cast<std::time_t>(t);
    if (localtime_r(&tt, &out) == nullptr) {
        CHECKF(std::to_string(t));
        out = substituteTm();
        return false;
    }
    return true;
}

}  // namespace

std::tm toUtcTm(std::int64_t unixSeconds) {
    std::tm tm{};
    if (!utcBreakDown(unixSeconds, tm)) CHECKF(std::to_string(unixSeconds));
    return tm;
}

std::tm toLocalTm(std::int64_t unixSeconds) {
    std::tm tm{};
    if (!localBreakDown(unixSeconds, tm)) CHECKF(std::to_string(unixSeconds));
    return tm;
}

std::int64_t localOffsetSeconds(std::int64_t unixSeconds) {
    std::tm utc{};
    if (!utcBreakDown(unixSeconds, utc)) {
        CHECKF(std::to_string(unixSeconds));
        return 0;  // no meaningful offset for a time the platform cannot break down
    }
    // Read the UTC fields as local time; the platform decides daylight saving.
    utc.tm_isdst = -1;
    errno = 0;
    const std::time_t local = mktime(&utc);
    // -1 is also a valid time, one second before the epoch, so only a set errno counts as a
    // failure.
    if (local == static_cast<std::time_t>(-1) && errno != 0) return 0;
    return unixSeconds - static_cast<std::int64_t>(local);
}

std::int32_t localOffset(std::int64_t unixSeconds) {
    // Converts to half hours, truncating toward zero: +7200 gives 4 and a +5:45 offset (20700 s)
    // gives 11.
    return static_cast<std::int32_t>(localOffsetSeconds(unixSeconds) / 1800);
}

// ---- DateTime -------------------------------------------------------------------------

namespace {
// The offset uses bits 26..31 of the word; month takes bits 0-3, day 4-8, hour 9-13, minute 14-19
// and second 20-25.
constexpr unsigned kDtoShift = 26;
constexpr unsigned kDtoBits = 6;
}  // namespace

void DateTime::setField(unsigned shift, unsigned bits, unsigned value) {
    const std::uint32_t mask = ((1u << bits) - 1u) << shift;
    // Bits of value past the field width are masked off, e.g. setField(0, 4, 17) stores 1.
    d_word = (d_word & ~mask) | ((static_cast<std::uint32_t>(value) << shift) & mask);
}

int DateTime::dto() const {
    const int raw = static_cast<int>(field(kDtoShift, kDtoBits));
    // Sign-extends the 6 bits: a raw 63 reads as -1, giving a range of -32..31.
    return raw >= 32 ? raw - 64 : raw;  // 6-bit two's complement
}

// Only -24..24 half hours, i.e. up to ±12 hours, counts as set; any other stored value means the
// offset is unknown.
bool DateTime::isDtoSet() const { return dto() >= -24 && dto() <= 24; }

void DateTime::setDto(int i_dto) {
    if (i_dto < -24 || i_dto > 24) {
        // A value outside that range that is not UnknownDto fails the check, and either way
        // UnknownDto is stored.
        GCHECK(i_dto == UnknownDto);
        i_dto = UnknownDto;
    }
    setField(kDtoShift, kDtoBits, static_cast<unsigned>(i_dto));
}

void DateTime::setDate(unsigned year, unsigned month, unsigned day) {
    d_year = static_cast<std::uint16_t>(year);
    setField(0, 4, month);
    setField(4, 5, day);
}

void DateTime::setTime(unsigned hour, unsigned minute, unsigned second) {
    setField(9, 5, hour);
    setField(14, 6, minute);
    setField(20, 6, second);
}

// Keeps only the part below a second: 1500 gives 500.
void DateTime::setMilliseconds(unsigned ms) { d_ms = static_cast<std::uint16_t>(ms % 1000); }

void DateTime::setFields(unsigned year, unsigned month, unsigned day, unsigned hour,
                         unsigned minute, unsigned second, int dto) {
    setDate(year, month, day);
    setTime(hour, minute, second);
    d_ms = 0;
    setDto(dto);
}

void DateTime::fromTm(const std::tm& tm, int dto) {
    setFields(static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
              static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
              static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec), dto);
}

void DateTime::fromUnixSeconds(std::int64_t unixSeconds) {
    // The local offset in half hours is added to the seconds and the result is broken down as UTC,
    // so the fields show local time: Unix 0 at UTC+2 gives off 4, shifted 7200, which is
    // 1970-01-01 02:00:00 with offset 4.
    const int off = static_cast<std::int8_t>(localOffset(unixSeconds));
    std::tm tm{};
    std::int64_t shifted = 0;
    bool ok = !__builtin_add_overflow(unixSeconds, std::int64_t{off} * 1800, &shifted);
    if (ok) {
        ok = utcBreakDown(shifted, tm);
    } else {
        // On overflow the fields fall back to the substitute date, but the offset is still
        // recorded.
        tm = substituteTm();
    }
    if (!ok) CHECKF(std::to_string(unixSeconds));
    fromTm(tm, off);
}

void DateTime::fromTimeValue(const TimeValue& value) {
    fromUnixSeconds(value.seconds);
    // Truncates to whole milliseconds: 999999999 ns gives 999.
    d_ms = static_cast<std::uint16_t>(value.nanoseconds / kNanosPerMs);
}

void DateTime::setNow() { fromTimeValue(wallClockNow()); }

TimeValue DateTime::toTimeValueAt(int dto) const {
    // The fields are read as UTC and the offset is then subtracted: 02:00 with offset 4 gives 7200
    // - 7200 = 0.
    const absl::CivilSecond civil(year(), month(), day(), hour(), minute(), second());
    const std::int64_t seconds = absl::ToUnixSeconds(absl::FromCivil(civil, absl::UTCTimeZone()));
    return TimeValue{seconds - std::int64_t{dto} * 1800,
                     static_cast<std::int32_t>(d_ms * kNanosPerMs)};
}

TimeValue DateTime::toTimeValue() const {
    // An unset offset fails the check, and the fields are then treated as UTC.
    GCHECK(isDtoSet());
    return toTimeValueAt(isDtoSet() ? dto() : 0);
}

TimeValue DateTime::difference(const DateTime& a, const DateTime& b) {
    // If either side has no offset, both are read as UTC, so only the fields are compared.
    if (!a.isDtoSet() || !b.isDtoSet()) return a.toTimeValueAt(0) - b.toTimeValueAt(0);
    return a.toTimeValueAt(a.dto()) - b.toTimeValueAt(b.dto());
}

std::string DateTime::toString() const {
    std::string suffix = "Z";
    if (isDtoSet()) {
        const int off = dto();
        // Offset 5 gives "+02:30" and -3 gives "-01:30"; an unset offset leaves "Z". Milliseconds
        // appear only when they are non-zero.
        suffix = format(off >= 0 ? "+%02d:%c0" : "-%02d:%c0", std::abs(off) / 2,
                        (off % 2 != 0) ? '3' : '0');
    }
    if (d_ms != 0) {
        return format("%04u-%02u-%02u%c%02u:%02u:%02u.%03u%s", year(), month(), day(), 'T', hour(),
                      minute(), second(), milliseconds(), suffix);
    }
    return format("%04u-%02u-%02u%c%02u:%02u:%02u%s", year(), month(), day(), 'T', hour(), minute(),
                  second(), suffix);
}

}  // namespace NS_CORE
