// The kernel's video clock: a RegularTimer whose every expiry is one frame of the
// VideoClockManager.
#pragma once

#include <cstdint>

#include "kern_regulartimer.h"
#include "kern_videoclockmanager.h"

namespace NS_KERN {

class StdVideoClockManager : public RegularTimer, public VideoClockManager {
public:
    StdVideoClockManager() = default;
    ~StdVideoClockManager() override;

    void start(std::int32_t ms) override { RegularTimer::start(ms); }
    void stop() override { stopTimer(); }
    void tick() override { VideoClockManager::tick(); }

    bool isRunning() const { return timer() != nullptr; }
};

}  // namespace NS_KERN
