/*
 * Provides per-thread random numbers, fixed 20-byte text fields cut on UTF-8 boundaries, file
 * calls that refuse non-UTF-8 paths and add close-on-exec, and the filling of address records. The
 * only process-wide state is the seed counter. Each thread lazily gets its own ThreadRandom, so
 * rand() seeding and the Mersenne Twister need no locking. Neither random function depends on the
 * other having run first.
 */
#include "core_wrapper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

#include "core_assert.h"
#include "core_log.h"
#include "core_string.h"
#include "core_time.h"
#include "core_varargs.h"

// The file functions report their checks under the name operators know them by.
#define WRAPPER_FILE_CHECKF(msg)                                        \
    ::NS_CORE::reportCheck("CHECKF", "core_wrapper_win32", __LINE__, 0, \
                           ::NS_CORE::detail::messageText(msg))

namespace NS_CORE {

namespace {

// Incremented once by each thread's first seedRandom; as a uint16 it wraps to 0 after 65535
// seedings.
std::atomic<std::uint16_t> s_seed_counter{0};

// Separate flags because seedRandom seeds the C runtime's rand() and randomBelow seeds the engine,
// each on its own first call.
struct ThreadRandom {
    bool randSeeded = false;
    bool engineSeeded = false;
    std::mt19937 engine;
    std::uniform_int_distribution<std::int32_t> distribution{1, 2147483647};
};

ThreadRandom& threadRandom() {
    thread_local ThreadRandom t_random;
    return t_random;
}

bool isContinuation(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x80 && b <= 0xBF;
}

}  // namespace

void Wrapper::seedRandom() {
    ThreadRandom& r = threadRandom();
    if (r.randSeeded) return;
    // The post-increment value, so the first seeding thread gets 1. Two threads seeding in the
    // same second still differ in the low 16 bits.
    const std::uint16_t c = static_cast<std::uint16_t>(s_seed_counter.fetch_add(1) + 1);
    const auto time32 = static_cast<std::uint32_t>(wallClockNow().seconds);
    const auto pid = static_cast<std::uint32_t>(getpid());
    // Example: pid 5, c 1 gives (5 << 16) | 1 = 0x50001, which is then XORed with the seconds.
    std::srand(time32 ^ ((pid << 16) | c));
    r.randSeeded = true;
}

std::uint16_t Wrapper::seedCount() { return s_seed_counter.load(); }

std::uint32_t Wrapper::randomBelow(std::int32_t n) {
    if (n <= 0) {
        CHECKF(format("randomBelow bound %d", n));
        return 0;
    }
    ThreadRandom& r = threadRandom();
    // Seeded once per thread from random_device on that thread's first call.
    if (!r.engineSeeded) {
        std::random_device device;
        r.engine.seed(device());
        r.engineSeeded = true;
    }
    // The distribution yields 1 to 2147483647; the remainder brings it into [0, n-1]. Example:
    // with n = 10, 2147483647 gives 7.
    return static_cast<std::uint32_t>(r.distribution(r.engine) % n);
}

void Wrapper::copyField(char (&field)[FieldSize], const char* text) {
    if (text == nullptr) text = "";
    const std::size_t length = std::strlen(text);
    // A text of up to 19 bytes fits with its terminator. For 19 bytes, 19 are copied and one zero
    // is written.
    if (length < FieldSize) {
        std::memcpy(field, text, length);
        std::memset(field + length, 0, FieldSize - length);
        return;
    }
    CHECKF(format("%d '%100S'", static_cast<int>(FieldSize), text));
    std::memcpy(field, text, FieldSize);
    // Cut at the last byte; when that byte continues a UTF-8 sequence, drop the whole cut
    // character. The walk never goes before the start of the field.
    std::size_t i = FieldSize - 1;
    while (i > 0 && isContinuation(field[i])) field[i--] = '\0';
    // Example: bytes 18 and 19 hold 0xC3 0xA9. Byte 19 is zeroed by the loop and byte 18 here,
    // leaving 18 bytes. With an ASCII byte 19, only byte 19 is cleared, leaving 19.
    field[i] = '\0';
}

const std::string& Wrapper::emptyText() {
    // Built on first use, and the reference stays valid for the rest of the program.
    static const std::string s_empty;
    return s_empty;
}

// ---- files ------------------------------------------------------------------------------

namespace {
bool convertiblePath(const char* path) {
    return path != nullptr &&
           String::isValidUtf8(path, static_cast<std::int64_t>(std::strlen(path)));
}
}  // namespace

int Wrapper::open(const char* path, int flags, int permission) {
    if (!convertiblePath(path)) {
        errno = EINVAL;
        return -1;
    }
    int fd;
    do {
        // O_CLOEXEC is added whatever the caller passed; a call interrupted by a signal is
        // retried.
        fd = ::open(path, flags | O_CLOEXEC, static_cast<mode_t>(permission));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::FILE* Wrapper::fopen(const char* path, const char* mode) {
    if (!convertiblePath(path)) {
        WRAPPER_FILE_CHECKF(path != nullptr ? path : "(null)");
        errno = EINVAL;
        return nullptr;
    }
    // glibc's "e" is the close-on-exec counterpart of the "N" (not inherited) mode letter.
    const std::string fullMode = std::string(mode != nullptr ? mode : "") + "e";
    // A null mode was turned into "e" above, so the check reports that text.
    if (mode == nullptr ||
        !String::isValidUtf8(fullMode.data(), static_cast<std::int64_t>(fullMode.size()))) {
        WRAPPER_FILE_CHECKF(fullMode);
        errno = EINVAL;
        return nullptr;
    }
    return ::fopen(path, fullMode.c_str());
}

int Wrapper::unlink(const char* path, bool quiet) {
    if (!convertiblePath(path)) {
        errno = EINVAL;
        return -1;
    }
    if (::unlink(path) == 0) return 0;
    const int firstError = errno;
    int result = -1;
    if (firstError == EACCES) {
        if (::chmod(path, 0600) == 0) {
            result = ::unlink(path);
        } else if (!quiet) {
            NS_LOG_CTX(LOG_NORM, "CORE::Wrapper::unlink", "failed to chmod %s to unlink", path);
        }
    }
    // A failed chmod or second unlink may have changed errno; the caller sees the first failure's
    // code.
    if (result != 0) errno = firstError;
    return result;
}

std::string Wrapper::programFileName() {
    char buffer[PATH_MAX + 1];
    // readlink does not NUL-terminate, so only its n bytes are used. Example: "/usr/bin/app" gives
    // "app".
    const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n <= 0) {
        WRAPPER_FILE_CHECKF("");
        return {};
    }
    const std::string_view full(buffer, static_cast<std::size_t>(n));
    const std::size_t slash = full.rfind('/');
    return std::string(slash == std::string_view::npos ? full : full.substr(slash + 1));
}

int Wrapper::fileCommit(int fd) { return ::fsync(fd); }

int Wrapper::fileStat(int fd, struct stat& out) { return ::fstat(fd, &out); }

std::int64_t Wrapper::fileSeek(int fd, std::int64_t offset, int whence) {
    return ::lseek(fd, static_cast<off_t>(offset), whence);
}

ssize_t Wrapper::fileWrite(int fd, const void* data, std::size_t length) {
    return ::write(fd, data, length);
}

bool AddressList::add(const char* text, std::int32_t value) {
    // Also refuses a negative count; the list holds 4 entries.
    if (count < 0 || count >= static_cast<std::int32_t>(std::size(entries))) {
        CHECKF(format("address list full (%d)", count));
        return false;
    }
    Wrapper::copyField(entries[count].text, text);
    entries[count].value = value;
    ++count;
    return true;
}

PeerAddress PeerAddress::fromSockAddr(const sockaddr_in& address) {
    PeerAddress peer;
    char text[INET_ADDRSTRLEN] = {};
    // A dotted IPv4 text fits in INET_ADDRSTRLEN, below FieldSize, so copyField never cuts it. A
    // failed conversion leaves the text empty.
    if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) == nullptr) text[0] = '\0';
    Wrapper::copyField(peer.text, text);
    peer.port = ntohs(address.sin_port);
    return peer;
}

}  // namespace NS_CORE
