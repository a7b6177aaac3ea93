/*
 * Runs RepeatTimer's periodic timer through the owner's callback on each expiry. The callback runs
 * through runStoredCallable, which the destructor's d_destroyed flag warns when the callback
 * destroys the timer, so nothing of it is read afterwards. A false answer kills the timer unless
 * the callback has restarted it, which is reported and left running.
 */
#include "kern_repeattimer.h"

#include <string>
#include <utility>

#include "core_assert.h"
#include "core_varargs.h"
#include "kern_storedcall.h"

namespace NS_KERN {

RepeatTimer::RepeatTimer(const char* name) : d_name(name != nullptr ? name : "") {}

RepeatTimer::~RepeatTimer() {
    // d_destroyed points at a flag only while a callback runs; setting it tells timerExpired that
    // *this is gone.
    if (d_destroyed != nullptr) *d_destroyed = true;
}

void RepeatTimer::start(std::int64_t ms) {
    // Only the upper bound is checked here; smaller values, negatives included, go on to timerMs
    // and restartTimer.
    if (ms >= (std::int64_t{1} << 32)) {
        CHECKF(NS_CORE::format("%s:%dms", d_name, ms));
        killTimer(d_timer);
        return;
    }
    restartTimer(d_timer, timerMs(ms));
}

bool RepeatTimer::timerExpired(TimerId id) {
    // A foreign id is reported and answered false, which the manager treats as an unhandled timer.
    if (id != d_timer.id) {
        CHECKF("");
        return false;
    }
    // A missing callback is reported but answered true, so the timer stays armed and is reported
    // again on each period.
    if (!d_callback) {
        CHECKF(d_name);
        return true;
    }
    // start gives the timer a new id, so comparing with this id after the call shows whether the
    // callback restarted it.
    const TimerId before = d_timer.id;
    bool keep = false;
    // A true result means the timer was destroyed during the call, so the method returns without
    // reading any member.
    if (runStoredCallable(d_destroyed, d_callback,
                          [&keep](Callback& callback) { keep = callback(); }))
        return true;
    if (keep) return true;
    // Same id: the false answer stops the timer. New non-empty id: the callback restarted it (ids
    // 1 then 2 in the tests), and that timer is kept and reported when the assert level is 1 or
    // more.
    if (d_timer.id == before) {
        killTimer(d_timer);
    } else if (!d_timer.empty() && NS_CORE::Assert::level() >= 1) {
        NS_CORE::reportCheckMessage(
            "d_timer.timerId().empty()", NS_FILE_STEM, __LINE__, 1,
            NS_CORE::format("trying to stop timer restarted underneath us '%s' (%d,%d)", d_name,
                            before, d_timer.id));
    }
    return true;
}

}  // namespace NS_KERN
