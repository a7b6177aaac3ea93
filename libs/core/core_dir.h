// The program's module file and the process's working directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace NS_CORE {

class Dir {
public:
    // Size of the buffer the module name is read into; a name that fills it is refused.
    static constexpr std::uint32_t kModuleNameBuffer = 1024;
    // The separator of this system's paths.
    static constexpr char kNativeSeparator = '/';

    // The full file name of the running program; false (WARN "buffer to small") when the name
    // fills the whole buffer.
    static bool getModuleFilename(std::string& out);
    // The folder of the running program, without a trailing separator.
    static bool getModuleDir(std::string& out);
    static bool setCurrentDir(const std::string& path);
    static bool setCurrentDirToModuleDir();
    // Every '/' becomes the native separator (which on this system is '/' itself).
    static std::string toNativeSeparators(const std::string& path);
    // What an entry of the kind in mode is, for the lines that refuse one ("it is a symbolic
    // link"): "a symbolic link", "a folder", "a pipe", "a socket", "a device", "a file". Safe in a
    // signal handler.
    static const char* kindOf(mode_t mode);
};

}  // namespace NS_CORE
