// A rate meter over a sliding window of buckets: amounts are added to the current bucket, and
// each clock tick closes the bucket into the window (which keeps about the last N buckets) and
// into a total since the start. Rates are per second.
#pragma once

#include <cstdint>

namespace NS_KUTL {

class BucketTiming {
public:
    // tickMs: the period of the ticks that drive handleClockTick; buckets: the window length N;
    // weight: the factor of every added amount; logType: where each tick is logged (0: nowhere).
    // A period or window below 1 becomes 1, so the rates never divide by zero.
    BucketTiming(std::int32_t tickMs, std::int32_t buckets, std::int32_t weight = 1,
                 std::uint32_t logType = 0);

    // Adds amount x weight to the current bucket; answers the added value.
    std::uint64_t add(std::uint64_t amount);
    // Closes the current bucket; always true (the tick source keeps calling).
    bool handleClockTick();

    // Window total / buckets in the window x 1000 / tickMs (0 before the first tick).
    std::uint32_t windowRate() const;
    // Global total x 1000 / (ticks x tickMs) (0 before the first tick).
    std::uint32_t globalRate() const;

    std::int32_t tickMs() const { return d_tick_ms; }
    std::int32_t bucketCount() const { return d_bucket_count; }
    std::int32_t bucketIndex() const { return d_bucket_index; }
    std::int64_t tickCount() const { return d_tick_count; }
    std::uint64_t windowTotal() const { return d_window_total; }
    std::uint64_t currentBucket() const { return d_current; }
    std::uint64_t lastBucket() const { return d_last; }
    std::uint64_t globalTotal() const { return d_global_total; }

private:
    std::int32_t d_tick_ms;
    std::int32_t d_weight;
    std::int32_t d_bucket_index = 0;
    std::int32_t d_bucket_count;
    std::uint64_t d_window_total = 0;
    std::uint64_t d_current = 0;
    std::uint64_t d_last = 0;
    std::int64_t d_tick_count = 0;  // 64-bit: a fast tick must not wrap it
    std::uint64_t d_global_total = 0;
    std::uint32_t d_log_type;
};

}  // namespace NS_KUTL
