#ifndef KERI_SOCKET_H
#define KERI_SOCKET_H

// Owner of one TCP socket descriptor, and the blocking I/O the stand-in's
// connection and the host simulator share.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Keri {

class Socket {
public:
    explicit Socket(int fd) : d_fd(fd) {}
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return d_fd; }

    // Ends reading, writing or both; a thread blocked in a read returns.
    void shutdownRead();
    void shutdownBoth();

    // Sends all bytes (never raising SIGPIPE); throws SocketException.
    void sendAll(const void* data, std::size_t size);

    // Reads exactly size bytes. Returns false on a clean end of stream before
    // the first byte; throws SocketException on an error or an end in the
    // middle, TimeoutException when the deadline passes.
    bool readExact(void* data, std::size_t size,
                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

    // Reads what has arrived, up to size bytes (waiting for at least one). Returns 0 on a
    // clean end of stream; throws SocketException on an error, TimeoutException when the
    // deadline passes first.
    std::size_t readSome(
        void* data, std::size_t size,
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

    // Waits until something can be read: bytes, the end of the stream or an error.
    void waitReadable();

    // When a read last returned bytes (the clock's epoch before the first): the peer's last
    // sign of life, for a watch on another thread. Any thread may ask.
    std::chrono::steady_clock::time_point lastReceived() const {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(d_last_received.load(std::memory_order_relaxed)));
    }

    // Turns on TCP keep-alive: the first probe after idle without traffic, then one every
    // interval, and the connection ends when count probes in a row go unanswered. Data that
    // stays unacknowledged as long ends it too (a path that broke while we were sending).
    void enableKeepAlive(std::chrono::seconds idle, std::chrono::seconds interval, int count);

    // Local port the socket is bound to.
    int localPort() const;

    // Connects to host:port (IPv4), binding local_port first when it is not
    // 0, within the deadline. Throws SocketException (refused, unreachable,
    // unknown host) or TimeoutException.
    static std::unique_ptr<Socket> connectTo(const std::string& host, int port, int local_port,
                                             std::chrono::steady_clock::time_point deadline);

private:
    int d_fd;
    std::atomic<std::chrono::steady_clock::rep> d_last_received{0};
};

}  // namespace Keri

#endif
