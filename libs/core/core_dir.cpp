/*
 * Reads the running program's file name through the platform module call, cuts it down to its
 * folder, moves the working directory there and names file kinds for messages.
 * setCurrentDirToModuleDir calls getModuleDir, which calls getModuleFilename; each answers false
 * on failure and only writes its output on success.
 */
#include "core_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core_assert.h"
#include "core_log.h"
#include "platform_module.h"

namespace NS_CORE {

bool Dir::getModuleFilename(std::string& out) {
    char buffer[kModuleNameBuffer];
    const std::uint32_t n = NS_PLATFORM::GetModuleFileName(buffer, kModuleNameBuffer);
    // A name as long as the buffer may have been cut, so it is refused: 1023 characters pass, 1024
    // do not.
    if (n >= kModuleNameBuffer) {
        NS_LOG(LOG_WARN, "buffer to small");
        return false;
    }
    // Zero characters means the call found no name.
    if (n == 0) return false;
    out.assign(buffer, n);
    return true;
}

bool Dir::getModuleDir(std::string& out) {
    std::string name;
    if (!getModuleFilename(name)) return false;
    // The last separator splits folder from file: "/opt/q/bin/vessmar" gives "/opt/q/bin".
    const std::size_t last = name.rfind(kNativeSeparator);
    if (last == std::string::npos) {
        // A name with no separator fails a check carrying the name, and answers false.
        CHECKF(name);
        return false;
    }
    // A program in the root folder lives in "/", not in "".
    out = last == 0 ? std::string(1, kNativeSeparator) : name.substr(0, last);
    return true;
}

bool Dir::setCurrentDir(const std::string& path) {
    if (::chdir(path.c_str()) != 0) {
        const int error = errno;
        char text[256];
        // The GNU form answers a pointer that need not be the buffer.
        const char* message = ::strerror_r(error, text, sizeof(text));
        NS_LOG_RAW(LOG_WARN, "%s: %s",
                   format("Dir::setCurrentDir: Failed to set working to '%s'", path), message);
        return false;
    }
    return true;
}

bool Dir::setCurrentDirToModuleDir() {
    std::string dir;
    if (!getModuleDir(dir)) {
        // Only a trace line; the call that failed has already logged or reported why.
        NS_LOG_AT(LOG_WARN);
        return false;
    }
    return setCurrentDir(dir);
}

std::string Dir::toNativeSeparators(const std::string& path) {
    std::string out = path;
    for (char& c : out)
        if (c == '/') c = kNativeSeparator;
    return out;
}

// S_ISLNK is tested first; it can only match a mode from a call that does not follow links.
const char* Dir::kindOf(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISREG(mode)) return "a file";
    return "not a file";
}

}  // namespace NS_CORE
