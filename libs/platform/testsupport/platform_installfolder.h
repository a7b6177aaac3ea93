// Where a test lays out an installation that service-install must accept: not under /tmp or
// /var/tmp, which the unit's private /tmp hides from the service. Beside the test program
// (the build folder), or the home folder when the build itself lies under /tmp.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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

}  // namespace NS_PLATFORM_TEST
