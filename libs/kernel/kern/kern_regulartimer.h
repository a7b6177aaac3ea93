// A timer object that calls its owner's tick at a regular interval. In drift-compensated mode
// every expiry is re-aimed at start + k x interval, so late passes and slow callbacks do not
// add up.
#pragma once

#include <cstdint>
#include <memory>

#include "kern_timerinterface.h"

namespace NS_KERN {

class RegularTimer {
public:
    // One running interval of a RegularTimer.
    class Timer : public TimerInterface {
    public:
        Timer(RegularTimer* owner, std::int32_t mode, std::int32_t intervalMs);
        bool timerExpired(TimerId id) override;

        std::int32_t mode() const { return d_mode; }
        std::int32_t intervalMs() const { return d_interval_ms; }
        std::uint64_t expiryCount() const { return d_count; }
        TimerId timerId() const { return d_timer.id; }

    private:
        friend class RegularTimer;
        RegularTimer* d_owner;
        TimerHandle d_timer;
        std::int32_t d_mode;
        std::int32_t d_interval_ms;
        std::int64_t d_start_ns = 0;  // Stopwatch::now at the start (mode 1)
        std::uint64_t d_count = 0;
    };

    static constexpr std::int32_t kDriftCompensated = 1;

    RegularTimer() = default;
    RegularTimer(const RegularTimer&) = delete;
    RegularTimer& operator=(const RegularTimer&) = delete;
    virtual ~RegularTimer();

    virtual void tick() = 0;

    // Replaces the running interval by a new one of ms; answers its timer id (0: not started).
    TimerId start(std::int32_t ms);
    // Stops the running interval, if any.
    void stopTimer();
    const Timer* timer() const { return d_timer.get(); }

    // The mode new Timers of the calling thread take (0 plain, 1 drift-compensated). The kernel
    // loop sets it to 0 whenever it starts.
    static void setDriftCompensation(std::int32_t mode);
    static std::int32_t driftCompensation();

private:
    std::unique_ptr<Timer> d_timer;
};

}  // namespace NS_KERN
