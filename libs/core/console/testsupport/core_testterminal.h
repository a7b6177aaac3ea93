// A pseudo-terminal for the tests of what writes to a terminal: the test writes to its slave
// side (or gives it to a program as its output) and reads the master side only when it says so,
// a reader that stalls until then. In raw mode what is written arrives as it is; otherwise as
// on an operator's terminal (a line break arrives as "\r\n").
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

namespace NS_CORE {
namespace testing {

// Reads from fd until the text read ends with `end`, or until the limit (a bound on a writer
// that never comes, not a judgment of speed), or the end of the input.
inline std::string readUntil(int fd, std::string_view end,
                             std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string got;
    while (!(got.size() >= end.size() &&
             got.compare(got.size() - end.size(), end.size(), end.data(), end.size()) == 0)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

class TestTerminal {
public:
    explicit TestTerminal(bool raw = true) {
        d_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (d_master < 0 || ::grantpt(d_master) != 0 || ::unlockpt(d_master) != 0 ||
            ::ptsname_r(d_master, name, sizeof name) != 0)
            return;
        d_name = name;
        d_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios mode{};
        if (raw && d_slave >= 0 && ::tcgetattr(d_slave, &mode) == 0) {
            ::cfmakeraw(&mode);
            ::tcsetattr(d_slave, TCSANOW, &mode);
        }
    }
    ~TestTerminal() {
        if (d_slave >= 0) ::close(d_slave);
        if (d_master >= 0) ::close(d_master);
    }
    TestTerminal(const TestTerminal&) = delete;
    TestTerminal& operator=(const TestTerminal&) = delete;

    bool ok() const { return d_slave >= 0; }
    // Once nothing else holds the slave side either, a read of the master side fails (EIO).
    void closeSlave() {
        if (d_slave >= 0) ::close(d_slave);
        d_slave = -1;
    }
    int slave() const { return d_slave; }
    int master() const { return d_master; }
    const std::string& name() const { return d_name; }

    // Reads what the terminal got until the text ends with `end` (see readUntil below).
    std::string readUntil(std::string_view end,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
        return NS_CORE::testing::readUntil(d_master, end, limit);
    }

private:
    int d_master = -1;
    int d_slave = -1;
    std::string d_name;
};

}  // namespace testing
}  // namespace NS_CORE
