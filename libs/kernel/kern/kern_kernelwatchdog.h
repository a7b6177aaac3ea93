// The kernel side of the watchdog: a timer on the kernel thread that moves the watchdog's
// heartbeat counter for as long as the loop makes progress.
#pragma once

#include <cstdint>
#include <memory>

#include "core_watchdog.h"
#include "kern_timerinterface.h"

namespace NS_KERN {

class KernelWatchdog : public TimerInterface {
public:
    // Starts the watchdog thread and the heartbeat timer of the calling thread's kernel.
    KernelWatchdog(std::int32_t intervalMs, std::int32_t timeoutMs);
    // With the watchdog's firing replaced (tests).
    KernelWatchdog(std::int32_t intervalMs, std::int32_t timeoutMs, Watchdog::Actions actions);
    // Stops the watchdog thread first, then the timer goes.
    ~KernelWatchdog() override;

    bool timerExpired(TimerId id) override;
    // Resumes the heartbeat: counter 1 and a fresh full interval.
    void restart();

    const Watchdog& watchdog() const { return d_watchdog; }
    const TimerHandle& timer() const { return d_timer; }

    // The kernel's heartbeat factory: one KernelWatchdog per run of the main thread's loop.
    static std::unique_ptr<TimerInterface> create(std::int32_t intervalMs, std::int32_t timeoutMs);
    // Installs create as the kernel's heartbeat factory.
    static void install();

private:
    TimerHandle d_timer;
    Watchdog d_watchdog;
};

}  // namespace NS_KERN
