/*
 * Groups tick listeners by interval, with one ClockTick and one timer per interval, under a
 * manager kept per thread. On each expiry a tick calls its listeners and drops any whose tick
 * returns false. Removals made during a pass leave null holes that are compacted afterwards. When
 * a tick runs out of listeners it kills its timer and tells the manager, which erases empty ticks
 * later from a zero-delay cleanup timer. Listener destructors unregister themselves through the
 * thread's manager.
 */
#include "kern_clocktickmanager.h"

#include <algorithm>
#include <typeinfo>

#include "core_assert.h"
#include "core_log.h"
#include "core_varargs.h"
#include "kern_typename.h"

namespace NS_KERN {

namespace {

// One manager per thread, registered by its constructor; listener destructors find it through
// manager().
thread_local ClockTickManager* s_singleton = nullptr;

}  // namespace

// ---- ClockTickInterface ------------------------------------------------------------------

ClockTickInterface::~ClockTickInterface() {
    // Unregisters from every tick of the calling thread's manager, so no timer calls a destroyed
    // listener. With no manager on this thread, nothing is done.
    if (ClockTickManager* manager = ClockTickManager::manager()) manager->removeListener(this);
}

const char* ClockTickInterface::name() const { return readableTypeName(typeid(*this)); }

// ---- ClockTick ---------------------------------------------------------------------------

ClockTick::ClockTick(ClockTickManager* manager, std::int32_t intervalMs)
    : d_manager(manager), d_interval_ms(intervalMs) {}

// Reports only the first listener still registered, skipping holes, then drops the rest without
// calling them.
ClockTick::~ClockTick() {
    for (ClockTickInterface* listener : d_listeners) {
        if (listener == nullptr) continue;
        NS_LOG(NS_CORE::LOG_CRIT, "ticks still running (%dms)", d_interval_ms);
        CHECKF(NS_CORE::format("%dms:%s", d_interval_ms, listener->name()));
        break;
    }
    d_listeners.clear();
}

// Holes left during a tick are not counted.
std::size_t ClockTick::listenerCount() const {
    return static_cast<std::size_t>(std::count_if(d_listeners.begin(), d_listeners.end(),
                                                  [](auto* l) { return l != nullptr; }));
}

// A null or already registered listener fails a check. The timer starts only with the first
// listener, and if it cannot start, the listener is not added.
bool ClockTick::addListener(ClockTickInterface* listener) {
    if (listener == nullptr ||
        std::find(d_listeners.begin(), d_listeners.end(), listener) != d_listeners.end()) {
        CHECKF(NS_CORE::format("%dms", d_interval_ms));
        return false;
    }
    if (d_timer.empty()) {
        startTimer(d_timer, d_interval_ms);
        if (d_timer.empty()) return false;
    }
    d_listeners.push_back(listener);
    return true;
}

bool ClockTick::removeListener(ClockTickInterface* listener) {
    auto it = std::find(d_listeners.begin(), d_listeners.end(), listener);
    // Null is refused even though holes are stored as null.
    if (listener == nullptr || it == d_listeners.end()) return false;
    *it = nullptr;
    // During a tick the entry stays as a hole, so the indices of the running pass hold.
    if (!d_in_tick) compact();
    return true;
}

// Removes holes. When no listeners remain, the timer stops and the manager is told, which erases
// the tick later rather than here.
void ClockTick::compact() {
    d_listeners.erase(std::remove(d_listeners.begin(), d_listeners.end(), nullptr),
                      d_listeners.end());
    if (d_listeners.empty() && !d_timer.empty()) {
        killTimer(d_timer);
        if (d_manager != nullptr) d_manager->tickEmptied();
    }
}

// Example: with listeners [A, B, C], C runs first. If C removes A, A's slot becomes a hole and is
// skipped at index 0. A listener that C adds is appended at index 3 and waits for the next expiry.
// d_in_tick keeps removeListener from compacting under this loop.
bool ClockTick::timerExpired(TimerId) {
    d_in_tick = true;
    // By index, from the last: listeners added during the pass lie beyond the start.
    for (std::size_t i = d_listeners.size(); i-- > 0;) {
        ClockTickInterface* listener = d_listeners[i];
        if (listener == nullptr) continue;
        // Counts listener calls, not expiries.
        ++d_tick_count;
        if (!listener->tick(d_timer.id, d_interval_ms)) d_listeners[i] = nullptr;
    }
    d_in_tick = false;
    compact();
    return true;
}

// ---- ClockTickManager --------------------------------------------------------------------

ClockTickManager::ClockTickManager() {
    GCHECK(s_singleton == nullptr);
    s_singleton = this;
}

// Clearing destroys every ClockTick, and their destructors report any listeners still registered.
ClockTickManager::~ClockTickManager() {
    GCHECK(s_singleton == this);
    if (s_singleton == this) s_singleton = nullptr;
    d_ticks.clear();
}

ClockTickManager* ClockTickManager::manager() { return s_singleton; }

bool ClockTickManager::addListener(ClockTickInterface* listener, std::int32_t intervalMs) {
    // Negative intervals fail a check; every other interval gets one ClockTick, made on first use.
    if (intervalMs < 0) {
        CHECKF(std::to_string(intervalMs));
        return false;
    }
    std::unique_ptr<ClockTick>& slot = d_ticks[intervalMs];
    if (!slot) slot = std::make_unique<ClockTick>(this, intervalMs);
    return slot->addListener(listener);
}

bool ClockTickManager::removeListener(ClockTickInterface* listener) {
    bool found = false;
    // found stands after ||, so every tick is asked even after a match.
    for (auto& [interval, tick] : d_ticks) found = tick->removeListener(listener) || found;
    return found;
}

ClockTick* ClockTickManager::clockTick(std::int32_t intervalMs) const {
    auto it = d_ticks.find(intervalMs);
    // Null when no tick was made for that interval or cleanup has erased it.
    return it == d_ticks.end() ? nullptr : it->second.get();
}

// At most one cleanup timer is pending, and ticks emptied meanwhile are handled by the same pass.
void ClockTickManager::tickEmptied() {
    // Not here: the emptied tick may be inside its own timerExpired.
    if (d_cleanup.empty()) setZeroTimer(d_cleanup);
}

bool ClockTickManager::timerExpired(TimerId id) {
    // Any other id is not this manager's cleanup timer, so false is returned.
    if (id != d_cleanup.id) return false;
    killTimer(d_cleanup);
    // Only ticks still empty when the timer fires are erased; a tick refilled since then is kept.
    std::erase_if(d_ticks, [](const auto& entry) { return entry.second->listenerCount() == 0; });
    return true;
}

}  // namespace NS_KERN
