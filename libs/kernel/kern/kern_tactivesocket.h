// A socket owner bound to its thread that turns readiness into SocketEvent callbacks. It can
// be detached from one kernel thread and attached to another, keeping its interests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "core_smartsocket.h"
#include "kern_descriptorinterface.h"

namespace NS_KERN {

class TActiveSocket : public DescriptorInterface {
public:
    using Func = std::function<void(SocketEvent)>;

    TActiveSocket();  // owner thread = the constructing thread
    // Closes the socket; the base class then drops any registration left.
    ~TActiveSocket() override;

    void setFunc(Func func);
    // Takes the socket (the source is left empty) after dropping the registrations of the
    // current one, which is closed.
    void setSocket(NS_CORE::SmartSocket&& socket);

    void enable(SocketEvent event);   // registers once
    void disable(SocketEvent event);  // drops one registration when present
    void disableAll();                // read, write, exception
    bool isWaitingOn(SocketEvent event);
    bool isWaitingOnRead() { return isWaitingOn(SocketEvent::Read); }
    bool isWaitingOnWrite() { return isWaitingOn(SocketEvent::Write); }

    void detach();  // on the old kernel thread: remember the interests, drop the registrations
    void attach();  // on the new kernel thread: register the remembered interests again

    // The callback may destroy this object: it is not touched afterwards, and the callable
    // survives until it returns.
    void handleDescriptor(SOCKET fd, std::int32_t type) override;

    bool isDetached() const { return d_detached != nullptr; }
    const NS_CORE::SmartSocket& socket() const { return d_socket; }
    NS_CORE::SmartSocket& socket() { return d_socket; }
    const TrackedFd& tracked() const { return d_tracked; }

private:
    bool usable();  // attached, on the owner thread; reports otherwise

    Func d_func;
    NS_CORE::SmartSocket d_socket;
    TrackedFd d_tracked;
    std::thread::id d_owner_thread;
    std::unique_ptr<TrackedFd> d_detached;
    bool* d_destroyed = nullptr;  // set only while the callable runs (out of d_func)
};

}  // namespace NS_KERN
