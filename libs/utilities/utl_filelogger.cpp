#include "utl_filelogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <utility>

#include "core_assert.h"
#include "core_bufview.h"
#include "core_consolewriter.h"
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

std::string FileLogger::stamp() {
    const std::tm local = NS_CORE::toLocalTm(NS_CORE::cachedWallClock::seconds());
    char text[30];
    if (std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local) == 0) text[0] = '\0';
    return text;
}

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
    std::string line = stamp();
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
        moveAside(folder.get(), d_file_name + ".old");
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
    moveAside(folder.get(), d_file_name + ".0");
    const std::string dropped = NS_CORE::format("%s.%d", d_file_name, d_keep_count + 1);
    ::unlinkat(folder.get(), dropped.c_str(), 0);
}

void FileLogger::moveAside(int folder, const std::string& target) {
    std::string failure;
    if (SafeFile::renameAt(folder, d_file_name, target, failure)) {
        d_aside_failure.clear();
        return;
    }
    // The log cannot be moved aside (a folder in place of the old file, a read-only folder): it
    // is begun anew in place rather than grow without bound. A check report here would come
    // back into the log hub with every line; standard error hears it once instead, until a
    // rotation succeeds again or the reason changes.
    std::string told;
    SafeFile::emptyLogInPlace(folder, d_directory, d_file_name, target, failure, d_maximum_size,
                              told);
    if (told != d_aside_failure) {
        d_aside_failure = told;
        NS_CORE::ConsoleWriter::standardError().write(stamp() + told);
    }
}

}  // namespace NS_UTL
