/*
 * A per-thread frame clock. Each thread holds at most one manager in a thread_local slot, and
 * listeners remove themselves from their thread's manager when destroyed. tick walks the list
 * through the member iterator d_position, so removeListener can step it past an entry that is
 * erased mid-tick.
 */
#include "kern_videoclockmanager.h"

#include <algorithm>

#include "core_assert.h"

namespace NS_KERN {

namespace {
thread_local VideoClockManager* s_singleton = nullptr;
// Starts at -1 on each thread until setFrameValue is called there.
thread_local std::int32_t s_frame_value = -1;
}  // namespace

VideoClockListener::~VideoClockListener() {
    // Does nothing when this thread has no clock; on another thread's clock the search finds
    // nothing and returns false.
    if (VideoClockManager* clock = VideoClockManager::singleton()) clock->removeListener(this);
}

// d_position rests at end() outside a tick.
VideoClockManager::VideoClockManager() : d_position(d_listeners.end()) {
    GCHECK(s_singleton == nullptr);
    s_singleton = this;
}

VideoClockManager::~VideoClockManager() {
    GCHECK(s_singleton == this);
    // Only clears the slot when this clock holds it, so a clock that was never registered leaves
    // the current one in place.
    if (s_singleton == this) s_singleton = nullptr;
    d_listeners.clear();
}

VideoClockManager* VideoClockManager::singleton() { return s_singleton; }

void VideoClockManager::setFrameValue(std::int32_t value) { s_frame_value = value; }

std::int32_t VideoClockManager::frameValue() { return s_frame_value; }

bool VideoClockManager::addListener(VideoClockListener* listener) {
    if (listener == nullptr ||
        std::find(d_listeners.begin(), d_listeners.end(), listener) != d_listeners.end()) {
        CHECKF("");
        return false;
    }
    // New listeners go to the front, so a running tick (which walks to the back) skips them.
    d_listeners.push_front(listener);
    return true;
}

bool VideoClockManager::removeListener(VideoClockListener* listener) {
    auto it = std::find(d_listeners.begin(), d_listeners.end(), listener);
    if (it == d_listeners.end()) return false;
    // When the listener being erased is the next one due, d_position moves past it first, so the
    // loop never holds an erased iterator.
    if (d_in_tick && it == d_position) ++d_position;
    d_listeners.erase(it);
    return true;
}

void VideoClockManager::tick() {
    ++d_frame_count;
    // A nested tick still counts the frame; only the listener pass is skipped.
    if (d_in_tick) return;  // a listener that drives a frame itself gets no nested pass
    d_in_tick = true;
    d_position = d_listeners.begin();
    while (d_position != d_listeners.end()) {
        VideoClockListener* listener = *d_position;
        // Advanced before the call, so a listener that removes itself erases an entry the loop has
        // already left.
        ++d_position;
        listener->tick(d_frame_count, s_frame_value);
    }
    d_in_tick = false;
    d_position = d_listeners.end();
}

}  // namespace NS_KERN
