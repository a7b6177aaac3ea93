#include "platform_stddescriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// What a child that starts with the given standard descriptors closed finds after the call:
// one letter per descriptor 0, 1, 2 ('n' /dev/null open for its direction, 'k' the descriptor
// it had, '?' anything else), then 'p' when the
// first pipe it makes takes no standard number.
std::string afterTheCall(const std::vector<int>& closed) {
    int report[2];
    if (::pipe(report) != 0) return "no pipe";
    // Kept apart from the standard numbers, so that closing them leaves the report alone.
    const int out = ::fcntl(report[1], F_DUPFD, 10);
    ::close(report[1]);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        struct stat before[3]{};
        for (int fd = 0; fd <= 2; ++fd) ::fstat(fd, &before[fd]);
        for (int fd : closed) ::close(fd);
        const bool ok = NS_PLATFORM::openStandardDescriptors();
        std::string seen;
        for (int fd = 0; fd <= 2; ++fd) {
            char target[64] = {};
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            const int mode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
            struct stat now {};
            const bool same = ::fstat(fd, &now) == 0 && now.st_dev == before[fd].st_dev &&
                              now.st_ino == before[fd].st_ino;
            bool wasClosed = false;
            for (int c : closed) wasClosed = wasClosed || c == fd;
            if (wasClosed && n > 0 && std::string(target) == "/dev/null" &&
                mode == (fd == 0 ? O_RDONLY : O_WRONLY))
                seen += 'n';
            else if (!wasClosed && same)
                seen += 'k';
            else
                seen += '?';
        }
        int fds[2];
        seen += ::pipe(fds) == 0 && fds[0] > 2 && fds[1] > 2 ? 'p' : '-';
        if (!ok) seen += " refused";
        [[maybe_unused]] const ssize_t w = ::write(out, seen.data(), seen.size());
        ::_exit(0);
    }
    ::close(out);
    std::string text;
    char buffer[64];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

// A closed standard descriptor gets /dev/null in its direction, an open one stays as it was,
// and the first descriptor made afterwards never takes a standard number.
TEST(StandardDescriptorsTest, ClosedOnesGetDevNullOpenOnesStay) {
    const struct {
        std::vector<int> closed;
        const char* expected;
    } rows[] = {
        {{}, "kkkp"}, {{1, 2}, "knnp"}, {{2}, "kknp"}, {{0}, "nkkp"}, {{0, 1, 2}, "nnnp"},
    };
    for (const auto& row : rows) {
        std::string name;
        for (int fd : row.closed) name += std::to_string(fd) + " ";
        SCOPED_TRACE("closed: " + name);
        EXPECT_EQ(afterTheCall(row.closed), row.expected);
    }
}

}  // namespace
