#include "warden_handover.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "utl_safefile.h"

namespace fs = std::filesystem;
using Fd = NS_UTL::SafeFile::Fd;

namespace {

const char* const kReplaced = "it was replaced while being handed over";

// What an entry that is neither a regular file nor a folder is, for the line that names it.
// Nothing of the installation is one: such an entry is left rather than removed, since whoever
// put it there may want it back, and a removal by root in a folder another account writes is one
// more act that could be turned against something else.
const char* leftKind(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "neither a file nor a folder";
}

// Removes the access-control lists that a former owner may have set: a list can grant others
// what the permission bits no longer show. False, with errno, when one could not be removed.
bool removeAccessLists(int fd, bool folder) {
    const char* const names[] = {"system.posix_acl_access", "system.posix_acl_default"};
    for (const char* name : names) {
        if (!folder && name == names[1]) break;  // only folders have a default list
        if (::fremovexattr(fd, name) != 0 && errno != ENODATA && errno != ENOTSUP) return false;
    }
    return true;
}

// Takes away the access lists and every bit that mode does not hold. False, with errno, when
// that failed.
bool narrow(int fd, bool folder, mode_t mode) {
    return removeAccessLists(fd, folder) && ::fchmod(fd, mode) == 0;
}

// Whether the entry still has an access list (found). False, with errno, when that cannot be
// told.
bool hasAccessList(int fd, bool folder, bool& found) {
    found = false;
    const char* const names[] = {"system.posix_acl_access", "system.posix_acl_default"};
    for (const char* name : names) {
        if (!folder && name == names[1]) break;
        if (::fgetxattr(fd, name, nullptr, 0) >= 0) {
            found = true;
        } else if (errno != ENODATA && errno != ENOTSUP) {
            return false;
        }
    }
    return true;
}

// Copies the first size bytes of from (what it held when it was looked at: a writer that keeps
// appending does not keep the copy going) to the start of to, leaving holes as holes, so that a
// sparse file costs no room. False, with errno, when that failed.
bool copyData(int from, int to, off_t size) {
    std::vector<char> buffer;
    off_t offset = 0;
    while (offset < size) {
        const off_t data = ::lseek(from, offset, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // only a hole is left
        if (data < 0) return false;
        if (data >= size) break;
        const off_t hole = ::lseek(from, data, SEEK_HOLE);
        if (hole < 0) return false;
        const off_t end = std::min(hole, size);
        off_t in = data;
        off_t out = data;
        while (in < end) {
            const size_t want = static_cast<size_t>(end - in);
            ssize_t n = ::copy_file_range(from, &in, to, &out, want, 0);
            if (n < 0 &&
                (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS)) {
                // Where the file system cannot: through a buffer.
                buffer.resize(1 << 16);
                n = ::pread(from, buffer.data(), std::min(want, buffer.size()), in);
                if (n > 0) {
                    const ssize_t written =
                        ::pwrite(to, buffer.data(), static_cast<size_t>(n), out);
                    if (written != n) {
                        if (written >= 0) errno = ENOSPC;
                        return false;
                    }
                    in += n;
                    out += n;
                }
            }
            if (n < 0) return false;
            if (n == 0) break;  // it was made shorter meanwhile
        }
        if (in < end) break;
        offset = end;
    }
    return ::ftruncate(to, size) == 0;
}

std::string octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

Handover::Handover(uid_t uid, gid_t gid, std::string account, Options options)
    : d_uid(uid), d_gid(gid), d_account(std::move(account)), d_options(std::move(options)) {}

mode_t Handover::handedMode(mode_t mode) {
    // The owner may do what the service needs (write its logs, make files in its folders);
    // nobody else may write, and no bit of the former owner's choosing changes who acts.
    const mode_t owner = S_ISDIR(mode) ? S_IRWXU : S_IRUSR | S_IWUSR;
    return (mode & 0777 & ~(S_IWGRP | S_IWOTH)) | owner;
}

bool Handover::give(const fs::path& parent, const std::string& name) {
    d_lines.clear();
    d_removals.clear();
    d_complete = true;
    const Fd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        failed(parent / name, errno);
        return false;
    }
    giveEntry(folder.get(), name, parent / name, 0);
    return d_complete;
}

void Handover::left(const fs::path& shown, const std::string& why) {
    d_lines.push_back("left '" + shown.string() + "' as it is: " + why);
    d_complete = false;
}

void Handover::failed(const fs::path& shown, int error) {
    d_lines.push_back("could not give '" + shown.string() + "' to " + d_account + ": " +
                      std::strerror(error));
    d_complete = false;
}

// The entry is judged by a descriptor that follows no link and opens nothing, and changed only
// through a descriptor of the very file judged: whoever writes the folder (a former service
// account) and exchanges the entry for a link meanwhile gets nothing beyond the folder.
void Handover::giveEntry(int dir, const std::string& name, const fs::path& shown, int depth) {
    const Fd path(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!path) {
        if (errno != ENOENT) failed(shown, errno);
        return;
    }
    struct stat judged {};
    if (::fstat(path.get(), &judged) != 0) return failed(shown, errno);
    if (d_options.judged) d_options.judged(dir, name);
    const bool folder = S_ISDIR(judged.st_mode);
    if (!folder && !S_ISREG(judged.st_mode))
        return left(shown, std::string("it is ") + leftKind(judged.st_mode));
    // Giving a file with other hard links would give those too, wherever they lie.
    if (!folder && judged.st_nlink > 1) return left(shown, "it has other hard links");

    // A descriptor that can change the entry, opened without following a link or waiting for
    // anything, and kept only when it is the very file judged.
    const int flags =
        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (folder ? O_DIRECTORY : 0);
    Fd fd(::openat(dir, name.c_str(), flags));
    if (!fd) {
        const int error = errno;
        if (error == ENOENT) return;
        // A link or a file where the folder or file was judged.
        if (error == ELOOP || error == ENOTDIR) return left(shown, kReplaced);
        return failed(shown, error);
    }
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) return failed(shown, errno);
    if (now.st_dev != judged.st_dev || now.st_ino != judged.st_ino) return left(shown, kReplaced);
    if (!folder && now.st_nlink > 1) return left(shown, "it has other hard links");

