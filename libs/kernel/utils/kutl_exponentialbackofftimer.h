// A reusable kernel timer whose interval grows with every start: each start arms one expiry
// with the current interval and advances it (multiplied, or stepped in additive mode), capped
// at a maximum, optionally with jitter.
#pragma once

#include <cstdint>
#include <functional>

#include "kern_timerinterface.h"

namespace NS_KUTL {

class ExponentialBackoffTimer : public NS_KERN::TimerInterface {
public:
    using Callback = std::function<void()>;

    // name: a static text that outlives the timer. Defaults: no minimum, maximum 60000 ms,
    // multiplier 2.0, multiplicative, no jitter.
    explicit ExponentialBackoffTimer(const char* name);
    // Also configures (see configure).
    ExponentialBackoffTimer(const char* name, std::int64_t initialMs, std::int64_t maximumMs,
                            double multiplier);
    ~ExponentialBackoffTimer() override;

    const char* name() const override { return d_name; }
    bool timerExpired(NS_KERN::TimerId id) override;

    // A maximum not above the initial interval becomes initial + 60000, a multiplier below
    // 1.05 becomes 2.0 (each a failed check). The initial interval is also the minimum.
    void configure(double multiplier, std::int64_t initialMs, std::int64_t maximumMs);
    // Arms one expiry after the current interval, then advances the interval.
    void start();
    bool isActive() const { return !d_timer.empty(); }
    // Back to the minimum interval (the pending expiry, if any, stays).
    void reset();
    void stop() { killTimer(d_timer); }

    void setMultiplicative(bool on) { d_multiplicative = on; }
    void setStep(std::int64_t stepMs) { d_step = stepMs; }
    void setJitter(std::int64_t jitterMs) { d_jitter = jitterMs; }

    std::int64_t previousMs() const { return d_previous; }
    std::int64_t currentMs() const { return d_current; }
    std::int64_t minimumMs() const { return d_minimum; }
    std::int64_t maximumMs() const { return d_maximum; }
    double multiplier() const { return d_multiplier; }

    // Assigned by the owner; runs on expiry and may destroy the timer or its owner.
    Callback d_callback;
    NS_KERN::TimerHandle d_timer;

private:
    const char* d_name;
    bool d_multiplicative = true;
    std::int64_t d_previous = 0;
    std::int64_t d_current = 0;
    std::int64_t d_minimum = 0;
    std::int64_t d_maximum = 60000;
    std::int64_t d_step = 0;
    double d_multiplier = 2.0;
    std::int64_t d_jitter = 0;
    bool* d_destroyed = nullptr;
};

}  // namespace NS_KUTL
