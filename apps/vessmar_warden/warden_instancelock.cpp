#include "warden_instancelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "utl_safefile.h"
#include "core_varargs.h"

namespace {

// The pid the holder wrote into the file; 0 when none can be read. The holder writes it right
// after taking the lock, so an empty file is given a moment.
int holderPid(int fd) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        char text[32] = {};
        const ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
        if (n > 0) {
            const int pid = std::atoi(text);
            if (pid > 0) return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

}  // namespace

InstanceLock::~InstanceLock() {
    if (d_fd >= 0) ::close(d_fd);
}

bool InstanceLock::acquire(const std::string& path) {
    d_refusal.clear();
    // The work folder may be another account's: the lock is only ever a regular file, never
    // reached through a link.
    using NS_UTL::SafeFile;
    std::string why;
    const SafeFile::Fd folder = SafeFile::openFolderAsIs(SafeFile::folderOf(path), why);
    const std::string name = SafeFile::nameOf(path);
    int fd = -1;
    bool writable = false;
    if (folder) {
        fd = SafeFile::openAt(folder.get(), name, O_RDWR | O_CREAT, why, nullptr, 0644).release();
        // A file left by a run as another user can still be locked through a read-only
        // descriptor; only the pid is not written then.
        writable = fd >= 0;
        if (fd < 0 && errno == EACCES)
            fd = SafeFile::openAt(folder.get(), name, O_RDONLY, why).release();
    }
    if (fd < 0) {
        d_refusal = NS_CORE::format("cannot open the lock file '%s': %s", path, why);
        return false;
    }
    int r;
    do {
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            const int pid = holderPid(fd);
            d_refusal = pid > 0 ? NS_CORE::format(
                                      "another supervisor (pid %d) runs this installation: it "
                                      "holds the lock file '%s'",
                                      pid, path)
                                : NS_CORE::format(
                                      "another supervisor runs this installation: it holds "
                                      "the lock file '%s'",
                                      path);
        } else {
            d_refusal =
                NS_CORE::format("cannot lock the file '%s': %s", path, std::strerror(error));
        }
        ::close(fd);
        return false;
    }
    if (writable) {
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd, 0) == 0) {
            [[maybe_unused]] const ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
        }
    }
    d_fd = fd;
    return true;
}
