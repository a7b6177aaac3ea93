// Shared periodic ticks: listeners that want a tick every n ms share one timer per interval.
// The thread's ClockTickManager holds one ClockTick per interval while that interval has
// listeners.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "kern_timerinterface.h"

namespace NS_KERN {

class ClockTickInterface {
public:
    ClockTickInterface() = default;
    ClockTickInterface(const ClockTickInterface&) = delete;
    ClockTickInterface& operator=(const ClockTickInterface&) = delete;
    // Leaves every tick of the thread's manager.
    virtual ~ClockTickInterface();

    // Zero-terminated; the default is the run-time type name.
    virtual const char* name() const;
    // false: remove me from this tick.
    virtual bool tick(TimerId id, std::int32_t intervalMs) = 0;
};

class ClockTickManager;

// One interval's timer and its listeners. Listeners are called from the last added to the
// first; a listener may leave (or be destroyed) during any call, and one added during a tick
// is first called on the next.
class ClockTick : public TimerInterface {
public:
    ClockTick(ClockTickManager* manager, std::int32_t intervalMs);
    // Listeners still registered are a fault of their owners: logged and reported once.
    ~ClockTick() override;

    bool timerExpired(TimerId id) override;

    // Answers false when the listener was already there or the timer could not be started.
    bool addListener(ClockTickInterface* listener);
    // Answers whether the listener was registered here.
    bool removeListener(ClockTickInterface* listener);

    std::int32_t intervalMs() const { return d_interval_ms; }
    std::size_t listenerCount() const;
    std::uint64_t tickCount() const { return d_tick_count; }
    bool isRunning() const { return !d_timer.empty(); }
    TimerId timerId() const { return d_timer.id; }

private:
    void compact();

    ClockTickManager* d_manager;
    std::vector<ClockTickInterface*> d_listeners;  // null: left during a tick
    std::int32_t d_interval_ms;
    TimerHandle d_timer;
    std::uint64_t d_tick_count = 0;
    bool d_in_tick = false;
};

// The thread's collection of ClockTicks, one per interval. A tick left without listeners stops
// at once and is destroyed on the next loop pass.
class ClockTickManager : public TimerInterface {
public:
    ClockTickManager();  // takes the thread's slot
    ~ClockTickManager() override;

    static ClockTickManager* manager();  // the calling thread's manager or null

    bool timerExpired(TimerId id) override;

    // Listens every intervalMs (0 or more) from now on.
    bool addListener(ClockTickInterface* listener, std::int32_t intervalMs);
    // Removes the listener from every tick; answers whether it was found.
    bool removeListener(ClockTickInterface* listener);

    // The tick of an interval (null when there is none).
    ClockTick* clockTick(std::int32_t intervalMs) const;
    std::size_t tickCount() const { return d_ticks.size(); }

private:
    friend class ClockTick;
    void tickEmptied();  // schedules the removal of empty ticks

    std::map<std::int32_t, std::unique_ptr<ClockTick>> d_ticks;
    TimerHandle d_cleanup;
};

}  // namespace NS_KERN
