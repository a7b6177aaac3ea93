// Static file utilities: existence tests, rename with replacement, and copy.
#pragma once

#include <string>

namespace NS_UTL {

class FileUtils {
public:
    // Whether the path names an existing file or folder; isDirectory (may be null) tells which.
    // One trailing separator is ignored. An empty or unconvertible path is a failed check.
    static bool exists(const std::string& path, bool* isDirectory = nullptr);
    // exists() and not a folder.
    static bool isFile(const std::string& path);
    // Renames, replacing an existing target. A failure is logged on INFO; with failure given,
    // nothing is logged or reported and the reason is stored there instead (for callers that
    // run inside the log back-end).
    static bool renameFile(const std::string& from, const std::string& to,
                           std::string* failure = nullptr);
    // Copies in 32768-byte chunks into a temporary file beside the destination, which then
    // replaces it: true only when every byte was read and written. On any failure the
    // destination is as it was before (an existing one untouched, none created).
    static bool copy(const std::string& from, const std::string& to);

    static constexpr int CopyChunk = 32768;
    // The suffix of the temporary file a copy writes into.
    static constexpr const char* CopySuffix = ".copy-part";
};

}  // namespace NS_UTL
