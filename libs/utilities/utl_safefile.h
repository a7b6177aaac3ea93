// Files a program that may run as root keeps in a folder another account may write (the
// installation's work folder, once it was given to the service's account). That account may put
// a symbolic link, a pipe, a device or a huge file where a file is expected: each is opened
// relative to a descriptor of its folder, never through a link, never waiting for a writer or a
// reader, and used only when it is a regular file. A file that is replaced is written whole
// into a temporary created exclusively beside it, synced, and renamed over it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace NS_UTL {

class SafeFile {
public:
    // An owned descriptor, closed with the object.
    class Fd {
    public:
        Fd() = default;
        explicit Fd(int fd) : d_fd(fd) {}
        ~Fd();
        Fd(Fd&& other) noexcept : d_fd(other.release()) {}
        Fd& operator=(Fd&& other) noexcept;
        int get() const { return d_fd; }
        int release();
        explicit operator bool() const { return d_fd >= 0; }

    private:
        int d_fd = -1;
    };

    // The folder path: the path up to its last step as it is (links there were put by whoever
    // can write above the folder), its last step only as a folder, never through a link. With
    // create, a missing last step is made (mode) and missing steps above it too. Empty, with
    // the reason in why, when it cannot be opened; missingOut (may be null) tells that it does
    // not exist.
    static Fd openFolder(const std::string& path, bool create, std::string& why,
                         bool* missingOut = nullptr, mode_t mode = 0755);
    // The folder path as the path says, links followed: for the work folder itself, whose name
    // lies in a folder only the installation's owner can write.
    static Fd openFolderAsIs(const std::string& path, std::string& why, bool* missingOut = nullptr);
    // name in the folder dir, opened with flags (O_RDONLY, O_RDWR or O_WRONLY, with O_APPEND,
    // O_CREAT, O_EXCL as wanted), never through a link and without blocking, and kept only
    // when it is a regular file; one opened for writing must have no other hard link. The
    // descriptor is a regular file's, which never blocks anyway. Empty, with the reason, otherwise;
    // missingOut (may be null) tells that there is no such entry.
    static Fd openAt(int dir, const std::string& name, int flags, std::string& why,
                     bool* missingOut = nullptr, mode_t mode = 0600);
    // The whole content of name in dir when it is a regular file of at most maxBytes; false
    // with the reason otherwise, missing set when there is no such entry.
    static bool readAt(int dir, const std::string& name, std::size_t maxBytes, std::string& content,
                       bool& missing, std::string& why);
    // The same, for a file whose content decides something for this process: read only when it
    // and dir are this process's account's alone (ownReason). The entry is judged through dir
    // before it is opened, so that the reason is the rule it breaks whatever its mode lets this
    // account do; then the file opened must be that entry and pass again ("it was replaced
    // while it was read" otherwise).
    static bool readOwnAt(int dir, const std::string& name, std::size_t maxBytes,
                          std::string& content, bool& missing, std::string& why);
    // Why file, lying in folder, may say what another account than euid put there (empty when it
    // cannot): it has other hard links, it is not euid's, or others may write it; or its folder,
    // where whoever may write can replace it, is neither euid's nor root's, or others may write
    // that. Group write counts whatever the group; an access-control list needs no look of its
    // own, since its widest grant to a named account or group (its mask) is what the group
    // write bit shows.
    static std::string ownReason(const struct stat& file, const struct stat& folder, uid_t euid);
    // Replaces name in dir by content: written into "<name>.tmp", created exclusively (an
    // entry already there, a link or a pipe, is removed first, never followed), synced to disk,
    // then renamed over name. On failure name is as it was.
    static bool replaceAt(int dir, const std::string& name, std::string_view content,
                          std::string& why, mode_t mode = 0600);
    // Renames from to to within dir (a link is moved as the link it is, never followed).
    static bool renameAt(int dir, const std::string& from, const std::string& to, std::string& why);

    // A log name in dir (the folder at folderPath) that could not be renamed to target, for
    // failure: emptied in place instead, so that it keeps within its bound; true when it was.
    // told gets what to say about it, after a time stamp of the caller's:
    //   " cannot move the log file <path> aside to <folder>/<target> (<reason>): it is emptied
    //   in place instead each time it grows beyond <bound> bytes\n", or where it cannot be
    //   emptied either " cannot move the log file <path> aside to <folder>/<target> (<reason>;
    //   nor can it be emptied: <reason>)\n"
    // The reason is "it is a folder" where a folder stands at target (which the account that
    // may write the log folder can plant), failure otherwise. told stays the same while the
    // reasons do, so that a caller says it once.
    static bool emptyLogInPlace(int dir, const std::string& folderPath, const std::string& name,
                                const std::string& target, const std::string& failure,
                                std::int64_t bound, std::string& told);

    // The folder part and the last step of a path ("a/b/c": "a/b" and "c"; "c": "." and "c").
    static std::string folderOf(const std::string& path);
    static std::string nameOf(const std::string& path);

    static constexpr const char* kTemporarySuffix = ".tmp";

private:
    static bool readChecked(int dir, const std::string& name, std::size_t maxBytes,
                            std::string& content, bool& missing, std::string& why, bool own);
};

}  // namespace NS_UTL
