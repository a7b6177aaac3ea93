// Test support (header only, sockets and gtest alone, so that any test program may use it): a
// TCP listener on 127.0.0.1 at a port the system picks, for tests that play one end of a
// connection by hand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace NS_COM::test {

class LoopbackListener {
public:
    // Close-on-exec, so that a program the test starts does not inherit it.
    explicit LoopbackListener(int backlog = 4)
        : d_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        d_address.sin_family = AF_INET;
        d_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(d_fd, reinterpret_cast<sockaddr*>(&d_address), sizeof d_address), 0);
        EXPECT_EQ(::listen(d_fd, backlog), 0);
        socklen_t length = sizeof d_address;
        ::getsockname(d_fd, reinterpret_cast<sockaddr*>(&d_address), &length);
    }
    ~LoopbackListener() { close(); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // Where to connect.
    const sockaddr_in& address() const { return d_address; }
    int port() const { return ntohs(d_address.sin_port); }

    // The next connection (blocking); from, when given, is where it came from.
    int accept(sockaddr_in* from = nullptr) const {
        socklen_t length = sizeof(sockaddr_in);
        return ::accept(d_fd, reinterpret_cast<sockaddr*>(from), from ? &length : nullptr);
    }
    // A connection to this listener, made from the loopback address `from`.
    int connect(const char* from = "127.0.0.1") const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&d_address), sizeof d_address),
                  0);
        return fd;
    }
    void close() {
        if (d_fd >= 0) ::close(d_fd);
        d_fd = -1;
    }

private:
    int d_fd;
    sockaddr_in d_address{};
};

}  // namespace NS_COM::test
