// The client side of socket readiness: the base class of every object that waits on sockets,
// the readiness kinds and the registration record a client keeps per socket.
#pragma once

#include <cstdint>
#include <string>

#include "kern_servermanagers.h"

namespace NS_KERN {

// Also the type of a descriptor set. 0 and other values are invalid.
enum class SocketEvent : std::int32_t { Read = 1, Write = 2, Exception = 3 };

// Which sets a client's socket is registered in; used by the record forms of add and remove.
struct TrackedFd {
    std::int32_t fd = -1;
    bool inWrite = false;
    bool inRead = false;
    bool inException = false;
};

class DescriptorInterface {
public:
    DescriptorInterface() = default;
    DescriptorInterface(const DescriptorInterface&) = delete;
    DescriptorInterface& operator=(const DescriptorInterface&) = delete;
    // Removes this object from the write, read and exception sets of the thread's manager.
    virtual ~DescriptorInterface();

    // Called on the kernel thread when fd is ready in the set of that type (SocketEvent value).
    virtual void handleDescriptor(SOCKET fd, std::int32_t type) = 0;

    // Names the object in reports about its sockets; the default is the run-time type name
    // ("NS_KERN::TActiveSocket").
    virtual std::string descriptorName() const;

    // Raw forms: straight to the thread's manager.
    void addReadFd(SOCKET fd);
    void removeReadFd(SOCKET fd);
    void addWriteFd(SOCKET fd);
    void removeWriteFd(SOCKET fd);
    void addExceptionFd(SOCKET fd);
    void removeExceptionFd(SOCKET fd);

    // Record forms: refuse (with a report) a missing socket or a flag in the wrong state.
    void addRead(TrackedFd& record);
    void removeRead(TrackedFd& record);
    void addWrite(TrackedFd& record);
    void removeWrite(TrackedFd& record);
    void addException(TrackedFd& record);
    void removeException(TrackedFd& record);
};

}  // namespace NS_KERN
