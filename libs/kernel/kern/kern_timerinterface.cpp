/*
 * Implements the owner side of timers. Every call goes through TimerManager::timerManager() for
 * the current thread, and d_num_active_timers counts the ids given to this object and not yet
 * killed. The handle helpers wrap setTimer and killTimer, so a TimerHandle keeps both the id and
 * the last interval used.
 */
#include "kern_timerinterface.h"

#include <typeinfo>

#include "core_assert.h"
#include "core_varargs.h"
#include "kern_servermanagers.h"
#include "kern_typename.h"

namespace NS_KERN {

TimerInterface::~TimerInterface() {
    TimerManager* manager = TimerManager::timerManager();
    // No manager or no counted timers means there is nothing to remove.
    if (manager == nullptr || d_num_active_timers <= 0) return;
    const std::int32_t num_removed = manager->removeTimers(this);
    // An answer of -1 is accepted as well as an exact match with this object's count.
    GCHECK_MSG(num_removed == -1 || num_removed == d_num_active_timers,
               NS_CORE::format("%d removed, expected %d", num_removed, d_num_active_timers));
}

const char* TimerInterface::name() const { return readableTypeName(typeid(*this)); }

TimerId TimerInterface::setTimer(std::int32_t ms) {
    if (ms < 0) {
        CHECKF(std::to_string(ms));
        return 0;
    }
    TimerManager* manager = TimerManager::timerManager();
    if (manager == nullptr) {
        CHECKF(NS_CORE::format("called without manager in %s (too early or late)", name()));
        return 0;
    }
    const TimerId id = manager->insertTimer(ms, this);
    if (id <= 0) {
        CHECKF(std::to_string(ms));
        return 0;
    }
    ++d_num_active_timers;
    return id;
}

void TimerInterface::killTimer(TimerId id) {
    // Ids of 0 or less are reported; the id is not checked against this owner here.
    if (!isTimerSet(id)) {
        CHECKF("");
        return;
    }
    // Counted down before the manager check, so a kill after the manager is gone still lowers the
    // count.
    --d_num_active_timers;
    TimerManager* manager = TimerManager::timerManager();
    if (manager == nullptr) {
        CHECKF(NS_CORE::format("killTimer called too late in %s", name()));
        return;
    }
    manager->removeTimer(id, this);
}

void TimerInterface::killTimer(TimerHandle& handle) {
    if (handle.empty()) return;
    killTimer(handle.id);
    handle.reset();
}

TimerId TimerInterface::restartTimer(TimerHandle& handle, std::int32_t ms) {
    killTimer(handle);
    // The interval is stored even when setTimer fails and leaves the id at 0.
    handle.intervalMs = ms;
    handle.id = setTimer(ms);
    return handle.id;
}

void TimerInterface::startTimer(TimerHandle& handle, std::int32_t ms) {
    // Only reported: restartTimer still kills the old timer and sets a new one.
    if (!handle.empty()) CHECKF(NS_CORE::format("timer already set for '%s'", name()));
    restartTimer(handle, ms);
}

bool TimerInterface::setZeroTimer(TimerHandle& handle) {
    if (!handle.empty()) return false;
    handle.intervalMs = 0;
    handle.id = setTimer(0);
    return !handle.empty();
}

}  // namespace NS_KERN
