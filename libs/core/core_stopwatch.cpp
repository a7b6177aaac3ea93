#include "core_stopwatch.h"

#include "core_time.h"

namespace NS_CORE {

std::int64_t Stopwatch::now() {
    const TimeValue t = monotonicNow();
    return t.seconds * ticksPerSecond() + t.nanoseconds;
}

void Stopwatch::restart() { d_start = now(); }

std::int64_t Stopwatch::elapsedMs() const {
    // Unsigned difference, as a tick counter would wrap.
    const std::uint64_t diff =
        static_cast<std::uint64_t>(now()) - static_cast<std::uint64_t>(d_start);
    return static_cast<std::int64_t>(diff / 1000000u);
}

}  // namespace NS_CORE
