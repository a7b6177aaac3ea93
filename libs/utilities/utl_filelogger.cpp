#include "utl_filelogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <utility>

#include "core_assert.h"
#include "core_bufview.h"
#include "core_time.h"
#include "core_varargs.h"
#include "core_wrapper.h"
#include "utl_file.h"
#include "utl_safefile.h"

namespace NS_UTL {

FileLogger::FileLogger(std::string directory, std::string fileName, std::uint32_t maximumSize,
                       std::int32_t keepCount)
    : d_directory(std::move(directory)),
      d_file_name(std::move(fileName)),
      d_maximum_size(maximumSize),
      d_keep_count(keepCount) {}

void FileLogger::log(std::uint32_t, std::uint32_t, const NS_CORE::LogTypeEntry*, std::uint8_t,
                     const char* text, std::int32_t length) {
    // This runs inside the log hub: whatever goes wrong here is a check report, never a log line.
    File file;
    file.setLogErrors(false);
    // The log folder may be another account's: never through a link, only a regular file.
    if (!file.openRegular(path())) {
        // The report names the file and the reason: a missing or unwritable log folder is
        // otherwise a mystery.
        CHECKF(NS_CORE::format("%s: %s", path(), file.lastFailure()));
        return;
    }
    const std::tm local = NS_CORE::toLocalTm(NS_CORE::cachedWallClock::seconds());
    char stamp[30];
    if (std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local) == 0) stamp[0] = '\0';
    std::string line = stamp;
    line.push_back(' ');
    if (text != nullptr && length > 0) line.append(text, static_cast<std::size_t>(length));
    line.push_back('\n');
    file.writeFrom(GBufView(line));
    const std::int64_t size = file.size();
    if (size > static_cast<std::int64_t>(d_maximum_size)) {
        file.close();
        rotate();
    }
}

void FileLogger::rotate() {
    // Within the folder's descriptor: a link put in place of the folder leads nowhere.
    std::string failure;
    const SafeFile::Fd folder = SafeFile::openFolder(d_directory, false, failure);
    if (!folder) {
        CHECKF(NS_CORE::format("%s: %s", d_directory, failure));
        return;
    }
    if (d_keep_count == 1) {
        const std::string old = d_file_name + ".old";
        if (!SafeFile::renameAt(folder.get(), d_file_name, old, failure))
            CHECKF(NS_CORE::format("failed renaming %s to %s/%s", path(), d_directory, old));
        return;
    }
    for (std::int32_t i = d_keep_count; i >= 0; --i) {
        const std::string from = NS_CORE::format("%s.%d", d_file_name, i);
        struct stat st {};
        if (::fstatat(folder.get(), from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string to = NS_CORE::format("%s.%d", d_file_name, i + 1);
        if (!SafeFile::renameAt(folder.get(), from, to, failure))
            CHECKF(NS_CORE::format("%s/%s=>%s", d_directory, from, to));
    }
    if (!SafeFile::renameAt(folder.get(), d_file_name, d_file_name + ".0", failure)) CHECKF(path());
    const std::string dropped = NS_CORE::format("%s.%d", d_file_name, d_keep_count + 1);
    ::unlinkat(folder.get(), dropped.c_str(), 0);
}

}  // namespace NS_UTL
