// A named timer that fires once: it is killed before its function runs.
#pragma once

#include <cstdint>
#include <functional>

#include "kern_timerinterface.h"

namespace NS_KERN {

class SingleShotTimer : public TimerInterface {
public:
    using Callback = std::function<void()>;

    explicit SingleShotTimer(const char* name);  // static text that outlives the timer
    ~SingleShotTimer() override;

    const char* name() const override { return d_name; }
    bool timerExpired(TimerId id) override;

    // Arms the timer to fire once after ms (0: on the next loop pass); re-arming replaces the
    // pending shot. A duration that does not fit 32 bits is reported and leaves it stopped.
    void start(std::int64_t ms);
    void stop() { killTimer(d_timer); }
    bool isRunning() const { return !d_timer.empty(); }

    // Assigned by the owner after construction; may destroy the timer or its owner (as for
    // RepeatTimer, the callable survives until it returns; the member is empty while it runs).
    Callback d_callback;
    TimerHandle d_timer;

private:
    const char* d_name;
    bool* d_destroyed = nullptr;
};

}  // namespace NS_KERN
