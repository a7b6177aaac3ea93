// The two per-thread kernel services: the timer manager and the descriptor manager. Each
// thread has at most one of each, reached through a thread-local accessor; timer and socket
// calls act on the calling thread's services.
#pragma once

#include <cstdint>
#include <string>

#include "kern_timerinterface.h"
#include "platform_winsock.h"

namespace NS_KERN {

using SOCKET = NS_PLATFORM::SOCKET;

class DescriptorInterface;

class TimerManager {
public:
    // Takes the calling thread's slot (a taken slot is reported and left as it was).
    TimerManager();
    TimerManager(const TimerManager&) = delete;
    TimerManager& operator=(const TimerManager&) = delete;
    virtual ~TimerManager();

    static TimerManager* timerManager();  // the calling thread's manager or null

    virtual void display(std::uint32_t logType);
    virtual void htmlDisplay(std::string& out);
    virtual TimerId insertTimer(std::int32_t ms, TimerInterface* owner) = 0;
    virtual std::int32_t removeTimers(TimerInterface* owner) = 0;
    virtual void removeTimer(TimerId id, TimerInterface* owner) = 0;
    virtual std::int32_t countTimers(TimerInterface* owner);  // -1: cannot count

protected:
    // Calls owner->timerExpired(id). An unhandled timer is reported and removed so that it
    // never fires again; when the owner let go of the timer during the call (killed it or was
    // destroyed) the owner is not touched again.
    void fireTimer(TimerInterface* owner, TimerId id);
    // Whether id is still a live timer of this manager (used after a call that answered false).
    virtual bool isLive(TimerId id) const = 0;
};

class DescriptorManager {
public:
    DescriptorManager();
    DescriptorManager(const DescriptorManager&) = delete;
    DescriptorManager& operator=(const DescriptorManager&) = delete;
    virtual ~DescriptorManager();

    static DescriptorManager* descriptorManager();  // the calling thread's manager or null

    virtual void display(std::uint32_t logType) = 0;
    virtual void addWrite(SOCKET fd, DescriptorInterface* handler) = 0;
    virtual void removeWrite(SOCKET fd, DescriptorInterface* handler) = 0;
    virtual void addRead(SOCKET fd, DescriptorInterface* handler) = 0;
    virtual void removeRead(SOCKET fd, DescriptorInterface* handler) = 0;
    virtual void addException(SOCKET fd, DescriptorInterface* handler) = 0;
    virtual void removeException(SOCKET fd, DescriptorInterface* handler) = 0;
    virtual void removeAll(DescriptorInterface* handler) = 0;
    virtual void disableDispatch() = 0;
    virtual void enableDispatch() = 0;

    // Statistics, never shown to an operator.
    struct Statistics {
        std::int64_t createdSeconds = 0;
        std::uint64_t readEvents = 0;
        std::uint64_t writeEvents = 0;
        std::uint64_t adds = 0;
        std::uint64_t destructions = 0;
    };
    Statistics& statistics() { return d_stats; }

protected:
    Statistics d_stats;
};

}  // namespace NS_KERN
