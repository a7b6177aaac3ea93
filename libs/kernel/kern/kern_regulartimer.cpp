/*
 * Runs a RegularTimer's interval. start() replaces any running Timer with one whose mode is the
 * calling thread's drift setting, and each expiry calls the owner's tick(). In drift-compensated
 * mode the expiry first re-arms for the next multiple of the interval after the start time.
 */
#include "kern_regulartimer.h"

#include <algorithm>
#include <cstdint>

#include "core_stopwatch.h"

namespace NS_KERN {

namespace {
thread_local std::int32_t s_drift_compensation = 0;
}  // namespace

RegularTimer::Timer::Timer(RegularTimer* owner, std::int32_t mode, std::int32_t intervalMs)
    : d_owner(owner), d_mode(mode), d_interval_ms(intervalMs) {}

// Example: a 10 ms interval at its first expiry gives d_count 1 and a target of 20 ms. If 13 ms
// have passed, the delay is 7; if 25 ms have passed, it is clamped to 0 and fires at once.
bool RegularTimer::Timer::timerExpired(TimerId) {
    if (d_mode == kDriftCompensated) {
        ++d_count;
        const std::int64_t elapsedMs = (NS_CORE::Stopwatch::now() - d_start_ns) / 1000000;
        const std::int64_t target =
            static_cast<std::int64_t>(d_interval_ms) * static_cast<std::int64_t>(d_count + 1);
        const std::int64_t delay = std::clamp<std::int64_t>(target - elapsedMs, 0, INT32_MAX);
        restartTimer(d_timer, static_cast<std::int32_t>(delay));
    }
    // The owner may stop or restart, which destroys this object: nothing of it is touched
    // after the call.
    d_owner->tick();
    return true;
}

RegularTimer::~RegularTimer() = default;

TimerId RegularTimer::start(std::int32_t ms) {
    d_timer.reset();
    d_timer = std::make_unique<Timer>(this, s_drift_compensation, ms);
    d_timer->startTimer(d_timer->d_timer, ms);
    // The start time is taken after arming, and every later target counts from it.
    if (d_timer->d_mode == kDriftCompensated) d_timer->d_start_ns = NS_CORE::Stopwatch::now();
    return d_timer->d_timer.id;
}

void RegularTimer::stopTimer() { d_timer.reset(); }

void RegularTimer::setDriftCompensation(std::int32_t mode) { s_drift_compensation = mode; }

std::int32_t RegularTimer::driftCompensation() { return s_drift_compensation; }

}  // namespace NS_KERN
