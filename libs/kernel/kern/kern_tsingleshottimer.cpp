/*
 * A single-shot kernel timer bound to an owner thread. start and stop go through usable(), which
 * refuses and reports any call made while the timer is detached or made from another thread.
 * detach records whether a shot was pending with its full interval, kills it and clears the owner.
 * attach, on the new thread, takes ownership and re-arms that interval.
 */
#include "kern_tsingleshottimer.h"

#include <string>
#include <utility>

#include "core_assert.h"
#include "kern_servermanagers.h"
#include "kern_storedcall.h"

namespace NS_KERN {

TSingleShotTimer::TSingleShotTimer(const char* name)
    : d_name(name != nullptr ? name : ""), d_owner_thread(std::this_thread::get_id()) {}

TSingleShotTimer::~TSingleShotTimer() {
    // Sets the flag that d_destroyed points to, when there is one, so code holding that flag can
    // tell the timer is gone.
    if (d_destroyed != nullptr) *d_destroyed = true;
}

bool TSingleShotTimer::usable() {
    if (d_detached != nullptr) {
        CHECKF("");
        return false;
    }
    if (d_owner_thread != std::this_thread::get_id()) {
        CHECKF("");
        return false;
    }
    return true;
}

void TSingleShotTimer::start(std::int64_t ms) {
    if (!usable()) return;
    // Values of 2^32 ms or more are reported with their decimal text and also cancel a pending
    // shot; start(1 << 33) reports "8589934592".
    if (ms >= (std::int64_t{1} << 32)) {
        CHECKF(std::to_string(ms));
        stop();
        return;
    }
    restartTimer(d_timer, timerMs(ms));
}

void TSingleShotTimer::stop() {
    if (!usable()) return;
    killTimer(d_timer);
}

bool TSingleShotTimer::timerExpired(TimerId id) {
    if (d_detached != nullptr) {
        CHECKF("");
        return false;
    }
    if (id != d_timer.id) {
        CHECKF("");
        return false;
    }
    // Killed before the callback runs, so the callback may start the timer again.
    killTimer(d_timer);
    if (!d_callback) {
        CHECKF(d_name);
        return true;
    }
    runStoredCallable(d_destroyed, d_callback, [](Callback& callback) { callback(); });
    return true;
}

void TSingleShotTimer::detach() {
    GCHECK(TimerManager::timerManager() != nullptr);
    if (!usable()) return;
    const bool armed = !d_timer.empty();
    d_detached =
        std::make_unique<DetachRecord>(DetachRecord{armed, armed ? d_timer.intervalMs : 0});
    if (armed) killTimer(d_timer);
    // A default thread id matches no running thread, so every call through usable() is refused
    // until attach.
    d_owner_thread = std::thread::id();
}

void TSingleShotTimer::attach() {
    GCHECK(TimerManager::timerManager() != nullptr);
    if (d_detached == nullptr) {
        CHECKF("");
        return;
    }
    d_owner_thread = std::this_thread::get_id();
    const DetachRecord record = *d_detached;
    // Cleared before start because usable() refuses while a detach record exists.
    d_detached.reset();
    if (record.armed) start(record.intervalMs);
}

}  // namespace NS_KERN
