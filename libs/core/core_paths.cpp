/*
 * Keeps one process-wide table of relative folder paths, indexed by folder kind, each entry with a
 * flag saying whether it was set. setPath and setDefaults fill the table and clear unsets every
 * entry. path() checks the kind's range and reports an unset entry with its folder name. rawPath
 * skips both checks.
 */
#include "core_paths.h"

#include <array>
#include <stdexcept>

#include "core_assert.h"

namespace NS_CORE {

namespace {

struct PathInfo {
    std::string path;
    bool is_set = false;
};

// A function-local static is built on first use, so calls made during other files' static
// initialisation still find the table.
std::array<PathInfo, Paths::kFolderCount>& table() {
    static std::array<PathInfo, Paths::kFolderCount> entries;
    return entries;
}

PathInfo& entry(std::int32_t kind) {
    if (kind < 0 || kind >= Paths::kFolderCount) throw std::out_of_range("Paths: folder kind");
    PathInfo& pi = table()[static_cast<std::size_t>(kind)];
    GCHECK_MSG(pi.is_set, Paths::folderName(kind));
    return pi;
}

// Indexed by kind, so the order here has to follow the numbering of the folder kinds.
constexpr const char* kNames[Paths::kFolderCount] = {"Assets", "Settings", "Work",
                                                     "Temp",   "Logs",     "Dumps"};

}  // namespace

void Paths::setDefaults() {
    setPath(Assets, "assets");
    setPath(Settings, "settings");
    setPath(Work, "work");
    setPath(Temp, "work/tmp");
    setPath(Logs, "work/logs");
    setPath(Dumps, "work/dumps");
}

void Paths::setPath(std::int32_t kind, const std::string& text) {
    if (kind < 0 || kind >= kFolderCount) throw std::out_of_range("Paths: folder kind");
    PathInfo& pi = table()[static_cast<std::size_t>(kind)];
    pi.path = text;
    pi.is_set = true;
}

const char* Paths::rawPath(std::int32_t kind) noexcept {
    if (kind < 0 || kind >= kFolderCount) return nullptr;
    // An unset entry gives an empty string. The pointer lasts only until that entry's text next
    // changes.
    return table()[static_cast<std::size_t>(kind)].path.c_str();
}

void Paths::clear() {
    for (PathInfo& pi : table()) pi = PathInfo{};
}

// For example, Dumps after setDefaults, with baseDir() "." gives "./work/dumps".
std::string Paths::path(std::int32_t kind) { return baseDir() + "/" + entry(kind).path; }

std::string Paths::folderName(std::int32_t kind) {
    if (kind < 0 || kind >= kFolderCount) {
        // A kind out of range raises a check with an empty message and yields "?" instead of
        // indexing past kNames.
        CHECKF("");
        return "?";
    }
    return kNames[kind];
}

}  // namespace NS_CORE
