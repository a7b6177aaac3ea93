#include "kern_repeattimer.h"

#include <limits>
#include <string>
#include <utility>

#include "core_assert.h"
#include "core_varargs.h"

namespace NS_KERN {

RepeatTimer::RepeatTimer(const char* name) : d_name(name != nullptr ? name : "") {}

RepeatTimer::~RepeatTimer() {
    if (d_destroyed != nullptr) *d_destroyed = true;
}

void RepeatTimer::start(std::int64_t ms) {
    if (ms >= (std::int64_t{1} << 32)) {
        CHECKF(NS_CORE::format("%s:%dms", d_name, ms));
        killTimer(d_timer);
        return;
    }
    // Durations from 2^31 on wrap to negative values (and very negative ones are kept
    // negative) so that setTimer refuses them and the timer stays stopped.
    const std::int32_t ms32 = ms < std::numeric_limits<std::int32_t>::min() ? -1 : static_cast<std::int32_t>(ms);
    restartTimer(d_timer, ms32);
}

bool RepeatTimer::timerExpired(TimerId id) {
    if (id != d_timer.id) {
        CHECKF("");
        return false;
    }
    if (!d_callback) {
        CHECKF(d_name);
        return true;
    }
    const TimerId before = d_timer.id;
    bool destroyed = false;
    bool* const outer = d_destroyed;
    d_destroyed = &destroyed;
    // The callable runs from a local: the callback may destroy this timer, and with it the
    // member, while the callable still needs its captures. It is put back afterwards unless the
    // callback assigned another one.
    Callback callback = std::move(d_callback);
    const bool keep = callback();
    if (destroyed) {
        if (outer != nullptr) *outer = true;
        return true;
    }
    d_destroyed = outer;
    if (!d_callback) d_callback = std::move(callback);
    if (keep) return true;
    if (d_timer.id == before) {
        killTimer(d_timer);
    } else if (!d_timer.empty() && NS_CORE::Assert::level() >= 1) {
        NS_CORE::reportCheckMessage("d_timer.timerId().empty()", NS_FILE_STEM, __LINE__, 1,
                                    NS_CORE::format("trying to stop timer restarted underneath us '%s' (%d,%d)",
                                                    d_name, before, d_timer.id));
    }
    return true;
}

}  // namespace NS_KERN
