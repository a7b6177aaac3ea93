/*
 * Forwards a DescriptorInterface's socket registrations to the calling thread's DescriptorManager,
 * counting adds and destructions in its statistics while removals go uncounted. Raw forms pass the
 * socket straight on. Record forms first go through takeRecord, which checks and flips the
 * TrackedFd flag. When the thread has no manager, every path reports and does nothing, except the
 * destructor, which only logs.
 */
#include "kern_descriptorinterface.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "core_assert.h"
#include "core_log.h"

namespace NS_KERN {

std::string DescriptorInterface::descriptorName() const {
    // typeid on *this yields the dynamic type, so a subclass gets its own name even when called
    // through the base.
    const char* mangled = typeid(*this).name();
    int status = 0;
    // With a null buffer the demangler allocates the result, which the caller must free. A status
    // of 0 means success; otherwise the mangled name is used.
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    // The text is copied into out before demangled is freed; freeing a null pointer does nothing.
    std::string out = status == 0 && demangled != nullptr ? demangled : mangled;
    std::free(demangled);
    return out;
}

DescriptorInterface::~DescriptorInterface() {
    DescriptorManager* manager = DescriptorManager::descriptorManager();
    if (manager == nullptr) {
        NS_LOG(NS_CORE::LOG_WARN, "destroyed but no manager");
        return;
    }
    // Counted before the removal, whether or not the object held any socket.
    ++manager->statistics().destructions;
    manager->removeAll(this);
}

void DescriptorInterface::addReadFd(SOCKET fd) {
    DescriptorManager* manager = DescriptorManager::descriptorManager();
    if (manager == nullptr) {
        CHECKF("");
        return;
    }
    // Adds are counted in the statistics; the matching removals below are not.
    ++manager->statistics().adds;
    manager->addRead(fd, this);
}

void DescriptorInterface::removeReadFd(SOCKET fd) {
    DescriptorManager* manager = DescriptorManager::descriptorManager();
    if (manager == nullptr) {
        CHECKF("");
        return;
    }
    manager->removeRead(fd, this);
}

void DescriptorInterface::addWriteFd(SOCKET fd) {
    DescriptorManager* manager = DescriptorManager::descriptorManager();
    if (manager == nullptr) {
        CHECKF("");
        return;
    }
    ++manager->statistics().adds;
    manager->addWrite(fd, this);
}

void DescriptorInterface::removeWriteFd(SOCKET fd) {
    DescriptorManager* manager = DescriptorManager::descriptorManager();
    if (manager == nullptr) {
        CHECKF("");
        return;
    }
    manager->removeWrite(fd, this);
}

void DescriptorInterface::addExceptionFd(SOCKET fd) {
    DescriptorManager* manager = DescriptorManager::descriptorManager();
    if (manager == nullptr) {
        CHECKF("");
        return;
    }
    ++manager->statistics().adds;
    manager->addException(fd, this);
}

void DescriptorInterface::removeExceptionFd(SOCKET fd) {
    DescriptorManager* manager = DescriptorManager::descriptorManager();
    if (manager == nullptr) {
        CHECKF("");
        return;
    }
    manager->removeException(fd, this);
}

namespace {
// The record forms share one shape: a manager, a socket, the flag in the expected state; then
// the flag flips and the caller changes the set. Null after a report.
DescriptorManager* takeRecord(TrackedFd& record, bool TrackedFd::*flag, bool mustBeSet) {
    DescriptorManager* manager = DescriptorManager::descriptorManager();
    if (manager == nullptr) {
        CHECKF("");
        return nullptr;
    }
    // -1 is the TrackedFd default and means the record has no socket.
    if (record.fd == -1) {
        CHECKF("");
        return nullptr;
    }
    if (record.*flag != mustBeSet) {
        CHECKF("");
        return nullptr;
    }
    // The flag flips before the caller changes the set. For example, addWrite on {7,
    // inWrite=false} sets inWrite and adds 7 to the write set. A second addWrite then finds
    // inWrite true and is refused with a report.
    record.*flag = !mustBeSet;
    return manager;
}
}  // namespace

void DescriptorInterface::addWrite(TrackedFd& record) {
    if (DescriptorManager* m = takeRecord(record, &TrackedFd::inWrite, false)) {
        ++m->statistics().adds;
        m->addWrite(record.fd, this);
    }
}

void DescriptorInterface::removeWrite(TrackedFd& record) {
    if (DescriptorManager* m = takeRecord(record, &TrackedFd::inWrite, true))
        m->removeWrite(record.fd, this);
}

void DescriptorInterface::addRead(TrackedFd& record) {
    if (DescriptorManager* m = takeRecord(record, &TrackedFd::inRead, false)) {
        ++m->statistics().adds;
        m->addRead(record.fd, this);
    }
}

void DescriptorInterface::removeRead(TrackedFd& record) {
    if (DescriptorManager* m = takeRecord(record, &TrackedFd::inRead, true))
        m->removeRead(record.fd, this);
}

void DescriptorInterface::addException(TrackedFd& record) {
    if (DescriptorManager* m = takeRecord(record, &TrackedFd::inException, false)) {
        ++m->statistics().adds;
        m->addException(record.fd, this);
    }
}

void DescriptorInterface::removeException(TrackedFd& record) {
    if (DescriptorManager* m = takeRecord(record, &TrackedFd::inException, true)) {
        m->removeException(record.fd, this);
    }
}

}  // namespace NS_KERN
