/*
 * Wraps one file descriptor opened read-write for appending, created if absent. Either a plain
 * open of a path, or a SafeFile route that opens the containing folder and then the name relative
 * to it, leads to opened(), which records the descriptor, path and mode. Open failures go through
 * openFailed, which keeps the error and reason. writeFrom loops until every byte is written and
 * can commit after each write. close flushes when the mode asks, closes only a descriptor it owns,
 * and resets the state; the destructor calls it.
 */
#include "utl_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core_assert.h"
#include "core_log.h"
#include "core_varargs.h"
#include "core_wrapper.h"
#include "utl_safefile.h"

namespace NS_UTL {

using NS_CORE::Wrapper;

File::~File() {
    if (isOpen()) close();
}

bool File::openFile(const std::string& path) {
    // A second open is reported and refused; the file already open keeps its descriptor and path.
    if (isOpen()) {
        CHECKF(NS_CORE::format("can't open '%s', '%s' already open", path, d_path));
        return false;
    }
    const int fd = Wrapper::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT, OpenPermission);
    if (fd < 0) {
        // errno is saved first, since strerror or logging may overwrite it.
        const int error = errno;
        openFailed(path, error, std::strerror(error));
        return false;
    }
    return opened(fd, path);
}

bool File::openRegular(const std::string& path) {
    std::string why;
    bool missing = false;
    const SafeFile::Fd folder =
        SafeFile::openFolder(SafeFile::folderOf(path), false, why, &missing);
    if (!folder) {
        openFailed(path, missing ? ENOENT : ENOTDIR, why);
        return false;
    }
    return openRegularAt(folder.get(), SafeFile::nameOf(path), path);
}

bool File::openRegularAt(int dir, const std::string& name, const std::string& path) {
    if (isOpen()) {
        CHECKF(NS_CORE::format("can't open '%s', '%s' already open", path, d_path));
        return false;
    }
    std::string why;
    bool missing = false;
    SafeFile::Fd fd =
        SafeFile::openAt(dir, name, O_RDWR | O_APPEND | O_CREAT, why, &missing, OpenPermission);
    if (!fd) {
        // Failures other than a missing name are recorded as EPERM.
        openFailed(path, missing ? ENOENT : EPERM, why);
        return false;
    }
    // release() stops the Fd from closing the descriptor, which this File now owns.
    return opened(fd.release(), path);
}

void File::openFailed(const std::string& path, int error, std::string why) {
    d_last_error = error;
    d_last_failure = std::move(why);
    if (d_log_errors) {
        // The warning names the path, mode and permission, but not the error code or reason.
        NS_LOG_RAW(NS_CORE::LOG_WARN, "File:openFile(%s,%d,%d) - failed opening", path, OpenMode,
                   OpenPermission);
    }
}

bool File::opened(int fd, const std::string& path) {
    // Both open routes set ownership; close uses it to decide whether to close the descriptor.
    d_owns_fd = true;
    d_fd = fd;
    d_path = path;
    d_mode = OpenMode;
    d_permission = OpenPermission;
    d_total_written = 0;
    return true;
}

int File::writeFrom(GBufView data) {
    if (!isOpen()) {
        CHECKF("");
        return -1;
    }
    // Writing needs ModeWritable in the mode set by opened().
    if ((d_mode & ModeWritable) == 0) {
        CHECKF("");
        return -1;
    }
    // A short count is not the end: a signal or a full pipe may cut a write anywhere, and a
    // log line cut short is a line lost.
    const std::uint8_t* next = data.data();
    std::int32_t left = data.size();
    while (left > 0) {
        const ssize_t n = Wrapper::fileWrite(d_fd, next, static_cast<std::size_t>(left));
        // An interrupted call is retried without moving the position.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that moves nothing and reports nothing would loop for ever.
            const int error = n < 0 ? errno : EIO;
            d_last_error = error;
            // Bytes already written still count: for 100 bytes of which 60 went out before an
            // error, 60 is added.
            d_total_written += static_cast<std::uint64_t>(data.size() - left);
            if (d_log_errors) {
                NS_LOG_RAW(NS_CORE::LOG_WARN,
                           "File(%s):writeFrom - failed writing %d bytes with error %d:%s", d_path,
                           data.size(), error, std::strerror(error));
            }
            return -1;
        }
        next += n;
        left -= static_cast<std::int32_t>(n);
    }
    d_total_written += static_cast<std::uint64_t>(data.size());
    // After the whole buffer is written, and only when the mode asks for it.
    if (d_mode & ModeFlushEveryWrite) Wrapper::fileCommit(d_fd);
    return data.size();
}

std::int64_t File::size() {
    if (!isOpen()) {
        CHECKF("");
        return -1;
    }
    struct stat st {};
    // A failed stat also returns -1, like a closed file, but makes no report.
    if (Wrapper::fileStat(d_fd, st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

void File::close() {
    if (!isOpen()) return;
    if (d_mode & ModeFlushBeforeClose) Wrapper::fileCommit(d_fd);
    // A descriptor not owned is left open; the object is reset either way.
    if (d_owns_fd) ::close(d_fd);
    d_fd = -1;
    d_mode = 0;
    d_permission = 0;
    d_total_written = 0;
    d_path.clear();
}

}  // namespace NS_UTL
