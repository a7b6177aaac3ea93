#include "kern_servermanagers.h"

#include "core_assert.h"
#include "core_time.h"
#include "core_varargs.h"

namespace NS_KERN {

namespace {
thread_local TimerManager* t_timer_manager = nullptr;
thread_local DescriptorManager* t_descriptor_manager = nullptr;
}  // namespace

// ---- TimerManager ------------------------------------------------------------------------

TimerManager::TimerManager() {
    if (t_timer_manager != nullptr) {
        CHECKF("");
        return;
    }
    t_timer_manager = this;
}

TimerManager::~TimerManager() {
    if (t_timer_manager == this) {
        t_timer_manager = nullptr;
    } else {
        CHECKF("");
    }
}

TimerManager* TimerManager::timerManager() { return t_timer_manager; }

void TimerManager::display(std::uint32_t) {}

void TimerManager::htmlDisplay(std::string&) {}

std::int32_t TimerManager::countTimers(TimerInterface*) { return -1; }

void TimerManager::fireTimer(TimerInterface* owner, TimerId id) {
    if (owner->timerExpired(id)) return;
    if (isLive(id)) {
        // The owner still holds the timer, so it is still alive: name it and drop the timer.
        CHECKF(NS_CORE::format("unhandled timer %p:%s (%d)", static_cast<const void*>(owner),
                               owner->name(), id));
        removeTimer(id, owner);
    } else {
        // The timer went during the call (killed, or its owner destroyed): the owner must not
        // be read again.
        CHECKF(NS_CORE::format("unhandled timer %p:%s (%d)", static_cast<const void*>(owner), "?",
                               id));
    }
}

// ---- DescriptorManager -------------------------------------------------------------------

DescriptorManager::DescriptorManager() {
    d_stats.createdSeconds = NS_CORE::monotonicNow().seconds;
    if (t_descriptor_manager != nullptr) {
        CHECKF("");
        return;
    }
    t_descriptor_manager = this;
}

DescriptorManager::~DescriptorManager() {
    if (t_descriptor_manager == this) {
        t_descriptor_manager = nullptr;
    } else {
        CHECKF("");
    }
}

DescriptorManager* DescriptorManager::descriptorManager() { return t_descriptor_manager; }

}  // namespace NS_KERN
