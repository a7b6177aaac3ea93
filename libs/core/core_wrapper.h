// Random numbers, fixed 20-byte text fields and the peer-address record.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

struct sockaddr_in;

namespace NS_CORE {

class Wrapper {
public:
    static constexpr std::size_t FieldSize = 20;

    // Seeds the runtime's rand() once per thread; later calls in that thread do nothing.
    static void seedRandom();

    // A number in [0, n-1] from the calling thread's own Mersenne Twister. Not for secrets
    // (keys, IVs, pass phrases): those take OpenSSL's RAND_bytes. A bound of 0 or below is a
    // failed check and answers 0.
    static std::uint32_t randomBelow(std::int32_t n);

    // Copies a NUL-terminated text into a 20-byte field, zero-filling the rest. A text of 20
    // bytes or more is a failed check and is cut to at most 19 bytes, never inside a UTF-8
    // sequence. A null text counts as empty.
    static void copyField(char (&field)[FieldSize], const char* text);

    // The process-wide empty text, for accessors that have nothing to show.
    static const std::string& emptyText();

    // The number of threads that have seeded rand() so far (the seed counter).
    static std::uint16_t seedCount();

    // ---- files: UTF-8 path names; a name that is not valid UTF-8 fails like a missing file
    // (EINVAL) and reaches no system call.

    // open(2) with the host's O_ flags; descriptors never leak into child processes
    // (close-on-exec). The descriptor, or -1 with errno set.
    static int open(const char* path, int flags, int permission);
    // fopen(3) whose stream is not inherited by child processes; null on any failure (an
    // unconvertible path or mode is a failed check).
    static std::FILE* fopen(const char* path, const char* mode);
    // Deletes a file; when that is refused (EACCES) the file is made writable (0600) and the
    // deletion tried once more. 0 or -1, errno that of the first failure. quiet: no log line
    // (for callers that run inside the log back-end).
    static int unlink(const char* path, bool quiet = false);
    // The program's file name without its folder; empty (after a failed check) when unknown.
    static std::string programFileName();

    // Thin wrappers, one system call each, the result unchanged.
    static int fileCommit(int fd);                                           // fsync
    static int fileStat(int fd, struct stat& out);                           // fstat
    static std::int64_t fileSeek(int fd, std::int64_t offset, int whence);   // lseek
    static ssize_t fileWrite(int fd, const void* data, std::size_t length);  // write
};

struct AddressList {
    struct Entry {
        char text[Wrapper::FieldSize];
        std::int32_t value;
    };
    Entry entries[4]{};
    std::int32_t count = 0;

    // Appends an entry; a full list is a failed check and answers false.
    bool add(const char* text, std::int32_t value);
};

struct PeerAddress {
    AddressList list;
    char text[Wrapper::FieldSize]{};  // dotted IPv4 address
    std::uint16_t port = 0;           // host byte order

    static PeerAddress fromSockAddr(const sockaddr_in& address);
};

}  // namespace NS_CORE
