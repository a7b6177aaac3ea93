/*
 * Copies SDK files into a destination folder and refuses anything that is not a regular file of at
 * most kSdkFileLimit bytes. copySdkFiles checks the source folder once, then calls copySdkFile for
 * each name. copySdkFile checks type and size by name and again on the opened descriptor, then
 * streams the bytes into a ".copy-part" file opened through the destination folder's descriptor.
 * It renames that file over the destination only after the read, the permission change, the fsync
 * and the close have all succeeded. Refusals and errors are logged as WARN lines under kContext,
 * and once the part file exists a failed copy removes it, so the destination stays as it was.
 */
#include "warden_sdkcopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core_log.h"
#include "utl_safefile.h"

namespace {

// The context of every WARN line here; the tests expect each line to begin with "CopyDependencies
// - ".
constexpr const char* kContext = "CopyDependencies";

// Turns a non-regular file type into the words of the refusal line, so "'x' is a FIFO, not a
// regular file"; the tests search for these exact phrases.
const char* kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a folder";
    return "not a regular file";
}

// Whether the file's type and size allow the copy; a WARN line when they do not.
bool acceptable(const std::string& from, const struct stat& st) {
    // The mode comes from stat or fstat, which follow links, so a link to /dev/zero is judged as
    // the character device it reaches.
    if (!S_ISREG(st.st_mode)) {
        NS_LOG_CTX(NS_CORE::LOG_WARN, kContext, "'%s' is %s, not a regular file: not copied", from,
                   kindOf(st.st_mode));
        return false;
    }
    // The size counts, not the allocated blocks, so a sparse file of kSdkFileLimit + 1 bytes is
    // still refused.
    if (st.st_size > kSdkFileLimit) {
        NS_LOG_CTX(NS_CORE::LOG_WARN, kContext, "'%s' holds %lld bytes, more than %lld: not copied",
                   from, static_cast<long long>(st.st_size), static_cast<long long>(kSdkFileLimit));
        return false;
    }
    return true;
}