    const mode_t mode = handedMode(now.st_mode);
    if (!folder) {
        bool list = false;
        if (!hasAccessList(fd.get(), false, list)) return failed(shown, errno);
        // Already the new owner's alone: nobody else could have begun a link to it.
        const bool alone = now.st_uid == d_uid && (now.st_mode & (S_IWGRP | S_IWOTH)) == 0 && !list;
        if (alone) return giveRights(dir, name, shown, fd.get(), false, mode);
        return giveCopy(dir, name, shown, fd.get(), now, mode);
    }
    giveRights(dir, name, shown, fd.get(), true, mode);
    // Before the walk goes in: the folder is no longer the former owner's to write in.
    if (depth == 0) removeNamed(fd.get(), shown);
    if (depth >= kDepthLimit) {
        d_lines.push_back("left what lies in '" + shown.string() + "' as it is: deeper than " +
                          std::to_string(kDepthLimit) + " folders");
        d_complete = false;
        return;
    }
    DIR* entries = ::fdopendir(fd.get());
    if (entries == nullptr) return failed(shown, errno);
    fd.release();  // the stream owns it now
    // The names are read before any is handed: a copy that takes a name's place, and its
    // temporary, are not met again.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(entries)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    for (const std::string& entry : names)
        giveEntry(::dirfd(entries), entry, shown / entry, depth + 1);
    ::closedir(entries);
}

// What the former owner allowed goes before the owner changes, so that no two accounts may write
// the entry at once. Until the owner changes, though, the former owner may allow it all again
// (by path, or through a descriptor it holds), and the owner's change keeps those bits: so it
// goes once more after, when only the new owner and root may change it, and what the entry then
// is is checked. Folders, and files that were the new owner's alone already, are handed so.
void Handover::giveRights(int dir, const std::string& name, const fs::path& shown, int fd,
                          bool folder, mode_t mode) {
    if (!narrow(fd, folder, mode)) return failed(shown, errno);
    if (d_options.narrowed) d_options.narrowed(dir, name, false);
    if (::fchown(fd, d_uid, d_gid) != 0 || !narrow(fd, folder, mode)) return failed(shown, errno);
    if (d_options.narrowed) d_options.narrowed(dir, name, true);
    checkHanded(shown, fd, folder, mode);
}

