/*
 * Implements TActiveSocket: one socket whose read, write and exception registrations are recorded
 * as flags in d_tracked, with each readiness call turned into a SocketEvent callback. Every call
 * that changes registrations first passes usable(), which requires an attached object on the owner
 * thread. detach() saves the interest flags and drops the registrations. attach(), on another
 * thread, takes ownership and re-enables the saved flags. handleDescriptor runs the callable
 * through runStoredCallable with d_destroyed, so the callback may destroy the object.
 */
#include "kern_tactivesocket.h"

#include <utility>

#include "core_assert.h"
#include "kern_storedcall.h"

namespace NS_KERN {

TActiveSocket::TActiveSocket() : d_owner_thread(std::this_thread::get_id()) {}

TActiveSocket::~TActiveSocket() {
    // Tells a callback in progress that the object is gone, so the call path touches no member
    // after it returns.
    if (d_destroyed != nullptr) *d_destroyed = true;
    d_detached.reset();
    d_socket.close();
    d_func = nullptr;
}

bool TActiveSocket::usable() {
    if (d_detached != nullptr) {
        CHECKF("");
        return false;
    }
    if (d_owner_thread != std::this_thread::get_id()) {
        CHECKF("");
        return false;
    }
    return true;
}

void TActiveSocket::setFunc(Func func) {
    if (d_detached != nullptr) {
        CHECKF("");
        return;
    }
    d_func = std::move(func);
}

void TActiveSocket::setSocket(NS_CORE::SmartSocket&& socket) {
    // Inside the callback the callable is out of d_func (d_destroyed is set only then).
    GCHECK(d_func != nullptr || d_destroyed != nullptr);
    if (!usable()) return;
    // Drops the old registrations while d_tracked still names the old descriptor.
    if (d_socket.isOpen()) disableAll();
    d_socket = std::move(socket);  // closes the previous socket
    // A fresh record with no interests: a replacement socket starts unregistered, even if the old
    // one was waiting on events.
    d_tracked = TrackedFd{d_socket.get(), false, false, false};
}

void TActiveSocket::enable(SocketEvent event) {
    if (!usable()) return;
    // fd -1 means no socket has been set yet; the call is reported and changes nothing.
    if (d_tracked.fd == -1) {
        CHECKF("");
        return;
    }
    switch (event) {
        case SocketEvent::Read:
            // The flag guard makes a repeated enable register only once.
            if (!d_tracked.inRead) addRead(d_tracked);
            return;
        case SocketEvent::Write:
            if (!d_tracked.inWrite) addWrite(d_tracked);
            return;
        case SocketEvent::Exception:
            if (!d_tracked.inException) addException(d_tracked);
            return;
    }
    // Reached only for values outside the three enum cases, such as 0 or 4 cast in; reported, and
    // nothing is registered.
    CHECKF("");
}

void TActiveSocket::disable(SocketEvent event) {
    if (!usable()) return;
    if (d_tracked.fd == -1) {
        CHECKF("");
        return;
    }
    switch (event) {
        case SocketEvent::Read:
            if (d_tracked.inRead) removeRead(d_tracked);
            return;
        case SocketEvent::Write:
            if (d_tracked.inWrite) removeWrite(d_tracked);
            return;
        case SocketEvent::Exception:
            if (d_tracked.inException) removeException(d_tracked);
            return;
    }
    CHECKF("");
}

void TActiveSocket::disableAll() {
    if (!usable()) return;
    if (d_tracked.fd == -1) {
        CHECKF("");
        return;
    }
    if (d_tracked.inRead) removeRead(d_tracked);
    if (d_tracked.inWrite) removeWrite(d_tracked);
    if (d_tracked.inException) removeException(d_tracked);
}

// Unlike the calls that change registrations, this query refuses a detached object but does not
// check the owner thread.
bool TActiveSocket::isWaitingOn(SocketEvent event) {
    if (d_detached != nullptr) {
        CHECKF("");
        return false;
    }
    if (d_tracked.fd == -1) {
        CHECKF("");
        return false;
    }
    switch (event) {
        case SocketEvent::Read:
            return d_tracked.inRead;
        case SocketEvent::Write:
            return d_tracked.inWrite;
        case SocketEvent::Exception:
            return d_tracked.inException;
    }
    CHECKF("");
    return false;
}

void TActiveSocket::detach() {
    GCHECK(DescriptorManager::descriptorManager() != nullptr);
    if (!usable()) return;
    // Copied first, because disableAll below removes the registrations these flags describe.
    const TrackedFd interests = d_tracked;
    if (d_socket.isOpen()) disableAll();
    d_detached = std::make_unique<TrackedFd>(interests);
    // A default id matches no thread, so the owner check fails until attach() sets a real owner.
    d_owner_thread = std::thread::id();
}

void TActiveSocket::attach() {
    GCHECK(DescriptorManager::descriptorManager() != nullptr);
    if (d_detached == nullptr) {
        CHECKF("");
        return;
    }
    // Set before the enables below, which pass usable() only on the owner thread and only once
    // d_detached is reset.
    d_owner_thread = std::this_thread::get_id();
    const TrackedFd record = *d_detached;
    d_detached.reset();
    if (record.inRead) enable(SocketEvent::Read);
    if (record.inWrite) enable(SocketEvent::Write);
    if (record.inException) enable(SocketEvent::Exception);
}

void TActiveSocket::handleDescriptor(SOCKET, std::int32_t type) {
    if (!usable()) return;
    if (!d_func) {
        CHECKF("");
        return;
    }
    // Only 1, 2 and 3 are accepted; they become Read, Write and Exception, as the tests check.
    if (type < 1 || type > 3) {
        CHECKF("");
        return;
    }
    const auto event = static_cast<SocketEvent>(type);
    // The lambda passes the event to the stored callable; because d_destroyed is handed over, the
    // callback may delete this object.
    runStoredCallable(d_destroyed, d_func, [event](Func& func) { func(event); });
}

}  // namespace NS_KERN
