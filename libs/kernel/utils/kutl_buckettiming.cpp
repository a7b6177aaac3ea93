/*
 * A rate meter. add puts weighted amounts into the current bucket, and each tick moves that bucket
 * into a window total and a total since the start. Once N buckets are in, the window keeps an
 * approximate sum of the last N buckets by subtracting its own average before each add. The rates
 * turn totals per tick into totals per second using tickMs.
 */
#include "kutl_buckettiming.h"

#include "core_log.h"
#include "core_time.h"

namespace NS_KUTL {

BucketTiming::BucketTiming(std::int32_t tickMs, std::int32_t buckets, std::int32_t weight,
                           std::uint32_t logType)
    : d_tick_ms(tickMs < 1 ? 1 : tickMs),
      d_weight(weight),
      d_bucket_count(buckets < 1 ? 1 : buckets),
      d_log_type(logType) {}

std::uint64_t BucketTiming::add(std::uint64_t amount) {
    const std::uint64_t added = amount * static_cast<std::uint64_t>(d_weight);
    d_current += added;
    return added;
}

std::uint32_t BucketTiming::windowRate() const {
    if (d_bucket_index == 0) return 0;
    // Integer division; with a 250 ms tick and buckets 1, 2 and 3, the result is 6 / 3 = 2 per
    // bucket, then 2 * 1000 / 250 = 8.
    const std::uint64_t perBucket = d_window_total / static_cast<std::uint64_t>(d_bucket_index);
    return static_cast<std::uint32_t>(perBucket * 1000 / static_cast<std::uint64_t>(d_tick_ms));
}

std::uint32_t BucketTiming::globalRate() const {
    if (d_tick_count <= 0) return 0;
    const std::uint64_t elapsedMs =
        static_cast<std::uint64_t>(d_tick_count) * static_cast<std::uint64_t>(d_tick_ms);
    // Past 9999 ticks the total is divided by whole seconds first, so the product with 1000
    // cannot grow without bound.
    if (d_tick_count > 9999) {
        // With 10000 ticks of 1 ms carrying 2 each, the result is 20000 / 10 = 2000.
        const std::uint64_t seconds = elapsedMs / 1000;
        return seconds == 0 ? 0 : static_cast<std::uint32_t>(d_global_total / seconds);
    }
    // With 250 ms ticks carrying 1, 2, 3 and 4, the result is 10 * 1000 / 1000 = 10.
    return static_cast<std::uint32_t>(d_global_total * 1000 / elapsedMs);
}

bool BucketTiming::handleClockTick() {
    if (d_bucket_index >= d_bucket_count) {
        // The window is full: it drops one average bucket to make room for the new one.
        d_window_total -= d_window_total / static_cast<std::uint64_t>(d_bucket_count);
    } else {
        ++d_bucket_index;
    }
    d_window_total += d_current;
    d_global_total += d_current;
    ++d_tick_count;
    // Logged before d_current is cleared, so the line shows the closed bucket; 40 at 500 ms with 2
    // buckets gives rate 80.
    if (d_log_type != 0 && NS_CORE::isLogEnabled(d_log_type)) {
        const NS_CORE::TimeValue now = NS_CORE::wallClockNow();
        NS_LOG(d_log_type, "(%p):tick t=%02lu.%03lu, bucket=%llu, rate=%u, global_rate=%u",
               static_cast<const void*>(this), static_cast<std::uint64_t>(now.seconds % 100),
               static_cast<std::uint64_t>(now.nanoseconds / 1000000), d_current, windowRate(),
               globalRate());
    }
    d_last = d_current;
    d_current = 0;
    return true;
}

}  // namespace NS_KUTL
