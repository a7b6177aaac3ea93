// The thread's frame clock: listeners get a call per frame with the frame count. The concrete
// clock (StdVideoClockManager) decides what drives the frames.
#pragma once

#include <cstdint>
#include <list>

namespace NS_KERN {

class VideoClockListener {
public:
    VideoClockListener() = default;
    VideoClockListener(const VideoClockListener&) = delete;
    VideoClockListener& operator=(const VideoClockListener&) = delete;
    // Leaves the thread's video clock.
    virtual ~VideoClockListener();

    // frameValue: the thread's frame value (setFrameValue), -1 unless set.
    virtual void tick(std::int32_t frameCount, std::int32_t frameValue) = 0;
};

class VideoClockManager {
public:
    VideoClockManager();  // takes the thread's slot
    VideoClockManager(const VideoClockManager&) = delete;
    VideoClockManager& operator=(const VideoClockManager&) = delete;
    virtual ~VideoClockManager();

    virtual void start(std::int32_t ms) = 0;
    virtual void stop() = 0;

    static VideoClockManager* singleton();  // the calling thread's clock or null

    // One frame: counts it and calls every listener; a listener may leave (or add another,
    // which is first called on the next frame) during its call.
    void tick();

    bool addListener(VideoClockListener* listener);     // false when already there
    bool removeListener(VideoClockListener* listener);  // false when not there
    std::size_t listenerCount() const { return d_listeners.size(); }
    std::int32_t frameCount() const { return d_frame_count; }

    static void setFrameValue(std::int32_t value);  // per thread
    static std::int32_t frameValue();

private:
    std::list<VideoClockListener*> d_listeners;
    std::list<VideoClockListener*>::iterator d_position;  // the next listener of a running tick
    bool d_in_tick = false;
    std::int32_t d_frame_count = 0;
};

}  // namespace NS_KERN