// A file that another account owned, or could write, takes a copy's place instead. Until its
// owner changes, that account may give the file a name of its own choosing (a hard link anywhere
// it may write), and the kernel judges whether it may before it adds the name: a link judged
// while the account still owned the file can be added after the owner changed and after any
// look at the link count. The copy is a file that no other account ever owned or could read or
// write, so none can have begun a link to it; the file itself stays the former owner's, with
// whatever names it has, and leaves the work folder. The temporary is made where the file lies
// (a folder that was handed over already, which only root and the new owner may write), with no
// permission for anyone until it is the new owner's with the handed mode.
void Handover::giveCopy(int dir, const std::string& name, const fs::path& shown, int fd,
                        const struct stat& now, mode_t mode) {
    std::string temporary;
    Fd copy;
    for (int attempt = 0; attempt < 100 && !copy; ++attempt) {
        temporary =
            ".handover-" + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".tmp";
        copy = Fd(::openat(dir, temporary.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0));
        if (!copy && errno != EEXIST) return failed(shown, errno);
    }
    if (!copy) return failed(shown, EEXIST);
    const auto discard = [&](int error) {
        ::unlinkat(dir, temporary.c_str(), 0);
        failed(shown, error);
    };
    const struct timespec times[2] = {now.st_atim, now.st_mtim};
    struct stat made {};
    if (!copyData(fd, copy.get(), now.st_size) || !removeAccessLists(copy.get(), false) ||
        ::fchown(copy.get(), d_uid, d_gid) != 0 || ::fchmod(copy.get(), mode) != 0 ||
        ::futimens(copy.get(), times) != 0 || ::fstat(copy.get(), &made) != 0)
        return discard(errno);
    if (d_options.narrowed) d_options.narrowed(dir, name, false);
    if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) return discard(errno);
    // Only where the folder could not be handed over may another account have moved something
    // to either name meanwhile.
    struct stat placed {};
    if (::fstatat(dir, name.c_str(), &placed, AT_SYMLINK_NOFOLLOW) != 0 ||
        placed.st_dev != made.st_dev || placed.st_ino != made.st_ino)
        return left(shown, kReplaced);
    if (d_options.narrowed) d_options.narrowed(dir, name, true);
    checkHanded(shown, copy.get(), false, mode);
}

// What the entry is once handed, through its descriptor: only the new owner and root can change
// it by then, so what differs is named. A file that has other hard links then is named too (the
// new owner or root made them).
void Handover::checkHanded(const fs::path& shown, int fd, bool folder, mode_t mode) {
    struct stat now {};
    bool list = false;
    if (::fstat(fd, &now) != 0 || !hasAccessList(fd, folder, list)) return failed(shown, errno);
    std::string differs;
    const auto add = [&](const std::string& what) {
        differs += (differs.empty() ? "" : ", ") + what;
    };
    if ((now.st_mode & 07777) != mode) add("mode " + octal(now.st_mode));
    if (now.st_uid != d_uid || now.st_gid != d_gid)
        add("owner " + std::to_string(now.st_uid) + ":" + std::to_string(now.st_gid));
    if (list) add("an access-control list");
    if (!folder && now.st_nlink > 1) add(std::to_string(now.st_nlink) + " hard links");
    if (differs.empty()) return;
    d_lines.push_back("could not give '" + shown.string() + "' to " + d_account +
                      ": it was changed again while being handed over (" + differs + ")");
    d_complete = false;
}

// Removed through the descriptor of the folder that was handed over, never by a path resolved
// anew: whatever lies at the name goes, and a link is removed, not followed.
void Handover::removeNamed(int folder, const fs::path& shown) {
    for (const Options::Removed& removed : d_options.removed) {
        const fs::path path = shown / removed.name;
        struct stat st {};
        if (::fstatat(folder, removed.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) failedRemoval(path, errno);
            continue;
        }
        if (::unlinkat(folder, removed.name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
            if (errno != ENOENT) failedRemoval(path, errno);
            continue;
        }
        d_removals.push_back("removed '" + path.string() + "': " + removed.why);
    }
}

void Handover::failedRemoval(const fs::path& shown, int error) {
    d_lines.push_back("could not remove '" + shown.string() + "': " + std::strerror(error));
    d_complete = false;
}
