// One supervisor per installation. The supervisor holds an exclusive lock on a file in the
// installation's work folder for as long as it runs; the kernel releases it when the process
// ends, however it ends, so a supervisor killed outright leaves nothing stale behind. The file
// holds the pid of the holder, for the refusal line of the next one.
#pragma once

#include <string>

class InstanceLock {
public:
    InstanceLock() = default;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    // Releases the lock.
    ~InstanceLock();

    // Takes the lock on the file (created when missing). False when another process holds it,
    // or when the file cannot be opened or locked; refusal() then says so in one line.
    bool acquire(const std::string& path);
    const std::string& refusal() const { return d_refusal; }

private:
    int d_fd = -1;
    std::string d_refusal;
};
