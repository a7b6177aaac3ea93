/*
 * Drives a Watchdog from the kernel's timer queue. Construction resets the watchdog and arms a
 * timer of its interval, each expiry of that timer beats the watchdog, and restart() repeats the
 * reset and re-arm. create and install make this class the kernel's heartbeat factory.
 */
#include "kern_kernelwatchdog.h"

#include <utility>

#include "kern_kernel.h"

namespace NS_KERN {

KernelWatchdog::KernelWatchdog(std::int32_t intervalMs, std::int32_t timeoutMs)
    : KernelWatchdog(intervalMs, timeoutMs, Watchdog::Actions{}) {}

KernelWatchdog::KernelWatchdog(std::int32_t intervalMs, std::int32_t timeoutMs,
                               Watchdog::Actions actions)
    : d_watchdog(intervalMs, timeoutMs, std::move(actions)) {
    d_watchdog.reset();
    restartTimer(d_timer, d_watchdog.interval());
}

KernelWatchdog::~KernelWatchdog() = default;

bool KernelWatchdog::timerExpired(TimerId id) {
    // Expiries of other timers answer false and leave the counter alone.
    if (id != d_timer.id) return false;
    d_watchdog.beat();
    return true;
}

void KernelWatchdog::restart() {
    d_watchdog.reset();
    restartTimer(d_timer, d_watchdog.interval());
}

std::unique_ptr<TimerInterface> KernelWatchdog::create(std::int32_t intervalMs,
                                                       std::int32_t timeoutMs) {
    return std::make_unique<KernelWatchdog>(intervalMs, timeoutMs);
}

void KernelWatchdog::install() { Kernel::setHeartbeatFactory(&KernelWatchdog::create); }

}  // namespace NS_KERN
