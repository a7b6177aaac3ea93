// The service's log back-end: every line is appended to one file with a local time stamp, and
// the file is rotated when it grows past a size limit. The file is opened, written and closed
// for each line, so a line is on disk when the call returns and the file may be moved or read
// by anyone at any time.
#pragma once

#include <cstdint>
#include <string>

#include "core_v2masterlogger.h"

namespace NS_UTL {

class FileLogger : public NS_CORE::LogImpl {
public:
    // Keep count 1: the rotated file is "<file>.old". Any other count n: "<file>.0" (newest)
    // to "<file>.n".
    FileLogger(std::string directory, std::string fileName, std::uint32_t maximumSize,
               std::int32_t keepCount);

    // "<YYYY-mm-dd HH:MM:SS> <text>\n"; a line that cannot be written is lost after a check
    // report that names the file and the system's reason. A file that cannot be moved aside
    // is emptied in place instead, so that it keeps within its size limit.
    void log(std::uint32_t type, std::uint32_t thread, const NS_CORE::LogTypeEntry* entry,
             std::uint8_t level, const char* text, std::int32_t length) override;

    std::string path() const { return d_directory + "/" + d_file_name; }

private:
    // Moves the file aside, or where that cannot be done empties it in place (said once on
    // standard error).
    void rotate();
    // Renames the file to target in folder; where that fails, empties it in place instead.
    void moveAside(int folder, const std::string& target);
    static std::string stamp();

    std::string d_directory;
    std::string d_file_name;
    std::uint32_t d_maximum_size;
    std::int32_t d_keep_count;
    std::string d_aside_failure;  // what was last told of a log not moved aside, unstamped
};

}  // namespace NS_UTL
