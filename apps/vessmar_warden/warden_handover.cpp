#include "warden_handover.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

// Calls each(data, end) for each stretch of data among the first size bytes of fd, in order,
// passing over the holes. False, with errno, when the stretches cannot be told or each failed.
template <class Each>
bool eachDataStretch(int fd, off_t size, Each each) {
    off_t offset = 0;
    while (offset < size) {
        const off_t data = ::lseek(fd, offset, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // only a hole is left
        if (data < 0) return false;
        if (data >= size) break;
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) return false;
        const off_t end = std::min(hole, size);
        if (!each(data, end)) return false;
        offset = end;
    }
    return true;
}

// The bytes of the blocks that the data of the first size bytes of fd lies in (a hole costs
// none), in blocks of block bytes: what a copy that keeps the holes takes. False, with errno,
// when that cannot be told.
bool dataBlockBytes(int fd, off_t size, std::uint64_t block, std::uint64_t& bytes) {
    bytes = 0;
    std::uint64_t counted = 0;  // the end of the blocks counted so far
    return eachDataStretch(fd, size, [&](off_t data, off_t end) {
        const std::uint64_t first =
            std::max(static_cast<std::uint64_t>(data) / block * block, counted);
        const std::uint64_t last = (static_cast<std::uint64_t>(end) + block - 1) / block * block;
        if (last > first) bytes += last - first;
        counted = std::max(counted, last);
        return true;
    });
}

// At most this much is copied between two looks at the room left.
constexpr std::size_t kStretch = std::size_t{4} << 20;

