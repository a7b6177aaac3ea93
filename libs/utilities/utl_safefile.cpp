/*
 * Opens, reads and replaces files relative to an open folder descriptor, never following a
 * symbolic link at the last step, and words each refusal so that it can go into a log line.
 * openFolder opens a path's parent and then its last name with openat, and later calls work on
 * that descriptor. openAt returns only a regular file, and for writing only one without other hard
 * links. readChecked can judge ownership and permissions both before and after the open, and reads
 * up to a bound. replaceAt writes a temporary sibling, syncs it and renames it over the name, and
 * Fd closes each descriptor when it goes out of scope.
 */
#include "utl_safefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core_varargs.h"
#include "core_dir.h"

namespace NS_UTL {

namespace {

// These flags are added to every open of a last step. O_NOFOLLOW fails on a symlink, O_NONBLOCK
// keeps a FIFO from blocking the open, O_NOCTTY keeps a terminal from becoming the controlling
// one, and O_CLOEXEC keeps the descriptor out of child processes.
constexpr int kAlways = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Why name in dir could not be opened as wanted (wanted: "a file" or "a folder"): what is
// there instead when that is the reason, the system's reason otherwise.
std::string reasonFor(int dir, const std::string& name, int error, const char* wanted) {
    // With ENOENT there is nothing to describe. Otherwise the entry itself is examined rather than
    // a link's target. For example, opening a symlink as "a file" fails with ELOOP, and the reason
    // becomes "it is " plus its kind. When the kind matches what was wanted, the system text
    // stands.
    struct stat st {};
    if (error != ENOENT && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        const char* kind = NS_CORE::Dir::kindOf(st.st_mode);
        if (std::strcmp(kind, wanted) != 0) return std::string("it is ") + kind;
    }
    return std::strerror(error);
}

// The loop is needed because write may take only part of the content. EINTR retries, and a write
// of zero bytes sets EIO so that a caller reading errno still gets a reason.
bool writeAll(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

SafeFile::Fd::~Fd() {
    if (d_fd >= 0) ::close(d_fd);
}

// The descriptor held so far is closed before other's is taken. The self check keeps a self-move
// from closing the descriptor it would keep.
SafeFile::Fd& SafeFile::Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (d_fd >= 0) ::close(d_fd);
        d_fd = other.release();
    }
    return *this;
}

// The descriptor is handed out and -1 is left behind, so the destructor no longer closes it.
int SafeFile::Fd::release() {
    const int fd = d_fd;
    d_fd = -1;
    return fd;
}

// Trailing slashes are cut first, except a lone "/". For example, "a/b/" gives "a", "b" gives "."
// and "/b" gives "/".
std::string SafeFile::folderOf(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::size_t cut = trimmed.rfind('/');
    if (cut == std::string::npos) return ".";
    if (cut == 0) return "/";
    return trimmed.substr(0, cut);
}

// For example, "a/b/" gives "b" and "b" gives "b". "/" gives an empty name, which openFolder sends
// to openFolderAsIs.
std::string SafeFile::nameOf(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::size_t cut = trimmed.rfind('/');
    return cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
}

// The parents are created when asked, ignoring errors, because the parent open below reports any
// failure. Then the last step is made with mode and opened with O_NOFOLLOW, so a link in its place
// fails. missingOut lets a caller tell a missing entry from other failures.
SafeFile::Fd SafeFile::openFolder(const std::string& path, bool create, std::string& why,
                                  bool* missingOut, mode_t mode) {
    if (missingOut != nullptr) *missingOut = false;
    const std::string name = nameOf(path);
    if (path.empty() || name.empty() || name == "/" || name == "." || name == "..") {
        // No last step that could be swapped for a link.
        return openFolderAsIs(path, why, missingOut);
    }
    const std::string above = folderOf(path);
    if (create) {
        std::error_code ignored;
        std::filesystem::create_directories(above, ignored);
    }
    // The parent is opened following links; only the last step is guarded.
    Fd parent(::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
        if (missingOut != nullptr) *missingOut = errno == ENOENT;
        why = std::strerror(errno);
        return Fd();
    }
    // EEXIST is accepted because the openat below checks what is there: an existing folder is
    // used, and anything else fails there with its kind.
    if (create && ::mkdirat(parent.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
        why = std::strerror(errno);
        return Fd();
    }
    const int fd = ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | kAlways);
    if (fd < 0) {
        const int error = errno;
        if (missingOut != nullptr) *missingOut = error == ENOENT;
        why = reasonFor(parent.get(), name, error, "a folder");
        return Fd();
    }
    return Fd(fd);
}

// Opens the path as given, following links, where an empty path means the working folder.
SafeFile::Fd SafeFile::openFolderAsIs(const std::string& path, std::string& why, bool* missingOut) {
    const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (missingOut != nullptr) *missingOut = fd < 0 && errno == ENOENT;
    if (fd < 0) why = std::strerror(errno);
    return Fd(fd);
}

// The result is a regular file or an empty Fd, with why saying which rule failed. mode matters
// only when flags include O_CREAT.
SafeFile::Fd SafeFile::openAt(int dir, const std::string& name, int flags, std::string& why,
                              bool* missingOut, mode_t mode) {
    if (missingOut != nullptr) *missingOut = false;
    Fd fd(::openat(dir, name.c_str(), flags | kAlways, mode));
    if (!fd) {
        const int error = errno;
        if (missingOut != nullptr) *missingOut = error == ENOENT;
        why = reasonFor(dir, name, error, "a file");
        return Fd();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        why = std::strerror(errno);
        return Fd();
    }
    if (!S_ISREG(st.st_mode)) {
        why = std::string("it is ") + NS_CORE::Dir::kindOf(st.st_mode);
        return Fd();
    }
    // Writing through a second name would write a file elsewhere (a hard link a stranger made).
    if ((flags & O_ACCMODE) != O_RDONLY && st.st_nlink > 1) {
        why = "it has other hard links";
        return Fd();
    }
    // O_NONBLOCK means nothing to a regular file, the only kind returned: it may stay set.
    return fd;
}

// Returns the first rule broken, or an empty string when all pass. The file must have one link,
// belong to euid and not be group- or other-writable. Its folder must belong to euid or root and
// not be group- or other-writable. For example, a 0644 file of euid's in a root-owned 0775 folder
// fails with "others may write its folder".
std::string SafeFile::ownReason(const struct stat& file, const struct stat& folder, uid_t euid) {
    constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
    if (file.st_nlink > 1) return "it has other hard links";
    if (file.st_uid != euid) return "it belongs to another account";
    if ((file.st_mode & kOthersWrite) != 0) return "others may write it";
    if (folder.st_uid != euid && folder.st_uid != 0) return "its folder belongs to another account";
    if ((folder.st_mode & kOthersWrite) != 0) return "others may write its folder";
    return std::string();
}

// Reads without the ownership rules.
bool SafeFile::readAt(int dir, const std::string& name, std::size_t maxBytes, std::string& content,
                      bool& missing, std::string& why) {
    return readChecked(dir, name, maxBytes, content, missing, why, false);
}

// Reads only a file that ownReason accepts, judged both before and after the open.
bool SafeFile::readOwnAt(int dir, const std::string& name, std::size_t maxBytes,
                         std::string& content, bool& missing, std::string& why) {
    return readChecked(dir, name, maxBytes, content, missing, why, true);
}

// On success content holds the whole file. On any failure content is empty and why says why, and
// missing is set only when the entry is absent.
bool SafeFile::readChecked(int dir, const std::string& name, std::size_t maxBytes,
                           std::string& content, bool& missing, std::string& why, bool own) {
    content.clear();
    missing = false;
    struct stat folder {};
    struct stat entry {};
    if (own) {
        // Judged on the folder's descriptor before anything opens the file: an open that the
        // file's mode refuses (another account's file of mode 0600) must not hide the rule
        // that the file breaks.
        if (::fstat(dir, &folder) != 0) {
            why = std::strerror(errno);
            return false;
        }
        // AT_SYMLINK_NOFOLLOW makes a link at name fail the regular-file test below instead of
        // being judged by its target.
        if (::fstatat(dir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            missing = errno == ENOENT;
            why = std::strerror(errno);
            return false;
        }
        if (!S_ISREG(entry.st_mode)) {
            why = std::string("it is ") + NS_CORE::Dir::kindOf(entry.st_mode);
            return false;
        }
        why = ownReason(entry, folder, ::geteuid());
        if (!why.empty()) return false;
    }
    // openAt sets missing if the name has gone since it was judged.
    const Fd fd = openAt(dir, name, O_RDONLY, why, &missing);
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (own) {
        // What was opened must be what was judged, and still pass.
        if (st.st_dev != entry.st_dev || st.st_ino != entry.st_ino) {
            why = "it was replaced while it was read";
            return false;
        }
        why = ownReason(st, folder, ::geteuid());
        if (!why.empty()) return false;
    }
    const std::string tooLarge = "larger than " + std::to_string(maxBytes) + " bytes";
    // The size at open time is a first check; the read below catches a file that grew after it.
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        why = tooLarge;
        return false;
    }
    // One byte more than allowed tells a file that grew since.
    content.resize(maxBytes + 1);
    std::size_t have = 0;
    while (have < content.size()) {
        const ssize_t n = ::read(fd.get(), content.data() + have, content.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::strerror(errno);
            content.clear();
            return false;
        }
        // A return of zero is end of file, which normally comes before the extra byte is filled.
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    // For example, with maxBytes 100 the buffer holds 101 bytes, and if all 101 arrive the file
    // outgrew the bound and the read fails.
    if (have > maxBytes) {
        why = tooLarge;
        content.clear();
        return false;
    }
    content.resize(have);
    return true;
}

// Readers of name see either the old content or the whole new one. The rename replaces the entry
// in one step, and only after fsync has flushed the new bytes.
bool SafeFile::replaceAt(int dir, const std::string& name, std::string_view content,
                         std::string& why, mode_t mode) {
    const std::string temporary = name + kTemporarySuffix;
    // O_EXCL together with O_NOFOLLOW means an existing entry at the temporary name, link or not,
    // is never opened for writing.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | kAlways;
    int fd = ::openat(dir, temporary.c_str(), flags, mode);
    if (fd < 0 && errno == EEXIST) {
        // Left by a run that stopped half way, or put there: the entry goes, whatever it is;
        // what a link points to is never touched. A folder stays, and so does the failure.
        if (::unlinkat(dir, temporary.c_str(), 0) == 0)
            fd = ::openat(dir, temporary.c_str(), flags, mode);
        else
            errno = EEXIST;
    }
    // When the leftover entry could not be removed, errno is set back to EEXIST, so reasonFor
    // names what occupies the temporary name.
    if (fd < 0) {
        why = "'" + temporary + "': " + reasonFor(dir, temporary, errno, "a file");
        return false;
    }
    Fd owned(fd);
    // After a failed write or sync the temporary is removed, so no partial file stays beside name.
    if (!writeAll(fd, content) || ::fsync(fd) != 0) {
        why = "'" + temporary + "': " + std::strerror(errno);
        ::unlinkat(dir, temporary.c_str(), 0);
        return false;
    }
    // Assigning an empty Fd closes the temporary here, before the rename, instead of at scope
    // exit.
    owned = Fd();
    // A rename onto a folder fails, and reasonFor then reports what name is; the temporary is
    // removed so name keeps its old state.
    if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
        why = reasonFor(dir, name, errno, "a file");
        ::unlinkat(dir, temporary.c_str(), 0);
        return false;
    }
    return true;
}

bool SafeFile::renameAt(int dir, const std::string& from, const std::string& to, std::string& why) {
    if (::renameat(dir, from.c_str(), dir, to.c_str()) == 0) return true;
    why = std::strerror(errno);
    return false;
}

// Called once moving the log at name aside to target has failed. It truncates name in place and
// writes into told the line saying which of the two happened. The reason given is failure, unless
// target is a folder, which is named as such. It answers true only when the open and the truncate
// both worked.
bool SafeFile::emptyLogInPlace(int dir, const std::string& folderPath, const std::string& name,
                               const std::string& target, const std::string& failure,
                               std::int64_t bound, std::string& told) {
    std::string reason = failure;
    struct stat st {};
    if (::fstatat(dir, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        reason = "it is a folder";
    std::string emptied;
    // openAt refuses a link, a file that is not regular, or one with other hard links. In that
    // case the file is not truncated and the reason goes into emptied.
    const Fd file = openAt(dir, name, O_WRONLY, emptied);
    // emptied stays empty only when the open and the truncate both worked, and it then decides
    // which of the two lines is written.
    if (file && ::ftruncate(file.get(), 0) != 0) emptied = std::strerror(errno);
    if (emptied.empty())
        told = NS_CORE::format(
            " cannot move the log file %s/%s aside to %s/%s (%s): it is emptied in place instead "
            "each time it grows beyond %d bytes\n",
            folderPath, name, folderPath, target, reason, bound);
    else
        told = NS_CORE::format(
            " cannot move the log file %s/%s aside to %s/%s (%s; nor can it be emptied: %s)\n",
            folderPath, name, folderPath, target, reason, emptied);
    return emptied.empty();
}

}  // namespace NS_UTL
