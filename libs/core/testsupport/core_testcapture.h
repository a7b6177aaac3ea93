// Test support (header only): captures what the code under test writes to the standard output
// or the standard error. The descriptor is pointed at an unnamed temporary file (dup/dup2) for
// the life of the capture, so writes through stdio, iostreams and plain write(2) are all caught,
// from any thread. The old descriptor returns on text() or, should a test leave early, on
// destruction.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

namespace NS_CORE {
namespace testing {

class OutputCapture {
public:
    // fd is STDOUT_FILENO or STDERR_FILENO.
    explicit OutputCapture(int fd) : d_fd(fd) {
        const std::string folder = std::filesystem::temp_directory_path().string();
        d_file = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (d_file < 0) {
            // Some file systems refuse unnamed files: fall back to a named one, removed at once.
            std::string pattern = folder + "/vmcapture-XXXXXX";
            d_file = ::mkostemp(pattern.data(), O_CLOEXEC);
            if (d_file < 0) throw std::runtime_error("cannot create a capture file");
            ::unlink(pattern.c_str());
        }
        flushStreams();
        d_saved = ::fcntl(d_fd, F_DUPFD_CLOEXEC, 0);
        if (d_saved < 0 || ::dup2(d_file, d_fd) < 0) {
            const int saved = d_saved;
            ::close(d_file);
            if (saved >= 0) ::close(saved);
            throw std::runtime_error("cannot redirect the descriptor");
        }
    }
    ~OutputCapture() {
        restore();
        if (d_file >= 0) ::close(d_file);
    }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Ends the capture and returns everything written meanwhile.
    std::string text() {
        restore();
        std::string out;
        if (d_file < 0) return out;
        char buffer[4096];
        off_t offset = 0;
        for (;;) {
            const ssize_t n = ::pread(d_file, buffer, sizeof buffer, offset);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
        ::close(d_file);
        d_file = -1;
        return out;
    }

private:
    void flushStreams() const {
        if (d_fd == STDOUT_FILENO) {
            std::cout.flush();
            std::fflush(stdout);
        } else {
            std::cerr.flush();
            std::fflush(stderr);
        }
    }

    void restore() {
        if (d_saved < 0) return;
        flushStreams();
        ::dup2(d_saved, d_fd);
        ::close(d_saved);
        d_saved = -1;
    }

    int d_fd;
    int d_file = -1;
    int d_saved = -1;
};

}  // namespace testing
}  // namespace NS_CORE
