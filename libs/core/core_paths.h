// The folder table: six folder kinds mapped to paths relative to the working directory.
#pragma once

#include <cstdint>
#include <string>

namespace NS_CORE {

enum Folder : std::int32_t { Assets = 0, Settings = 1, Work = 2, Temp = 3, Logs = 4, Dumps = 5 };

class Paths {
public:
    static constexpr std::int32_t kFolderCount = 6;

    // assets, settings, work, work/tmp, work/logs, work/dumps.
    static void setDefaults();
    // Throws std::out_of_range for a kind outside the table.
    static void setPath(std::int32_t kind, const std::string& text);
    // "./" + the entry's path. Throws std::out_of_range for a kind outside the table; an unset
    // entry is reported at check level 1 and reads as empty.
    static std::string path(std::int32_t kind);
    // "Assets" ... "Dumps"; "?" (and a failed check) for any other kind.
    static std::string folderName(std::int32_t kind);
    // The entry's path text without any check or allocation, for readers that must not allocate
    // (a crash handler); null for a kind outside the table.
    static const char* rawPath(std::int32_t kind) noexcept;
    // Marks every entry unset, as at start (for tests that need a fresh table).
    static void clear();
    // The text every folder path starts from.
    static std::string baseDir() { return "."; }
};

}  // namespace NS_CORE
