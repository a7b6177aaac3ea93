// A one-shot named timer bound to its owner thread; it can be detached from one kernel thread
// and attached to another, taking a pending shot along with its full interval.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "kern_timerinterface.h"

namespace NS_KERN {

class TSingleShotTimer : public TimerInterface {
public:
    using Callback = std::function<void()>;

    explicit TSingleShotTimer(const char* name);  // owner thread = the constructing thread
    ~TSingleShotTimer() override;

    const char* name() const override { return d_name; }
    bool timerExpired(TimerId id) override;

    void start(std::int64_t ms);
    void stop();
    // On the old kernel thread: remember whether a shot was pending and release the timer.
    void detach();
    // On the new kernel thread: take ownership and re-arm a pending shot with its full interval.
    void attach();

    bool isDetached() const { return d_detached != nullptr; }
    bool isRunning() const { return !d_timer.empty(); }

    // As for SingleShotTimer.
    Callback d_callback;
    TimerHandle d_timer;

private:
    struct DetachRecord {
        bool armed;
        std::int64_t intervalMs;
    };
    bool usable();  // attached and on the owner thread; reports otherwise

    const char* d_name;
    std::thread::id d_owner_thread;
    std::unique_ptr<DetachRecord> d_detached;
    bool* d_destroyed = nullptr;
};

}  // namespace NS_KERN
