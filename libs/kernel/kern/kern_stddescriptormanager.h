// The thread's descriptor manager: the read, write and exception sets the loop waits on.
#pragma once

#include "kern_descriptorset.h"
#include "kern_servermanagers.h"

namespace NS_KERN {

class StdDescriptorManager : public DescriptorManager {
public:
    StdDescriptorManager();
    ~StdDescriptorManager() override = default;

    void display(std::uint32_t logType) override;
    void addWrite(SOCKET fd, DescriptorInterface* handler) override {
        d_write.addDescriptor(fd, handler);
    }
    void removeWrite(SOCKET fd, DescriptorInterface* handler) override {
        d_write.removeDescriptor(fd, handler);
    }
    void addRead(SOCKET fd, DescriptorInterface* handler) override {
        d_read.addDescriptor(fd, handler);
    }
    void removeRead(SOCKET fd, DescriptorInterface* handler) override {
        d_read.removeDescriptor(fd, handler);
    }
    void addException(SOCKET fd, DescriptorInterface* handler) override {
        d_exception.addDescriptor(fd, handler);
    }
    void removeException(SOCKET fd, DescriptorInterface* handler) override {
        d_exception.removeDescriptor(fd, handler);
    }
    void removeAll(DescriptorInterface* handler) override;
    void disableDispatch() override;
    void enableDispatch() override;

    // The loop calls this right after each wait, before dispatching what it found: sockets
    // registered from then on are not dispatched until the next wait has looked at them.
    void markWaited() { ++d_wait_number; }

    DescriptorSet& readSet() { return d_read; }
    DescriptorSet& writeSet() { return d_write; }
    DescriptorSet& exceptionSet() { return d_exception; }

private:
    std::uint64_t d_wait_number = 0;
    // Declared so that destruction runs exception, write, read.
    DescriptorSet d_read;
    DescriptorSet d_write;
    DescriptorSet d_exception;
};

}  // namespace NS_KERN
