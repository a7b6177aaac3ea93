#include "kern_descriptorset.h"

#include <algorithm>
#include <cstring>

#include "core_assert.h"
#include "core_log.h"
#include "core_varargs.h"
#include "kern_descriptorinterface.h"

namespace NS_KERN {

DescriptorSet::DescriptorSet(std::int32_t type, std::uint64_t* eventCounter,
                             const std::uint64_t* waitNumber)
    : d_type(type), d_event_counter(eventCounter), d_wait_number(waitNumber) {
    NS_PLATFORM::fdZero(&d_fdset);
}

void DescriptorSet::addDescriptor(SOCKET fd, DescriptorInterface* handler) {
    auto it = d_handlers.find(fd);
    if (it != d_handlers.end()) {
        Entry& entry = it->second;
        if (entry.handler != nullptr) {
            NS_LOG(NS_CORE::LOG_WARN, "(%d,%p) - already exists with notifier %p", fd,
                   static_cast<const void*>(handler), static_cast<const void*>(entry.handler));
        } else {
            // Cleared earlier in this pass: a new registration, possibly of a new socket with
            // the same value, so the readiness already collected is not its own.
            entry.registeredAfterWait = waitNumber();
        }
        entry.handler = handler;
        return;
    }
    d_handlers.emplace(fd, Entry{handler, waitNumber()});
    if (d_fdset.fd_count < kMaxSockets) NS_PLATFORM::fdSet(fd, &d_fdset);
}

void DescriptorSet::erase(std::map<SOCKET, Entry>::iterator it) {
    NS_PLATFORM::fdClr(it->first, &d_fdset);
    d_handlers.erase(it);
}

void DescriptorSet::removeDescriptor(SOCKET fd, DescriptorInterface* handler) {
    auto it = d_handlers.find(fd);
    if (it == d_handlers.end()) {
        if (NS_CORE::Assert::level() >= 1 && NS_PLATFORM::fdIsSet(fd, &d_fdset)) {
            NS_CORE::reportCheck("!__WSAFDIsSet((SOCKET)(fd.get()), (fd_set  *)(&d_fdset))",
                                 NS_FILE_STEM, __LINE__, 1, "");
        }
        CHECKF(
            NS_CORE::format("type=%d,fd=%d,n=%p", d_type, fd, static_cast<const void*>(handler)));
        return;
    }
    if (it->second.handler != handler) {
        CHECKF("");
        return;
    }
    if (d_dispatching) {
        it->second.handler = nullptr;
        d_purge_pending = true;
        return;
    }
    erase(it);
}

void DescriptorSet::removeAll(DescriptorInterface* handler) {
    for (auto it = d_handlers.begin(); it != d_handlers.end();) {
        if (it->second.handler != handler) {
            ++it;
        } else if (d_dispatching) {
            it->second.handler = nullptr;
            d_purge_pending = true;
            ++it;
        } else {
            auto next = std::next(it);
            erase(it);
            it = next;
        }
    }
    if (handler == nullptr && !d_dispatching) d_purge_pending = false;
}

void DescriptorSet::dispatch(const NS_PLATFORM::FdSet& ready) {
    d_dispatching = true;
    if (d_wait_number == nullptr) ++d_own_wait_number;
    const std::uint64_t wait = waitNumber();
    // The ready list is short; walking it in ascending order and looking each socket up gives
    // the same calls as walking the whole map with a membership test per entry.
    d_ready.assign(ready.fd_array,
                   ready.fd_array + std::min<unsigned>(ready.fd_count, kMaxSockets));
    std::sort(d_ready.begin(), d_ready.end());
    for (SOCKET fd : d_ready) {
        if (!d_dispatch_enabled) break;
        auto it = d_handlers.find(fd);
        if (it == d_handlers.end()) continue;
        const Entry& entry = it->second;
        if (entry.handler == nullptr || entry.registeredAfterWait >= wait) continue;
        if (d_event_counter != nullptr) ++*d_event_counter;
        // Entries are never erased while dispatching, so the map stays valid across the call.
        try {
            entry.handler->handleDescriptor(fd, d_type);
        } catch (...) {
            // The exception goes on to the loop's caller with the set in order.
            endDispatch();
            throw;
        }
    }
    endDispatch();
}

void DescriptorSet::endDispatch() {
    d_dispatching = false;
    // Also after a pass cut short: a cleared socket left in the set may be closed already,
    // and select() fails on a handle that is not open.
    if (d_purge_pending) removeAll(nullptr);
}

void DescriptorSet::copyTo(NS_PLATFORM::FdSet& out) const {
    out.fd_count = d_fdset.fd_count;
    std::memcpy(out.fd_array, d_fdset.fd_array, sizeof(SOCKET) * d_fdset.fd_count);
}

DescriptorInterface* DescriptorSet::handlerOf(SOCKET fd) const {
    auto it = d_handlers.find(fd);
    return it == d_handlers.end() ? nullptr : it->second.handler;
}

void DescriptorSet::display(std::uint32_t logType) const {
    NS_LOG(logType, "%d descriptors", d_handlers.size());
}

}  // namespace NS_KERN