// Writes the whole buffer despite short writes, retrying on EINTR and advancing past each partial
// write.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes leaves errno unset, so EIO is set to give the caller's
            // strerror a meaningful reason.
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool copySdkFile(const std::string& from, const std::string& to) {
    // A look before the open keeps devices from being opened at all; the look at what was opened
    // is the one that counts, since the name may change in between.
    struct stat st {};
    if (::stat(from.c_str(), &st) == 0 && !acceptable(from, st)) return false;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
    // from becoming the controlling one; for a regular file neither changes the reads below.
    const int source = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (source < 0) {
        const int error = errno;
        NS_LOG_CTX(NS_CORE::LOG_WARN, kContext, "failed opening '%s' for reading: %s", from,
                   std::strerror(error));
        return false;
    }
    if (::fstat(source, &st) != 0 || !acceptable(from, st)) {
        ::close(source);
        return false;
    }
    // Only the rwx bits are kept, so a 04755 source gives 0755 and a 01777 source gives 0777.
    const mode_t permissions = st.st_mode & 0777;
    const std::string part = to + ".copy-part";
    // The copies' folder lies in the work folder, which may be another account's: everything
    // goes through the folder's descriptor, never through a link put in its place or the
    // files'.
    using NS_UTL::SafeFile;
    std::string why;
    // The part file and the destination are named relative to this descriptor, so every later step
    // acts on the same folder.
    const SafeFile::Fd folder = SafeFile::openFolder(SafeFile::folderOf(to), false, why);
    const std::string partName = SafeFile::nameOf(part);
    const std::string toName = SafeFile::nameOf(to);
    if (!folder) {
        NS_LOG_CTX(NS_CORE::LOG_WARN, kContext, "failed opening '%s' for writing: %s", part, why);
        ::close(source);
        return false;
    }
    ::unlinkat(folder.get(), partName.c_str(), 0);
    // O_EXCL with O_NOFOLLOW refuses any name already there, a planted link included; 0600 keeps
    // the file private until fchmod gives it the source's bits.
    const int target = ::openat(folder.get(), partName.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (target < 0) {
        const int error = errno;
        NS_LOG_CTX(NS_CORE::LOG_WARN, kContext, "failed opening '%s' for writing: %s", part,
                   std::strerror(error));
        ::close(source);
        return false;
    }
    std::vector<char> buffer(32768);
    std::int64_t total = 0;
    bool complete = false;
    for (;;) {
        const ssize_t got = ::read(source, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            NS_LOG_CTX(NS_CORE::LOG_WARN, kContext, "error reading from %s (%d:%s)", from, error,
                       std::strerror(error));
            break;
        }
        if (got == 0) {
            complete = true;
            break;
        }
        // A file that was at the limit when checked but keeps growing is stopped once the running
        // total passes 268435456 bytes, before the excess chunk is written.
        total += got;
        if (total > kSdkFileLimit) {  // it grew while being copied
            NS_LOG_CTX(NS_CORE::LOG_WARN, kContext, "'%s' grew past %lld bytes: not copied", from,
                       static_cast<long long>(kSdkFileLimit));
            break;
        }
        if (!writeAll(target, buffer.data(), static_cast<std::size_t>(got))) {
            const int error = errno;
            NS_LOG_CTX(NS_CORE::LOG_WARN, kContext, "error writing to %s (%d:%s)", part, error,
                       std::strerror(error));
            break;
        }
    }
    ::close(source);
    // The mode given to open is cut by the umask; the source's bits are set as they are.
    if (complete && ::fchmod(target, permissions) != 0) {
        const int error = errno;
        NS_LOG_CTX(NS_CORE::LOG_WARN, kContext, "error setting the permissions of %s (%d:%s)", part,
                   error, std::strerror(error));
        complete = false;
    }
    // The data reaches the disk before the rename, so the destination name never points at a file
    // with missing contents.
    if (complete && ::fsync(target) != 0) {
        const int error = errno;
        NS_LOG_CTX(NS_CORE::LOG_WARN, kContext, "error writing to %s (%d:%s)", part, error,
                   std::strerror(error));
        complete = false;
    }
    // The descriptor is always closed; a close error only turns an otherwise complete copy into a
    // failure.
    if (::close(target) != 0 && complete) {
        const int error = errno;
        NS_LOG_CTX(NS_CORE::LOG_WARN, kContext, "error writing to %s (%d:%s)", part, error,
                   std::strerror(error));
        complete = false;
    }
    // The rename stays within one folder descriptor, so the destination is replaced in a single
    // step and is never seen half-written.
    if (complete && ::renameat(folder.get(), partName.c_str(), folder.get(), toName.c_str()) != 0) {
        const int error = errno;
        NS_LOG_CTX(NS_CORE::LOG_WARN, kContext, "failed replacing '%s': %s", to,
                   std::strerror(error));
        complete = false;
    }
    // Any failure after the part file was created, including a failed rename, removes it and
    // leaves the destination untouched.
    if (!complete) ::unlinkat(folder.get(), partName.c_str(), 0);
    return complete;
}

int copySdkFiles(const std::string& folder, const std::string& to,
                 std::span<const char* const> names) {
    // One line for a folder that is not there: one per file would bury the reason.
    struct stat st {};
    const char* problem = nullptr;
    std::string because;
    if (::stat(folder.c_str(), &st) != 0) {
        const int error = errno;
        // ENOTDIR covers a path that runs through a plain file, such as "file/keri", and is
        // reported as missing too.
        if (error == ENOENT || error == ENOTDIR) {
            problem = "does not exist";
        } else {
            problem = "cannot be read";
            because = std::string(": ") + std::strerror(error);
        }
    } else if (!S_ISDIR(st.st_mode)) {
        problem = "is not a folder";
    }
    if (problem != nullptr) {
        std::string list;
        // Joins the names with ", ", so {"a", "b", "c"} gives "a, b, c".
        for (const char* name : names) list.append(list.empty() ? "" : ", ").append(name);
        NS_LOG_CTX(NS_CORE::LOG_WARN, kContext,
                   "the SDK folder '%s' (InstallLocation) %s%s: none of the %d SDK files (%s) is "
                   "copied",
                   folder, problem, because, static_cast<int>(names.size()), list);
        return 0;
    }
    int copied = 0;
    // A failed file gives two WARN lines: copySdkFile's reason first, then the "Failed copying"
    // line; the other names are still tried.
    for (const char* name : names) {
        if (copySdkFile(folder + "/" + name, to + "/" + name))
            ++copied;
        else
            NS_LOG_CTX(NS_CORE::LOG_WARN, kContext, "Failed copying '%s' from '%s' to '%s'", name,
                       folder, to);
    }
    return copied;
}
