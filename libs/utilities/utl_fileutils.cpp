#include "utl_fileutils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core_assert.h"
#include "core_log.h"
#include "core_string.h"
#include "core_varargs.h"
#include "core_wrapper.h"

// The checks carry the name operators know these functions by.
#define FILEUTILS_CHECKF(msg)                                            \
    ::NS_CORE::reportCheck("CHECKF", "utl_fileutils_win32", __LINE__, 0, \
                           ::NS_CORE::detail::messageText(msg))

namespace NS_UTL {

using NS_CORE::Wrapper;

namespace {

bool convertible(const std::string& path) {
    return NS_CORE::String::isValidUtf8(path.data(), static_cast<std::int64_t>(path.size()));
}

// One read, retried when a signal cut it short before any byte arrived.
ssize_t readSome(int fd, void* buffer, std::size_t size) {
    ssize_t n;
    do {
        n = ::read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

bool FileUtils::exists(const std::string& path, bool* isDirectory) {
    if (path.empty()) {
        FILEUTILS_CHECKF("");
        return false;
    }
    std::string name = path;
    const bool trailing = name.size() > 1 && (name.back() == '/' || name.back() == '\\');
    if (trailing) name.pop_back();
    if (!convertible(name)) {
        // Two report sites, so that a report tells which form of the name failed.
        if (trailing)
            FILEUTILS_CHECKF(path);
        else
            FILEUTILS_CHECKF(path);
        return false;
    }
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) return false;
    if (isDirectory != nullptr) *isDirectory = S_ISDIR(st.st_mode);
    return true;
}

bool FileUtils::isFile(const std::string& path) {
    bool isDirectory = false;
    return exists(path, &isDirectory) && !isDirectory;
}

bool FileUtils::renameFile(const std::string& from, const std::string& to, std::string* failure) {
    if (!convertible(from)) {
        if (failure != nullptr)
            *failure = NS_CORE::format("'%s' is not a valid name", from);
        else
            FILEUTILS_CHECKF(from);
        return false;
    }
    if (!convertible(to)) {
        if (failure != nullptr)
            *failure = NS_CORE::format("'%s' is not a valid name", to);
        else
            FILEUTILS_CHECKF(to);
        return false;
    }
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    const int error = errno;
    if (failure != nullptr) {
        *failure = NS_CORE::format("'%s'=>'%s' failed : %s", from, to, std::strerror(error));
    } else {
        NS_LOG(NS_CORE::LOG_INFO, "'%s'=>'%s' failed : %s", from, to, std::strerror(error));
    }
    return false;
}

bool FileUtils::copy(const std::string& from, const std::string& to) {
    const int source = Wrapper::open(from.c_str(), O_RDONLY, 0600);
    if (source < 0) {
        NS_LOG(NS_CORE::LOG_WARN, "failed opening '%s' for reading", from);
        return false;
    }
    // The bytes go to a file of their own first: a copy that fails half-way must neither leave
    // a truncated destination behind nor destroy the one that was there.
    const std::string part = to + CopySuffix;
    const int target = Wrapper::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (target < 0) {
        NS_LOG(NS_CORE::LOG_WARN, "failed opening '%s' for writing", to);
        ::close(source);
        return false;
    }

    std::vector<char> buffer(CopyChunk);
    bool complete = false;
    for (;;) {
        // A read that returns fewer bytes than asked (a pipe, a signal, a network file) is not
        // the end of the file; only 0 is.
        const ssize_t got = readSome(source, buffer.data(), buffer.size());
        if (got < 0) {
            const int error = errno;
            NS_LOG(NS_CORE::LOG_WARN, "error reading from %s (%d:%s)", from, error,
                   std::strerror(error));
            break;
        }
        if (got == 0) {
            complete = true;
            break;
        }
        ssize_t written = 0;
        bool writeFailed = false;
        while (written < got) {
            const ssize_t n = Wrapper::fileWrite(target, buffer.data() + written,
                                                 static_cast<std::size_t>(got - written));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int error = n < 0 ? errno : EIO;
                if (written == 0) {
                    NS_LOG(NS_CORE::LOG_WARN, "error writing to %s (%d:%s)", to, error,
                           std::strerror(error));
                } else {
                    NS_LOG(NS_CORE::LOG_WARN, "only wrote %d of %d to %s",
                           static_cast<int>(written), static_cast<int>(got), to);
                }
                writeFailed = true;
                break;
            }
            written += n;
        }
        if (writeFailed) break;
    }

    ::close(source);
    // close() is where some file systems report a write that could not be stored.
    if (::close(target) != 0 && complete) {
        const int error = errno;
        NS_LOG(NS_CORE::LOG_WARN, "error writing to %s (%d:%s)", to, error, std::strerror(error));
        complete = false;
    }
    if (complete && !renameFile(part, to)) complete = false;
    if (!complete) Wrapper::unlink(part.c_str());
    return complete;
}

}  // namespace NS_UTL
