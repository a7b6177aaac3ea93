// A socket of the test process on one of the bridge's fixed ports, for tests that show what
// the programs do while another program holds them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

namespace NS_E2E_TEST {

// A socket of this test process on one of the bridge's fixed ports: TCP 0.0.0.0 listening, or
// UDP 127.0.0.1. Not inherited by the programs the test starts.
class HeldPort {
public:
    HeldPort(int type, int port)
        : d_fd(::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)), d_type(type) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(type == SOCK_STREAM ? INADDR_ANY : INADDR_LOOPBACK);
        d_held = ::bind(d_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                 (type == SOCK_DGRAM || ::listen(d_fd, 4) == 0);
    }
    ~HeldPort() { ::close(d_fd); }
    bool held() const { return d_held; }
    // Nothing connected to it, or sent it a datagram.
    bool untouched() const {
        char byte = 0;
        const int r = d_type == SOCK_STREAM ? ::accept(d_fd, nullptr, nullptr)
                                            : static_cast<int>(::recv(d_fd, &byte, 1, 0));
        if (r >= 0 && d_type == SOCK_STREAM) ::close(r);
        return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

private:
    int d_fd;
    int d_type;
    bool d_held = false;
};

// The bridge's peer port (TCP 34001) and stop port (UDP 127.0.0.1:34002), each when asked.
struct HeldBridgePorts {
    HeldBridgePorts(bool peerPort, bool stopPort) {
        if (peerPort) peer.emplace(SOCK_STREAM, 34001);
        if (stopPort) stop.emplace(SOCK_DGRAM, 34002);
    }
    bool held() const { return (!peer || peer->held()) && (!stop || stop->held()); }
    // Nothing connected to either, or sent either a datagram.
    bool untouched() const { return (!peer || peer->untouched()) && (!stop || stop->untouched()); }
    std::optional<HeldPort> peer;
    std::optional<HeldPort> stop;
};

// "pid N (<name>, <path>)" of this process, as the holder of a port is named.
inline std::string thisProcessAsHolder() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    const std::string program(path, n > 0 ? static_cast<std::size_t>(n) : 0);
    return "pid " + std::to_string(::getpid()) + " (" + program.substr(program.rfind('/') + 1) +
           ", " + program + ")";
}

}  // namespace NS_E2E_TEST
