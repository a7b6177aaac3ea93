// A named periodic timer that calls a function for as long as the function answers true.
#pragma once

#include <cstdint>
#include <functional>

#include "kern_timerinterface.h"

namespace NS_KERN {

class RepeatTimer : public TimerInterface {
public:
    using Callback = std::function<bool()>;

    // name: static text that outlives the timer (see NS_KERN_TIMER_NAME).
    explicit RepeatTimer(const char* name);
    ~RepeatTimer() override;

    const char* name() const override { return d_name; }
    bool timerExpired(TimerId id) override;

    // Arms (or re-arms) the timer with period ms; 0 makes a zero timer. A duration that does
    // not fit 32 bits is reported and leaves the timer stopped.
    void start(std::int64_t ms);
    void stop() { killTimer(d_timer); }
    bool isRunning() const { return !d_timer.empty(); }

    // Assigned by the owner after construction; false stops the timer. The callback may
    // destroy the timer (or its owner): the timer is not touched afterwards and the callable
    // itself survives until it returns. While it runs the member is empty.
    Callback d_callback;
    TimerHandle d_timer;

private:
    const char* d_name;
    bool* d_destroyed = nullptr;  // set by the destructor while a callback runs
};

}  // namespace NS_KERN
