// Elapsed time on the monotonic clock, in nanoseconds.
#pragma once

#include <cstdint>

namespace NS_CORE {

class Stopwatch {
public:
    // Monotonic time in nanoseconds.
    static std::int64_t now();
    static std::int64_t ticksPerSecond() { return 1000000000; }

    Stopwatch() = default;
    void restart();
    // Milliseconds since the last restart; never restarted: since the clock's origin.
    std::int64_t elapsedMs() const;

private:
    std::int64_t d_start = 0;
};

}  // namespace NS_CORE