// Copies the first size bytes of from (what it held when it was looked at: a writer that keeps
// appending does not keep the copy going) to the start of to, leaving holes as holes, so that a
// sparse file costs no room. Before each stretch, fits tells whether the rest still fits. False,
// with errno, when that failed or the rest did not fit.
bool copyData(int from, int to, off_t size, const std::function<bool()>& fits) {
    std::vector<char> buffer;
    // A file made shorter meanwhile ends its stretch early; the walk then finds no more data.
    const bool copied = eachDataStretch(from, size, [&](off_t data, off_t end) {
        off_t in = data;
        off_t out = data;
        while (in < end) {
            if (!fits()) {
                errno = ENOSPC;
                return false;
            }
            const size_t want = std::min(static_cast<size_t>(end - in), kStretch);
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
        return true;
    });
    return copied && ::ftruncate(to, size) == 0;
}

// A name for a copy's temporary that nobody can foresee, from the kernel's random source: a
// former owner that made names in the folder before it was handed over did not make this one.
// Empty, with errno, when there is no random source.
std::string unforeseenName() {
    unsigned char bytes[16];
    std::size_t have = 0;
    while (have < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        have += static_cast<std::size_t>(n);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string name = ".handover-";
    for (const unsigned char byte : bytes) {
        name += kDigits[byte >> 4];
        name += kDigits[byte & 15];
    }
    return name + ".tmp";
}

// Gives the file fd, which has no name (O_TMPFILE), the name in dir: through its descriptor
// where root may, else through its entry in /proc. False, with errno, when that failed.
bool nameUnnamed(int fd, int dir, const std::string& name) {
    if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT && errno != EPERM && errno != EINVAL) return false;
    const std::string entry = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, entry.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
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
// whatever names it has, and leaves the work folder. The copy is made where the file lies (a
// folder that was handed over already, which only root and the new owner may write now, though
// the former owner may have made any names in it before), with no permission for anyone and no
// name until it is the new owner's with the handed mode; then it is named as nobody could
// foresee, and takes the file's name. Where the file system cannot make a file without a name,
// it is made under such a name at once.
// The copy is root's doing, and root may spend what the file system keeps back for root alone:
// so a copy is made only where it fits in the room left to everyone else, looked at before each
// stretch too, since the former owner may fill the room meanwhile.
void Handover::giveCopy(int dir, const std::string& name, const fs::path& shown, int fd,
                        const struct stat& now, mode_t mode) {
    const auto room = [this](int at, std::uint64_t& bytes, std::uint64_t& block) {
        struct statvfs st {};
        if ((d_options.room ? d_options.room(at, &st) : ::fstatvfs(at, &st)) != 0) return false;
        block = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
        if (block == 0) block = 1;
        bytes = static_cast<std::uint64_t>(st.f_bavail) * block;
        return true;
    };
    std::uint64_t roomLeft = 0;
    std::uint64_t block = 0;
    std::uint64_t need = 0;
    if (!room(dir, roomLeft, block))
        return failedCopy(shown, "could not tell the room left for its copy", errno);
    if (!dataBlockBytes(fd, now.st_size, block, need))
        return failedCopy(shown, "could not tell where its data lies", errno);
    if (need > roomLeft) return noRoom(shown, need, roomLeft, false);

    const fs::path folder = shown.parent_path();
    std::string temporary;  // empty while the copy has no name
    const auto copyShown = [&] {
        return temporary.empty() ? "its copy (not named yet) in '" + folder.string() + "'"
                                 : "its copy '" + (folder / temporary).string() + "'";
    };
    Fd copy(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0));
    if (!copy && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return failedCopy(shown, "could not make its copy in '" + folder.string() + "'", errno);
    // Where there is no file without a name, the name comes first.
    for (int attempt = 0; attempt < kNameAttempts && !copy; ++attempt) {
        temporary = unforeseenName();
        if (temporary.empty())
            return failedCopy(shown, "could not choose a name for its copy", errno);
        copy = Fd(::openat(dir, temporary.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0));
        if (!copy && errno != EEXIST)
            return failedCopy(shown, "could not make " + copyShown(), errno);
    }
    if (!copy) return failedCopy(shown, "could not make " + copyShown(), EEXIST);
    struct stat made {};
    // Only a name that is still the copy's own is removed.
    const auto discard = [&] {
        struct stat st {};
        if (!temporary.empty() &&
            ::fstatat(dir, temporary.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_dev == made.st_dev && st.st_ino == made.st_ino)
            ::unlinkat(dir, temporary.c_str(), 0);
    };
    if (::fstat(copy.get(), &made) != 0) return failedCopy(shown, copyShown(), errno);

    // Before each stretch: whether what is left of the copy fits in the room left meanwhile.
    std::uint64_t stillNeeded = 0;
    std::uint64_t stillLeft = 0;
    bool fitted = true;
    const auto fits = [&] {
        struct stat st {};
        std::uint64_t nowLeft = 0;
        std::uint64_t nowBlock = 0;
        if (::fstat(copy.get(), &st) != 0 || !room(copy.get(), nowLeft, nowBlock))
            return true;  // not told: the first look stands
        const std::uint64_t taken = static_cast<std::uint64_t>(st.st_blocks) * 512;
        stillNeeded = need > taken ? need - taken : 0;
        stillLeft = nowLeft;
        fitted = stillNeeded <= stillLeft;
        return fitted;
    };
    const struct timespec times[2] = {now.st_atim, now.st_mtim};
    if (!copyData(fd, copy.get(), now.st_size, fits)) {
        const int error = errno;
        discard();
        if (!fitted) return noRoom(shown, stillNeeded, stillLeft, true);
        return failedCopy(shown, "could not fill " + copyShown(), error);
    }
    if (!removeAccessLists(copy.get(), false) || ::fchown(copy.get(), d_uid, d_gid) != 0 ||
        ::fchmod(copy.get(), mode) != 0 || ::futimens(copy.get(), times) != 0 ||
        ::fstat(copy.get(), &made) != 0) {
        const int error = errno;
        discard();
        return failedCopy(shown, "could not hand over " + copyShown(), error);
    }
    if (temporary.empty()) {
        bool named = false;
        for (int attempt = 0; attempt < kNameAttempts && !named; ++attempt) {
            temporary = unforeseenName();
            if (temporary.empty())
                return failedCopy(shown, "could not choose a name for its copy", errno);
            named = nameUnnamed(copy.get(), dir, temporary);
            if (!named && errno != EEXIST)
                return failedCopy(shown,
                                  "could not name its copy '" + (folder / temporary).string() + "'",
                                  errno);
        }
        if (!named) {
            return failedCopy(
                shown, "could not name its copy '" + (folder / temporary).string() + "'", EEXIST);
        }
    }
    if (d_options.narrowed) d_options.narrowed(dir, name, false);
    if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
        const int error = errno;
        discard();
        return failedCopy(shown, copyShown() + " could not take its name", error);
    }
    // Only where the folder could not be handed over may another account have moved something
    // to either name meanwhile.
    struct stat placed {};
    if (::fstatat(dir, name.c_str(), &placed, AT_SYMLINK_NOFOLLOW) != 0 ||
        placed.st_dev != made.st_dev || placed.st_ino != made.st_ino)
        return left(shown, kReplaced);
    if (d_options.narrowed) d_options.narrowed(dir, name, true);
    checkHanded(shown, copy.get(), false, mode);
}

void Handover::noRoom(const fs::path& shown, std::uint64_t need, std::uint64_t left, bool more) {
    d_lines.push_back("could not give '" + shown.string() + "' to " + d_account +
                      ": its copy needs " + std::to_string(need) + (more ? " more" : "") +
                      " bytes and only " + std::to_string(left) +
                      " are left to accounts other than root");
    d_complete = false;
}

void Handover::failedCopy(const fs::path& shown, const std::string& what, int error) {
    d_lines.push_back("could not give '" + shown.string() + "' to " + d_account + ": " + what +
                      ": " + std::strerror(error));
    d_complete = false;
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
