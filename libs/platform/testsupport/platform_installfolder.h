// Where a test lays out an installation that service-install must accept: not under /tmp or
// /var/tmp, which the unit's private /tmp hides from the service. Beside the test program
// (the build folder), or the home folder when the build itself lies under /tmp.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace NS_PLATFORM_TEST {

inline bool hiddenByPrivateTmp(const std::filesystem::path& dir) {
    const std::string text = dir.string() + "/";
    return text.rfind("/tmp/", 0) == 0 || text.rfind("/var/tmp/", 0) == 0;
}

inline std::filesystem::path installableFolder() {
    const std::filesystem::path cwd = std::filesystem::current_path();
    if (!hiddenByPrivateTmp(cwd)) return cwd;
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home == '/' && !hiddenByPrivateTmp(home) && ::access(home, W_OK) == 0)
        return home;
    return cwd;
}

// Whether an account (its user and group, no others) may enter the folder: every folder on
// the way, the folder itself included, lets it search.
inline bool enterableBy(const std::filesystem::path& folder, uid_t uid, gid_t gid) {
    std::error_code error;
    const std::filesystem::path full = std::filesystem::canonical(folder, error);
    if (error) return false;
    std::filesystem::path step;
    for (const std::filesystem::path& part : full) {
        step /= part;
        struct stat st {};
        if (::stat(step.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        const mode_t search = st.st_uid == uid ? S_IXUSR : st.st_gid == gid ? S_IXGRP : S_IXOTH;
        if ((st.st_mode & search) == 0) return false;
    }
    return true;
}

// Where an installation that an account runs can go: installableFolder() when the account may
// enter it; else, since a clone under /root or a home folder of mode 0700 is closed to every
// other account, a system folder every account may enter and root may write (a test makes its
// own private folder there, under a name of its own, and removes it). Nothing when there is
// no such folder.
inline std::optional<std::filesystem::path> installableFolderFor(uid_t uid, gid_t gid) {
    const std::filesystem::path first = installableFolder();
    if (enterableBy(first, uid, gid)) return first;
    for (const char* top : {"/var/lib", "/opt", "/srv", "/usr/local"})
        if (enterableBy(top, uid, gid) && ::access(top, W_OK) == 0) return top;
    return std::nullopt;
}

}  // namespace NS_PLATFORM_TEST
