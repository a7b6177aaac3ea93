#include "kern_singleshottimer.h"

#include <limits>
#include <utility>

#include "core_assert.h"
#include "core_varargs.h"

namespace NS_KERN {

SingleShotTimer::SingleShotTimer(const char* name) : d_name(name != nullptr ? name : "") {}

SingleShotTimer::~SingleShotTimer() {
    if (d_destroyed != nullptr) *d_destroyed = true;
}

void SingleShotTimer::start(std::int64_t ms) {
    if (ms >= (std::int64_t{1} << 32)) {
        CHECKF(NS_CORE::format("%s:%dms", d_name, ms));
        killTimer(d_timer);
        return;
    }
    const std::int32_t ms32 = ms < std::numeric_limits<std::int32_t>::min() ? -1 : static_cast<std::int32_t>(ms);
    restartTimer(d_timer, ms32);
}

bool SingleShotTimer::timerExpired(TimerId id) {
    if (id != d_timer.id) {
        CHECKF("");
        return false;
    }
    killTimer(d_timer);
    if (!d_callback) {
        CHECKF(d_name);
        return true;
    }
    bool destroyed = false;
    bool* const outer = d_destroyed;
    d_destroyed = &destroyed;
    Callback callback = std::move(d_callback);  // survives the timer's destruction (see RepeatTimer)
    callback();
    if (destroyed) {
        if (outer != nullptr) *outer = true;
        return true;
    }
    d_destroyed = outer;
    if (!d_callback) d_callback = std::move(callback);
    return true;
}

}  // namespace NS_KERN
