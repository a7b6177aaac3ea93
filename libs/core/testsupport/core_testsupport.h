// Test support (header only): a file reader, a temporary folder that removes itself, a datagram
// receiver on 127.0.0.1 and a free TCP port for a listener under test, written with plain POSIX
// calls, independent of the socket code under test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace NS_CORE {
namespace testing {

// A file's whole content; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vmtest-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        d_path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(d_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return d_path; }
    // The folder with a trailing '/', for code that prefixes file names with it.
    std::string prefix() const { return d_path.string() + "/"; }

    // Writes a file below the folder, creating its parent folders.
    void write(const std::string& relative, const std::string& content) const {
        const std::filesystem::path file = d_path / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << content;
    }

private:
    std::filesystem::path d_path;
};

// A UDP socket bound to 127.0.0.1 on a port the system chooses.
class UdpReceiver {
public:
    UdpReceiver() {
        d_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (d_fd < 0) throw std::runtime_error("socket failed");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(d_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(d_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(d_fd);
            throw std::runtime_error("bind failed");
        }
        d_port = ntohs(address.sin_port);
    }
    ~UdpReceiver() { ::close(d_fd); }
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    int port() const { return d_port; }

    // The next datagram already queued, or none. Loopback datagrams are queued by the time the
    // sender's call returns, so "none" right after the sender's call means nothing was sent.
    std::optional<std::string> take() {
        char buffer[65536];
        const ssize_t n = ::recv(d_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    int d_fd = -1;
    int d_port = 0;
};

// A TCP port that a listener under test can take on every address (as the bridge listens,
// with SO_REUSEADDR). It lies below the system's range of ephemeral ports, so no outgoing
// connection (the test's own, or its host's) can take it between this call and the listener's
// bind. Processes started together begin their search at different ports. 0 when none is found.
inline int freeListenPort() {
    int ephemeralLow = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> ephemeralLow;
    const int first = 10000;
    const int count = ephemeralLow - first;
    if (count <= 0) return 0;
    const int start = static_cast<int>(::getpid() % count);
    for (int i = 0; i < count; ++i) {
        const int port = first + (start + i) % count;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return 0;
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return port;
    }
    return 0;
}

}  // namespace testing
}  // namespace NS_CORE
