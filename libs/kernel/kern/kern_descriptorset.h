// One of the kernel's three socket sets (read, write or exception): the handles that select()
// waits on, and an ordered map from socket to the object that handles its readiness.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "kern_servermanagers.h"
#include "platform_winsock.h"

namespace NS_KERN {

class DescriptorSet {
public:
    static constexpr unsigned kMaxSockets = NS_PLATFORM::FD_SETSIZE_WS;

    // type: 1 read, 2 write, 3 exception. eventCounter (may be null) counts dispatched events.
    // waitNumber (may be null) is the number of the last wait, advanced by whoever waits on
    // this set together with others; without one, each dispatch counts as a new wait.
    DescriptorSet(std::int32_t type, std::uint64_t* eventCounter,
                  const std::uint64_t* waitNumber = nullptr);
    DescriptorSet(const DescriptorSet&) = delete;
    DescriptorSet& operator=(const DescriptorSet&) = delete;

    // Registers fd; a socket already registered gets the new handler (logged when it had one).
    // Past kMaxSockets a socket is registered but never waited on.
    void addDescriptor(SOCKET fd, DescriptorInterface* handler);
    // During a dispatch pass the entry is only cleared and goes at the end of the pass.
    void removeDescriptor(SOCKET fd, DescriptorInterface* handler);
    void removeAll(DescriptorInterface* handler);

    // Calls the handlers of the ready sockets in ascending socket order. Entries removed during
    // the pass are skipped from then on; entries registered since the wait that produced the
    // ready set (a socket value reused after a close among them) wait for the next select, so
    // they never receive the readiness of their predecessor.
    void dispatch(const NS_PLATFORM::FdSet& ready);

    // Copies the handles to wait on (only the used part of the set).
    void copyTo(NS_PLATFORM::FdSet& out) const;

    void setDispatchEnabled(bool on) { d_dispatch_enabled = on; }
    bool dispatchEnabled() const { return d_dispatch_enabled; }
    bool dispatching() const { return d_dispatching; }
    std::int32_t type() const { return d_type; }
    std::size_t size() const { return d_handlers.size(); }
    bool empty() const { return d_handlers.empty(); }
    const NS_PLATFORM::FdSet& fdset() const { return d_fdset; }
    DescriptorInterface* handlerOf(SOCKET fd) const;  // null when absent or cleared

    void display(std::uint32_t logType) const;

private:
    struct Entry {
        DescriptorInterface* handler;
        std::uint64_t registeredAfterWait;  // the wait number current when it was registered
    };
    std::uint64_t waitNumber() const {
        return d_wait_number != nullptr ? *d_wait_number : d_own_wait_number;
    }
    void erase(std::map<SOCKET, Entry>::iterator it);
    void endDispatch();

    NS_PLATFORM::FdSet d_fdset;
    std::int32_t d_type;
    std::map<SOCKET, Entry> d_handlers;
    bool d_dispatching = false;
    bool d_purge_pending = false;
    bool d_dispatch_enabled = true;
    std::uint64_t* d_event_counter;
    const std::uint64_t* d_wait_number;
    std::uint64_t d_own_wait_number = 0;
    std::vector<SOCKET> d_ready;  // scratch for dispatch
};

}  // namespace NS_KERN
