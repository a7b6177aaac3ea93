/*
 * Tests the time library through its public calls: TimeValue arithmetic and conversions, the
 * monotonic and wall clock hooks, the per-thread wall-clock cache, duration and offset texts,
 * broken-down time and DateTime. Clock tests install function-pointer sources (a
 * ManualMonotonicClock or fakeWall) and restore the previous ones afterwards, so later tests see
 * the system clocks again. Zone-dependent cases pin TZ with ScopedTz, because local conversions
 * read the process zone. Failure paths are checked through AssertCapture by report count, kind,
 * file and message.
 */
#include "core_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "core_assert.h"

namespace NS_CORE {
namespace {

// Pins the process time zone for one test and restores the previous one.
class ScopedTz {
public:
    // The old value is copied into d_old before setenv, because the pointer getenv returned may
    // not stay valid once the environment changes; tzset makes later local conversions read the
    // new zone.
    explicit ScopedTz(const char* tz) {
        const char* old = std::getenv("TZ");
        d_had = old != nullptr;
        if (d_had) d_old = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTz() {
        if (d_had) {
            setenv("TZ", d_old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool d_had = false;
    std::string d_old;
};

// Every DateTime case shares the civil fields 2021-03-04 05:06:07 and differs only in offset (in
// half hours) and milliseconds.
DateTime makeDateTime(int dto, unsigned ms) {
    DateTime dt;
    dt.setFields(2021, 3, 4, 5, 6, 7, dto);
    dt.setMilliseconds(ms);
    return dt;
}

// ---- TimeValue ------------------------------------------------------------------------

TEST(TimeValueTest, ArithmeticKeepsNanosecondsInRangeAndSignInSeconds) {
    struct Case {
        TimeValue a, b;
        TimeValue sum, diff;
    };
    // First case: 200000000 + 900000000 ns is 1100000000, so one second carries and the sum is {2,
    // 100000000}; in the second case the difference of -0.5 s is kept as {-1, 500000000}, with the
    // sign in the seconds.
    const Case cases[] = {
        {{1, 200000000}, {0, 900000000}, {2, 100000000}, {0, 300000000}},
        {{0, 0}, {0, 500000000}, {0, 500000000}, {-1, 500000000}},
        {{5, 0}, {7, 1}, {12, 1}, {-3, 999999999}},
        // Past January 2038 in 32-bit seconds.
        {{INT32_MAX, 999999999}, {0, 1}, {std::int64_t{INT32_MAX} + 1, 0}, {INT32_MAX, 999999998}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a + c.b, c.sum) << c.a.seconds << "." << c.a.nanoseconds;
        EXPECT_EQ(c.a - c.b, c.diff) << c.a.seconds << "." << c.a.nanoseconds;
    }
}

TEST(TimeValueTest, MillisecondConversionsFloorNegativeValues) {
    EXPECT_EQ(TimeValue::fromMilliseconds(1500), (TimeValue{1, 500000000}));
    // -1 ms floors to the second below, -1 s plus 999 ms; {2, 1999999} is 2001.999999 ms and drops
    // the fraction.
    EXPECT_EQ(TimeValue::fromMilliseconds(-1), (TimeValue{-1, 999000000}));
    EXPECT_EQ(TimeValue::fromNanoseconds(-1), (TimeValue{-1, 999999999}));
    EXPECT_EQ((TimeValue{-1, 999000000}).toMilliseconds(), -1);
    EXPECT_EQ((TimeValue{2, 1999999}).toMilliseconds(), 2001);
    EXPECT_EQ((TimeValue{3000000000LL, 5}).toNanoseconds(), 3000000000000000005LL);
    EXPECT_LT((TimeValue{1, 999999999}), (TimeValue{2, 0}));
}

// ---- clocks ---------------------------------------------------------------------------

TEST(MonotonicClockTest, ManualClockDrivesEveryReaderAndIsRemovedAfterwards) {
    {
        // Starting at 1500 ms reads as {1, 500000000}; after advancing 2500 ms it is exactly 4000
        // ms, and the nanosecond steps show the manual source is not held to whole milliseconds.
        ManualMonotonicClock clock(1500);
        EXPECT_EQ(monotonicNow(), (TimeValue{1, 500000000}));
        EXPECT_EQ(monotonicMs(), 1500);
        clock.advanceMs(2500);
        EXPECT_EQ(monotonicNow(), (TimeValue{4, 0}));
        clock.advanceNanos(1999999);
        EXPECT_EQ(monotonicNow(), (TimeValue{4, 1999999}));
        clock.setNanos(0);
        EXPECT_EQ(monotonicNow(), (TimeValue{0, 0}));
        // Other threads read the same hook.
        TimeValue seen;
        std::thread([&seen] { seen = monotonicNow(); }).join();
        EXPECT_EQ(seen, (TimeValue{0, 0}));
    }
    // The system source is back in place.
    EXPECT_EQ(setMonotonicSource(nullptr), nullptr);
}

TEST(MonotonicClockTest, SystemSourceAdvancesInWholeMilliseconds) {
    const TimeValue a = monotonicNow();
    const TimeValue b = monotonicNow();
    EXPECT_LE(a, b);
    // The system source ticks in milliseconds, so both the split value and the raw nanoseconds are
    // multiples of 1000000.
    EXPECT_EQ(a.nanoseconds % 1000000, 0);
    EXPECT_EQ(systemMonotonicNanos() % 1000000, 0);
}

// Atomic because fakeWall is also called from a second thread in CacheBelongsToEachThread.
std::atomic<std::int64_t> g_wallSeconds{0};
std::atomic<int> g_wallReads{0};
// Counting calls lets tests tell cache hits from refills; the fixed 250 ms fraction shows up in
// the setNow text.
TimeValue fakeWall() {
    ++g_wallReads;
    return TimeValue{g_wallSeconds.load(), 250000000};
}

class WallClockTest : public ::testing::Test {
protected:
    // Each test starts with no reads counted and a wall time past 2038, and keeps the previous
    // source for TearDown.
    void SetUp() override {
        g_wallReads = 0;
        g_wallSeconds = 4102444800;  // 2100-01-01T00:00:00Z
        d_previous = setWallClockSource(&fakeWall);
    }
    // A limit of 1 makes every read refill, so a later test on this thread never gets a second
    // cached from the fake.
    void TearDown() override {
        setWallClockSource(d_previous);
        cachedWallClock::setLimit(1);
    }
    WallClockSource d_previous = nullptr;
};

TEST_F(WallClockTest, CacheRefillsWhenTheReadCountPassesTheLimit) {
    cachedWallClock::setLimit(3);  // also marks the cache stale
    // setLimit(3) left the cache stale, so the first read goes to the source although the count
    // has not passed the limit.
    EXPECT_EQ(cachedWallClock::seconds(), 4102444800);
    EXPECT_EQ(g_wallReads, 1);
    g_wallSeconds = 4102444801;
    EXPECT_EQ(cachedWallClock::seconds(), 4102444800);
    EXPECT_EQ(cachedWallClock::seconds(), 4102444800);
    EXPECT_EQ(g_wallReads, 1);
    EXPECT_EQ(cachedWallClock::seconds(), 4102444801);  // fourth read: past the limit
    EXPECT_EQ(g_wallReads, 2);

    g_wallSeconds = 4102444802;
    // markStale forces the next read to refill regardless of the count; refresh reads the source
    // at once and the read after it is served from that refill, making four source reads so far.
    cachedWallClock::markStale();
    EXPECT_EQ(cachedWallClock::seconds(), 4102444802);
    g_wallSeconds = 4102444803;
    EXPECT_EQ(cachedWallClock::refresh(), 4102444803);
    EXPECT_EQ(cachedWallClock::seconds(), 4102444803);
    EXPECT_EQ(g_wallReads, 4);

    cachedWallClock::setLimit(1);  // every read refills
    cachedWallClock::seconds();
    cachedWallClock::seconds();
    EXPECT_EQ(g_wallReads, 6);
}

TEST_F(WallClockTest, CacheBelongsToEachThread) {
    // With a limit this high this thread will not refill during the test, so any difference
    // between threads can only come from separate caches.
    cachedWallClock::setLimit(1000000);
    cachedWallClock::seconds();
    g_wallSeconds = 4102444900;
    std::int64_t other = 0;
    std::thread([&other] { other = cachedWallClock::seconds(); }).join();
    EXPECT_EQ(other, 4102444900);                       // a fresh cache reads the clock
    EXPECT_EQ(cachedWallClock::seconds(), 4102444800);  // this thread's cache is untouched
}

TEST_F(WallClockTest, SetNowTakesLocalTimeAndMillisecondsPast2038) {
    // POSIX TZ signs count west as positive: IST-5:30 is UTC+05:30, so 2100-01-01T00:00:00.250Z
    // becomes 05:30:00.250 with an offset of 11 half hours.
    ScopedTz tz("IST-5:30");
    DateTime dt;
    dt.setNow();
    EXPECT_EQ(dt.toString(), "2100-01-01T05:30:00.250+05:30");
}

TEST(WallClockSystemTest, SystemClockIsPastTheEpochWithSubsecondsInRange) {
    const TimeValue now = wallClockNow();
    EXPECT_GT(now.seconds, 1600000000);
    EXPECT_GE(now.nanoseconds, 0);
    EXPECT_LT(now.nanoseconds, 1000000000);
}

// ---- texts and conversions -------------------------------------------------------------

TEST(DurationTextTest, RangesAndRounding) {
    // Below 1 s whole milliseconds; below 10 s two decimals and below 60 s one, both truncated
    // (1005 gives 1.00s, 59999 gives 59.9s); from 60 s minutes and two-digit seconds. 4294967296
    // ms is 2^32: 4294967 s is 71582 min and 47 s, with no 32-bit wrap.
    const struct {
        std::uint64_t ms;
        const char* text;
    } cases[] = {
        {0, "0ms"},
        {999, "999ms"},
        {1000, "1.00s"},
        {1005, "1.00s"},
        {9999, "9.99s"},
        {10000, "10.0s"},
        {59999, "59.9s"},
        {60000, "1m, 00s"},
        {(62 * 60 + 3) * 1000, "62m, 03s"},
        {4294967296ULL, "71582m, 47s"},
    };
    for (const auto& c : cases) EXPECT_EQ(durationText(c.ms), c.text) << c.ms;
}

TEST(LocalOffsetTest, HalfHoursTruncateTowardZero) {
    // Half hours are the offset in seconds over 1800, truncated toward zero: +5:45 is 20700 s,
    // 11.5, so 11; -3:45 is -13500 s, -7.5, so -7.
    const struct {
        const char* tz;
        std::int64_t t;
        std::int64_t seconds;
        std::int32_t halfHours;
    } cases[] = {
        {"UTC0", 0, 0, 0},
        {"IST-5:30", 1000000000, 19800, 11},
        {"NPT-5:45", 1000000000, 20700, 11},
        {"XXX+3:45", 1000000000, -13500, -7},
        {"NST+3:30", 1000000000, -12600, -7},
        // Daylight saving decided by the zone's rule: winter and summer of 2021, and 2040.
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1609502400, 3600, 2},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1625140800, 7200, 4},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 2225448000, 7200, 4},
    };
    for (const auto& c : cases) {
        ScopedTz tz(c.tz);
        EXPECT_EQ(localOffsetSeconds(c.t), c.seconds) << c.tz << " " << c.t;
        EXPECT_EQ(localOffset(c.t), c.halfHours) << c.tz << " " << c.t;
    }
}

TEST(BrokenDownTimeTest, UtcAndLocalPast2038) {
    ScopedTz tz("IST-5:30");
    // At 2^31 seconds UTC reads 03:14:08, and IST adds 5:30 to give 08:44:08.
    const std::int64_t t = 2147483648;  // 2038-01-19T03:14:08Z
    const std::tm utc = toUtcTm(t);
    EXPECT_EQ(utc.tm_year + 1900, 2038);
    EXPECT_EQ(utc.tm_hour, 3);
    EXPECT_EQ(utc.tm_min, 14);
    const std::tm local = toLocalTm(t);
    EXPECT_EQ(local.tm_hour, 8);
    EXPECT_EQ(local.tm_min, 44);
    EXPECT_EQ(local.tm_sec, 8);
}

TEST(BrokenDownTimeTest, FailureIsReportedWithTheSecondsAndAnswers1900) {
    // INT64_MAX seconds cannot become a year in tm, so both conversions fall back to tm_year 0
    // (1900), January 1, midnight, no daylight saving.
    const std::int64_t t = INT64_MAX;
    for (int local = 0; local < 2; ++local) {
        AssertCapture capture;
        const std::tm tm = local ? toLocalTm(t) : toUtcTm(t);
        EXPECT_EQ(tm.tm_year, 0);
        EXPECT_EQ(tm.tm_mon, 0);
        EXPECT_EQ(tm.tm_mday, 1);
        EXPECT_EQ(tm.tm_hour, 0);
        EXPECT_EQ(tm.tm_isdst, 0);
        const auto reports = capture.reports();
        ASSERT_EQ(reports.size(), 2u);  // the break-down and its caller
        for (const auto& r : reports) {
            EXPECT_EQ(r.file, "core_time");
            EXPECT_EQ(r.kind, "CHECKF");
            EXPECT_EQ(r.message, "9223372036854775807");
        }
    }
}

// ---- DateTime -------------------------------------------------------------------------

TEST(DateTimeTest, ToStringForms) {
    // dto counts half hours: 4 is +02:00, -9 is -04:30, and -1 is -00:30 with the sign kept though
    // the hours are zero; a zero millisecond count drops the fraction.
    const struct {
        int dto;
        unsigned ms;
        const char* text;
    } cases[] = {
        {4, 89, "2021-03-04T05:06:07.089+02:00"}, {-9, 0, "2021-03-04T05:06:07-04:30"},
        {25, 89, "2021-03-04T05:06:07.089Z"},     {0, 0, "2021-03-04T05:06:07+00:00"},
        {-1, 0, "2021-03-04T05:06:07-00:30"},     {1, 999, "2021-03-04T05:06:07.999+00:30"},
        {24, 0, "2021-03-04T05:06:07+12:00"},     {-24, 0, "2021-03-04T05:06:07-12:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(makeDateTime(c.dto, c.ms).toString(), c.text) << c.dto;
}

TEST(DateTimeTest, DefaultHasNoOffset) {
    const DateTime dt;
    // The default d_word already holds UnknownDto in the offset bits, so a fresh DateTime has no
    // offset while every civil field is zero.
    EXPECT_EQ(dt.dto(), DateTime::UnknownDto);
    EXPECT_FALSE(dt.isDtoSet());
    EXPECT_EQ(dt.year(), 0u);
    EXPECT_EQ(dt.month(), 0u);
    EXPECT_EQ(dt.milliseconds(), 0u);
}

TEST(DateTimeTest, OutOfRangeOffsetBecomesUnknownWithACheck) {
    const struct {
        int dto;
        int stored;
        bool reported;
    } cases[] = {
        {30, 25, true},  {-25, 25, true},   {25, 25, false},
        {24, 24, false}, {-24, -24, false}, {0, 0, false},
    };
    // Values outside -24..24 are stored as 25 and reported once at level 1 with the checked
    // expression as kind; 25 itself is taken silently as the unset marker.
    for (const auto& c : cases) {
        DateTime dt = makeDateTime(4, 89);
        AssertCapture capture;
        dt.setDto(c.dto);
        EXPECT_EQ(dt.dto(), c.stored) << c.dto;
        // Only the offset changes.
        EXPECT_EQ(dt.second(), 7u);
        EXPECT_EQ(dt.milliseconds(), 89u);
        const auto reports = capture.reports();
        ASSERT_EQ(reports.size(), c.reported ? 1u : 0u) << c.dto;
        if (c.reported) {
            EXPECT_EQ(reports[0].kind, "i_dto == UnknownDto");
            EXPECT_EQ(reports[0].file, "core_time");
            EXPECT_EQ(reports[0].level, 1);
        }
    }
}

TEST(DateTimeTest, SettersCutFieldsToTheirWidthsAndReplaceOnlyTheirOwn) {
    DateTime dt;
    dt.setFields(2021, 17, 33, 37, 61, 63, 3);  // month 4 bits, day 5, hour 5, minute 6, second 6
    // Each value is masked to its field: 17 & 15 is 1, 33 & 31 is 1, 37 & 31 is 5; 61 and 63 fit
    // six bits and are kept without a range test.
    EXPECT_EQ(dt.month(), 1u);
    EXPECT_EQ(dt.day(), 1u);
    EXPECT_EQ(dt.hour(), 5u);
    EXPECT_EQ(dt.minute(), 61u);
    EXPECT_EQ(dt.second(), 63u);
    EXPECT_EQ(dt.dto(), 3);

    // setDate and setTime rewrite only their own fields: the hour survives setDate, the day and
    // offset survive setTime; dto 3 prints +01:30.
    dt.setDate(2040, 12, 31);
    EXPECT_EQ(dt.year(), 2040u);
    EXPECT_EQ(dt.hour(), 5u);
    dt.setTime(23, 59, 58);
    EXPECT_EQ(dt.day(), 31u);
    EXPECT_EQ(dt.dto(), 3);
    EXPECT_EQ(dt.toString(), "2040-12-31T23:59:58+01:30");

    std::tm tm{};
    tm.tm_year = 121;
    tm.tm_mon = 2;
    tm.tm_mday = 4;
    tm.tm_hour = 5;
    tm.tm_min = 6;
    tm.tm_sec = 7;
    // Milliseconds are set to 5 first to show that fromTm clears them; tm_year counts from 1900
    // and tm_mon from 0, giving 2021-03.
    dt.setMilliseconds(5);
    dt.fromTm(tm, -2);
    EXPECT_EQ(dt.toString(), "2021-03-04T05:06:07-01:00");
}

TEST(DateTimeTest, FromUnixSecondsIsLocalCivilTimeWithOffsetAndRoundTrips) {
    const struct {
        const char* tz;
        std::int64_t t;
        const char* text;
    } cases[] = {
        {"UTC0", 0, "1970-01-01T00:00:00+00:00"},
        {"IST-5:30", 2147483647, "2038-01-19T08:44:07+05:30"},
        {"IST-5:30", 2147483648, "2038-01-19T08:44:08+05:30"},
        {"NST+3:30", 4102444800, "2099-12-31T20:30:00-03:30"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1625140800, "2021-07-01T14:00:00+02:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1609502400, "2021-01-01T13:00:00+01:00"},
    };
    // Each case checks the local civil text, that toTimeValue maps it back to the same second, and
    // that fromTimeValue truncates to milliseconds: 123999999 ns becomes 123 ms and returns as
    // 123000000.
    for (const auto& c : cases) {
        ScopedTz tz(c.tz);
        DateTime dt;
        dt.fromUnixSeconds(c.t);
        EXPECT_EQ(dt.toString(), c.text) << c.tz;
        EXPECT_EQ(dt.toTimeValue(), (TimeValue{c.t, 0})) << c.tz;

        dt.fromTimeValue(TimeValue{c.t, 123999999});
        EXPECT_EQ(dt.milliseconds(), 123u);
        EXPECT_EQ(dt.toTimeValue(), (TimeValue{c.t, 123000000}));
    }
}

TEST(DateTimeTest, FromUnixSecondsFailureGives1900AndReports) {
    ScopedTz tz("UTC0");
    AssertCapture capture;
    DateTime dt;
    // Under UTC0 the 1900-01-01 fallback carries +00:00, and every report raised holds the failing
    // seconds.
    dt.fromUnixSeconds(INT64_MAX);
    EXPECT_EQ(dt.toString(), "1900-01-01T00:00:00+00:00");
    EXPECT_GE(capture.count(), 2u);
    for (const auto& r : capture.reports()) EXPECT_EQ(r.message, "9223372036854775807");
}

TEST(DateTimeTest, ToTimeValueOfAnUnsetOffsetReportsAndReadsTheFieldsAsUtc) {
    AssertCapture capture;
    const DateTime dt = makeDateTime(25, 89);
    // With the offset unset the fields are read as UTC and one isDtoSet() report is raised;
    // 2021-03-04T05:06:07.089Z is 1614834367 s and 89 ms.
    EXPECT_EQ(dt.toTimeValue(), (TimeValue{1614834367, 89000000}));
    const auto reports = capture.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "isDtoSet()");
    EXPECT_EQ(reports[0].file, "core_time");
}

TEST(DateTimeTest, Difference) {
    const struct {
        DateTime a, b;
        TimeValue diff;
    } cases[] = {
        {makeDateTime(4, 0), makeDateTime(0, 0), {-7200, 0}},
        {makeDateTime(0, 0), makeDateTime(4, 0), {7200, 0}},
        {makeDateTime(4, 0), makeDateTime(25, 0), {0, 0}},  // unset offset: fields as they stand
        {makeDateTime(25, 0), makeDateTime(-9, 0), {0, 0}},
        {makeDateTime(0, 0), makeDateTime(0, 500), {-1, 500000000}},
        {makeDateTime(0, 250), makeDateTime(-1, 0), {-1800, 250000000}},
    };
    // The same civil fields at +02:00 are 7200 s earlier than at UTC, so a - b is -7200; in the
    // last case b at -00:30 is 1800 s later, so 0.25 s - 1800 s normalises to {-1800, 250000000}.
    for (const auto& c : cases) {
        AssertCapture capture;  // difference reports nothing, unset offsets included
        EXPECT_EQ(DateTime::difference(c.a, c.b), c.diff)
            << c.a.toString() << " - " << c.b.toString();
        EXPECT_EQ(capture.count(), 0u);
    }
}

}  // namespace
}  // namespace NS_CORE
