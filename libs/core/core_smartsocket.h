// A move-only owner of one IPv4 socket descriptor, with the calls that open, configure and
// bind it.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "platform_winsock.h"

namespace NS_CORE {

class SmartSocket {
public:
    // Option bits of create().
    static constexpr std::int32_t NonBlocking = 0x1;
    static constexpr std::int32_t ReuseAddress = 0x2;

    SmartSocket() = default;
    explicit SmartSocket(NS_PLATFORM::SOCKET fd) : d_fd(fd) {}  // takes ownership
    ~SmartSocket();
    SmartSocket(SmartSocket&& other) noexcept;
    SmartSocket& operator=(SmartSocket&& other) noexcept;
    SmartSocket(const SmartSocket&) = delete;
    SmartSocket& operator=(const SmartSocket&) = delete;

    // Closes a held descriptor, then opens socket(AF_INET, type, 0) and applies the option
    // bits; a socket whose options cannot be set is closed again and false answered.
    bool create(std::int32_t type, std::int32_t options);
    // Binds to the address (network order) and port.
    bool handleBindToPort(std::int32_t port, std::uint32_t address);
    bool setReuseAddr();
    bool setNonBlocking();
    // The bound local port in host order; -1 without a socket or when it cannot be read.
    std::int32_t localPort() const;

    // Thin wrappers: the Winsock result as a success flag or a byte count.
    bool getSockName(sockaddr_in& address) const;
    bool getSocketError(int& error) const;  // SO_ERROR as a Winsock code
    bool setSockOptReuseAddr(int value);
    int recv(char* buffer, int size, int flags);
    int send(const char* data, int length);

    void close();
    // Hands the descriptor to the caller without closing it.
    NS_PLATFORM::SOCKET release();
    bool isOpen() const { return d_fd != NS_PLATFORM::INVALID_SOCKET; }
    bool empty() const { return !isOpen(); }
    NS_PLATFORM::SOCKET get() const { return d_fd; }

private:
    NS_PLATFORM::SOCKET d_fd = NS_PLATFORM::INVALID_SOCKET;
};

}  // namespace NS_CORE
