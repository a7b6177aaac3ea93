#include "warden_handover.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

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

    giveRights(dir, name, shown, fd.get(), folder, handedMode(now.st_mode));
    if (!folder) return;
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
    while (const dirent* entry = ::readdir(entries)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        giveEntry(::dirfd(entries), entry->d_name, shown / entry->d_name, depth + 1);
    }
    ::closedir(entries);
}

// What the former owner allowed goes before the owner changes, so that no two accounts may write
// the entry at once. Until the owner changes, though, the former owner may allow it all again
// (by path, or through a descriptor it holds), and the owner's change keeps those bits: so it
// goes once more after, when only the new owner and root may change it, and what the entry then
// is is checked. So is a file's link count: until then the former owner may also give the file
// a name of its choosing (a hard link anywhere it may write). Once the file is the new owner's,
// with no write bit and no list for anyone else, the kernel refuses the former owner a link
// where hard links are protected (fs.protected_hardlinks), so a count of one after that stays
// one. The name is not searched for and removed: it lies where the former owner writes.
void Handover::giveRights(int dir, const std::string& name, const fs::path& shown, int fd,
                          bool folder, mode_t mode) {
    if (!narrow(fd, folder, mode)) return failed(shown, errno);
    if (d_options.narrowed) d_options.narrowed(dir, name, false);
    if (::fchown(fd, d_uid, d_gid) != 0 || !narrow(fd, folder, mode)) return failed(shown, errno);
    if (d_options.narrowed) d_options.narrowed(dir, name, true);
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
