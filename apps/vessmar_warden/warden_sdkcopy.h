// The copy of one access-control SDK file into the installation's work folder. The SDK folder comes
// from the registry and is not trusted to hold what it should: a FIFO there would hang the
// supervisor before the bridge starts, and a link to a device that never ends would fill the disk.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// The largest SDK file copied; the real ones are a few megabytes.
inline constexpr std::int64_t kSdkFileLimit = std::int64_t{256} * 1024 * 1024;

// Copies from to to, when from is a regular file (links followed) of at most kSdkFileLimit
// bytes. The source is opened without blocking and judged by what was opened, not by its name.
// The bytes go to a file beside the destination that then replaces it, with the source's
// permission bits (less set-id and sticky bits). False after a WARN line with the context
// "CopyDependencies" that names the file; the destination is then as it was.
bool copySdkFile(const std::string& from, const std::string& to);

// Copies the named SDK files from folder into to with copySdkFile, each failure followed by the
// WARN line "Failed copying '<name>' from '<folder>' to '<to>'" (context "CopyDependencies").
// A folder that is missing, or is no folder, is one WARN line naming it and the files, and
// nothing is tried. Answers how many files were copied.
int copySdkFiles(const std::string& folder, const std::string& to,
                 std::span<const char* const> names);
