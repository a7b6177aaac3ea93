// The handover of the installation's work folder to the account the service runs as, and its
// take-back by root. The folder may belong to an account that is hostile and keeps changing it
// while root walks it: every entry is opened without following a link, judged by what was
// opened, and changed or read only through that descriptor (a copy takes a file's name by a
// rename, which follows no link), so that nothing outside the folder is ever given away. What the
// walk hands over is the new owner's alone: nobody else may write it, it keeps no set-id or
// sticky bit, no access-control list and no other name of the former owner's making. What the
// service trusts of what the former owner could write is removed, not handed over.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class Handover {
public:
    // Folders below the handed-over one followed at most: what lies deeper is named and left.
    static constexpr int kDepthLimit = 32;

    struct Options {
        // Called for each entry after it was judged and before anything is done to it, with the
        // folder it lies in and its name: tests change the entry there, as a hostile former
        // owner could.
        std::function<void(int dir, const std::string& name)> judged;
        // Called for each regular file and folder after its access lists and loose bits were
        // taken away: before its owner changes (owned false) and once more after (owned true),
        // with the folder it lies in and its name: tests widen them or link the file there, as
        // the former owner could until the owner changes. For a file handed as a copy: before
        // the copy takes the file's name (the name is still the file's) and once more after.
        std::function<void(int dir, const std::string& name, bool owned)> narrowed;

        // An entry of the handed-over folder itself that is removed, whatever it is, rather
        // than handed over.
        struct Removed {
            std::string name;
            std::string why;  // said after its path in the line that tells of its removal
        };
        // What the service trusts and the former owner could write: a descriptor that it opened
        // before the handover writes on after it, whatever the entry's owner and mode become.
        std::vector<Removed> removed;

        // Reads the room of the file system that the descriptor lies on, as fstatvfs does
        // (which it is when empty): tests leave less room, or take it away during a copy.
        std::function<int(int fd, struct statvfs* room)> room;
    };

    // Hands over to the account uid:gid, whose name (account) the lines use.
    Handover(uid_t uid, gid_t gid, std::string account, Options options = {});

    // Gives name in the folder parent (which the caller trusts), and everything below it, to the
    // account. Each regular file and folder ends owned by uid:gid with its permission bits less
    // the group's and others' write and every set-id and sticky bit, and with the owner's read
    // and write (and search, for a folder); its access-control lists are removed. A regular file
    // that was not the account's alone already (another owner, others' write, an access list)
    // is handed as a copy that takes its name (same data, holes kept, and times), and the file
    // itself keeps its owner and whatever other names it was given meanwhile; one whose copy
    // does not fit in the room that the file system leaves to accounts other than root is left
    // as it is, named with the room it needs (root's reserve is never spent on it). Left as they
    // are, each named by a line: symbolic links, pipes, sockets and devices; anything but a folder
    // that has other hard links (it would give those too); an entry replaced between its
    // judgment and the change; what lies deeper than kDepthLimit folders. An entry whose mode,
    // access lists or owner differ from the handed ones once handed is named too, and so is a
    // file that has other hard links by then (it stays the new owner's).
    // Entries that vanish meanwhile are passed over. The entries of the options' removed that
    // the folder name holds are removed (a link is removed, never followed; a folder only when
    // it is empty), each told by a line. True when all of it was handed over and removed.
    bool give(const std::filesystem::path& parent, const std::string& name);

    // The lines that name what was left or could not be removed, and why, in the order met
    // (without the program's name).
    const std::vector<std::string>& lines() const { return d_lines; }
    // The lines that tell what was removed: "removed '<path>': <why>".
    const std::vector<std::string>& removals() const { return d_removals; }

    // The permission bits an entry of mode ends with.
    static mode_t handedMode(mode_t mode);

private:
    void giveEntry(int dir, const std::string& name, const std::filesystem::path& shown, int depth);
    void giveRights(int dir, const std::string& name, const std::filesystem::path& shown, int fd,
                    bool folder, mode_t mode);
    void giveCopy(int dir, const std::string& name, const std::filesystem::path& shown, int fd,
                  const struct stat& now, mode_t mode);
    void checkHanded(const std::filesystem::path& shown, int fd, bool folder, mode_t mode);
    void removeNamed(int folder, const std::filesystem::path& shown);
    void left(const std::filesystem::path& shown, const std::string& why);
    void failed(const std::filesystem::path& shown, int error);
    void failedRemoval(const std::filesystem::path& shown, int error);
    // A copy that does not fit: it needs need bytes (more: beyond what it took already) and
    // only left are left to accounts other than root.
    void noRoom(const std::filesystem::path& shown, std::uint64_t need, std::uint64_t left,
                bool more);
    // A step of a copy failed: what names it (and the copy), error why.
    void failedCopy(const std::filesystem::path& shown, const std::string& what, int error);

    // Names a copy's temporary is given at most, each chosen anew when it is taken already.
    static constexpr int kNameAttempts = 16;

    uid_t d_uid;
    gid_t d_gid;
    std::string d_account;
    Options d_options;
    std::vector<std::string> d_lines;
    std::vector<std::string> d_removals;
    bool d_complete = true;
};
