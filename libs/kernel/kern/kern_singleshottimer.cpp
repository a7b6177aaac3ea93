/*
 * Fires SingleShotTimer's timer once: on expiry it kills its handle first, then runs the owner's
 * callback. The callback therefore sees the timer stopped and may re-arm it with start or destroy
 * it. runStoredCallable and the destructor's d_destroyed flag cover the destroyed case.
 */
#include "kern_singleshottimer.h"

#include <utility>

#include "core_assert.h"
#include "core_varargs.h"
#include "kern_storedcall.h"

namespace NS_KERN {

SingleShotTimer::SingleShotTimer(const char* name) : d_name(name != nullptr ? name : "") {}

SingleShotTimer::~SingleShotTimer() {
    if (d_destroyed != nullptr) *d_destroyed = true;
}

void SingleShotTimer::start(std::int64_t ms) {
    // Same 2^32 upper bound as RepeatTimer::start; smaller values go on to timerMs.
    if (ms >= (std::int64_t{1} << 32)) {
        CHECKF(NS_CORE::format("%s:%dms", d_name, ms));
        killTimer(d_timer);
        return;
    }
    restartTimer(d_timer, timerMs(ms));
}

bool SingleShotTimer::timerExpired(TimerId id) {
    if (id != d_timer.id) {
        CHECKF("");
        return false;
    }
    // Killed before the callback, so a start inside the callback makes a fresh timer that is left
    // alone, and a missing callback still ends the shot.
    killTimer(d_timer);
    if (!d_callback) {
        CHECKF(d_name);
        return true;
    }
    // The result is not needed: nothing of *this is used after the call, whether or not it was
    // destroyed.
    runStoredCallable(d_destroyed, d_callback, [](Callback& callback) { callback(); });
    return true;
}

}  // namespace NS_KERN
