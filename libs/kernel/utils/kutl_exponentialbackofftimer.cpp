/*
 * A reusable backoff timer. configure sets the interval range, and the initial interval is also
 * the minimum. Each start arms one expiry with the current interval, now kept in d_previous, and
 * then computes the next interval. That next value is multiplied, or stepped in additive mode,
 * jittered, and clamped between the minimum and the maximum. An expiry kills the handle before
 * running the callback, so the callback may start it again.
 */
#include "kutl_exponentialbackofftimer.h"

#include <cmath>
#include <limits>

#include "core_assert.h"
#include "core_wrapper.h"
#include "kern_storedcall.h"

namespace NS_KUTL {

ExponentialBackoffTimer::ExponentialBackoffTimer(const char* name)
    : d_name(name != nullptr ? name : "") {}

ExponentialBackoffTimer::ExponentialBackoffTimer(const char* name, std::int64_t initialMs,
                                                 std::int64_t maximumMs, double multiplier)
    : ExponentialBackoffTimer(name) {
    configure(multiplier, initialMs, maximumMs);
}

ExponentialBackoffTimer::~ExponentialBackoffTimer() {
    if (d_destroyed != nullptr) *d_destroyed = true;
}

void ExponentialBackoffTimer::configure(double multiplier, std::int64_t initialMs,
                                        std::int64_t maximumMs) {
    // Only reported: the tests expect an active timer's new settings to be applied anyway.
    GCHECK(!isActive());
    if (maximumMs <= initialMs) {
        CHECKF("");
        maximumMs = initialMs + 60000;
    }
    // Written as a negation so that NaN is also replaced.
    if (!(multiplier >= 1.05)) {
        CHECKF("");
        multiplier = 2.0;
    }
    d_minimum = d_previous = d_current = initialMs;
    d_maximum = maximumMs;
    d_multiplier = multiplier;
}

void ExponentialBackoffTimer::reset() { d_previous = d_current = d_minimum; }

void ExponentialBackoffTimer::start() {
    // The interval about to be armed; restartTimer at the end uses this value, not d_current.
    d_previous = d_current;
    if (d_multiplicative) {
        if (d_previous > 0) {
            // Truncated toward zero; a product beyond 32 bits saturates (the maximum caps it).
            const double next = std::trunc(static_cast<double>(d_previous) * d_multiplier);
            constexpr double kTop = std::numeric_limits<std::int32_t>::max();
            // Products of INT32_MAX or more saturate there; the maximum then caps them.
            d_current = next >= kTop ? std::numeric_limits<std::int32_t>::max()
                                     : static_cast<std::int32_t>(next);
        } else {
            // A zero or negative interval, such as the unconfigured default of 0, jumps to 1000
            // ms.
            d_current = 1000;
        }
    } else {
        d_current = d_previous + d_step;
    }
    // Jitter applies only when 2 * jitter fits in 32 bits.
    if (d_jitter > 0 && d_jitter <= std::numeric_limits<std::int32_t>::max() / 2) {
        const std::int64_t offset = static_cast<std::int64_t>(NS_CORE::Wrapper::randomBelow(
                                        static_cast<std::int32_t>(2 * d_jitter))) -
                                    d_jitter;
        d_current += offset;
        // Jitter never takes the next interval below the one just armed.
        if (d_current < d_previous) d_current = d_previous;
    }
    // Falling below the minimum is reported; exceeding the maximum is capped silently, so 32000 *
    // 2 = 64000 becomes 60000.
    if (d_current < d_minimum) {
        CHECKF("");
        d_current = d_minimum;
    } else if (d_current > d_maximum) {
        d_current = d_maximum;
    }
    restartTimer(d_timer, NS_KERN::timerMs(d_previous));
}

bool ExponentialBackoffTimer::timerExpired(NS_KERN::TimerId id) {
    if (id != d_timer.id) {
        CHECKF("");
        return false;
    }
    // Each start arms one expiry.
    killTimer(d_timer);
    if (!d_callback) {
        CHECKF(d_name);
        return true;
    }
    NS_KERN::runStoredCallable(d_destroyed, d_callback, [](Callback& callback) { callback(); });
    return true;
}

}  // namespace NS_KUTL
