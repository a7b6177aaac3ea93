// A pipe of the smallest capacity (4 KiB) in place of the standard output or error, for the tests
// of what writes there: the writing end takes the descriptor's place for the life of the object,
// the reading end stays with the test, and nobody reads it unless the test does.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

namespace NS_CORE {
namespace testing {

class ConsolePipe {
public:
    explicit ConsolePipe(int target)
        : d_target(target), d_saved(::fcntl(target, F_DUPFD_CLOEXEC, 0)) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        d_read = fds[0];
        d_write = fds[1];
        ::fcntl(d_write, F_SETPIPE_SZ, 4096);
        ::dup2(d_write, d_target);
    }
    ~ConsolePipe() {
        ::dup2(d_saved, d_target);
        ::close(d_saved);
        if (d_read >= 0) ::close(d_read);
        if (d_write >= 0) ::close(d_write);
    }
    ConsolePipe(const ConsolePipe&) = delete;
    ConsolePipe& operator=(const ConsolePipe&) = delete;

    bool ok() const { return d_saved >= 0 && d_read >= 0; }

    // Everything the pipe holds now, without waiting.
    std::string drain() {
        ::fcntl(d_read, F_SETFL, ::fcntl(d_read, F_GETFL) | O_NONBLOCK);
        std::string out;
        char buffer[4096];
        for (ssize_t n; (n = ::read(d_read, buffer, sizeof buffer)) > 0;)
            out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }

    // Runs writes and answers whether they returned while nobody read. Writes that wait for
    // the reader would never return: after a generous limit the pipe is read until they do, so
    // that a hang becomes a failure rather than a test that never ends. What was read then is
    // lost to the test.
    bool returnsUnread(const std::function<void()>& writes) {
        std::future<void> done = std::async(std::launch::async, writes);
        if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return true;
        ::fcntl(d_read, F_SETFL, ::fcntl(d_read, F_GETFL) | O_NONBLOCK);
        char buffer[4096];
        while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            pollfd readable{d_read, POLLIN, 0};
            if (::poll(&readable, 1, 100) > 0) (void)::read(d_read, buffer, sizeof buffer);
        }
        return false;
    }

private:
    int d_target;
    int d_saved;
    int d_read = -1;
    int d_write = -1;
};

}  // namespace testing
}  // namespace NS_CORE
