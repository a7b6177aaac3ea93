// An attacker that has seen one handshake of the real peer. The peer's public key travels in
// the clear, so an init message that carries it passes a pinned fingerprint; the signature
// block that follows does not verify, but only after the bridge has agreed a key, signed and
// verified. The bytes are made once and sent again on every connection, so that a connection
// costs the attacker a connect and a send, and the bridge, unless it closes the connection at
// accept, that whole handshake.
//
// The flood runs on a thread of its own, keeping a few connections from one address open at a
// time and opening another the moment one is closed (or, with a rate, as soon as the rate
// allows): its work is never counted as the bridge loop's.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "crypt_evppeer_testsupport.h"

namespace NS_VESSMAR_TEST {

// The init message with the seen key (public part only, as it was sniffed) and an own DH key,
// then a signature block made with another key of the same size.
inline std::string sniffedKeyHandshake(const std::string& peerPublicPem) {
    using namespace NS_CRYPT::test;
    Pkey seen = readRsaPublicPem(peerPublicPem);
    Pkey forger(EVP_RSA_gen(static_cast<unsigned>(EVP_PKEY_get_bits(seen.get()))));
    EvpPeer attacker(seen.get());
    attacker.signWith(forger.get());
    return attacker.init() + attacker.signatureBlock();
}

// The init message with the seen key alone: the signature never follows, and the connection
// waits for it.
inline std::string sniffedInit(const std::string& peerPublicPem) {
    using namespace NS_CRYPT::test;
    Pkey seen = readRsaPublicPem(peerPublicPem);
    EvpPeer attacker(seen.get());
    return attacker.init();
}

class SniffedKeyFlood {
public:
    // Connects from `from` to 127.0.0.1:port, `concurrent` connections at a time and at most
    // perSecond connections a second in all (0: as fast as the bridge closes them).
    SniffedKeyFlood(std::string bytes, std::string from, int port, int concurrent = 8,
                    int perSecond = 0)
        : SniffedKeyFlood(std::move(bytes), std::vector<std::string>{std::move(from)}, port,
                          concurrent, perSecond) {}
    // As above from each of the addresses, `concurrent` connections from each.
    SniffedKeyFlood(std::string bytes, std::vector<std::string> from, int port, int concurrent,
                    int perSecond = 0)
        : d_bytes(std::move(bytes)),
          d_from(std::move(from)),
          d_port(port),
          d_concurrent(concurrent),
          d_per_second(perSecond) {}
    ~SniffedKeyFlood() { stop(); }
    SniffedKeyFlood(const SniffedKeyFlood&) = delete;
    SniffedKeyFlood& operator=(const SniffedKeyFlood&) = delete;

    void start() {
        d_stop = false;
        d_thread = std::thread([this] { run(); });
    }
    void stop() {
        d_stop = true;
        if (d_thread.joinable()) d_thread.join();
    }
    // Connections opened, and those closed that had been given a handshake (the bridge sent
    // its start magic and more before closing).
    std::uint64_t connects() const { return d_connects.load(); }
    std::uint64_t handshakes() const { return d_handshakes.load(); }

private:
    struct Socket {
        int fd = -1;
        std::size_t sent = 0;
        std::size_t received = 0;
    };

    void open(Socket& s, const std::string& from) {
        s = Socket{};
        s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // Reset on close: thousands of renewals leave no TIME_WAIT behind.
        const linger reset{1, 0};
        ::setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        sockaddr_in local{}, remote{};
        local.sin_family = remote.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        remote.sin_port = htons(static_cast<std::uint16_t>(d_port));
        ::bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        ::connect(s.fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
        d_connects.fetch_add(1);
    }
    void close(Socket& s) {
        if (s.received >= 4) d_handshakes.fetch_add(1);
        ::close(s.fd);
        s.fd = -1;
    }
    // Whether the rate allows another connection now.
    bool mayOpen(std::chrono::steady_clock::time_point started) const {
        if (d_per_second == 0) return true;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return static_cast<double>(d_connects.load()) < seconds * d_per_second;
    }

    void run() {
        std::vector<Socket> sockets(static_cast<std::size_t>(d_concurrent) * d_from.size());
        std::vector<pollfd> polled(sockets.size());
        const auto started = std::chrono::steady_clock::now();
        while (!d_stop) {
            bool waiting = false;  // a socket waits for the rate
            for (std::size_t i = 0; i < sockets.size(); ++i) {
                Socket& s = sockets[i];
                if (s.fd >= 0) continue;
                if (mayOpen(started))
                    open(s, d_from[i % d_from.size()]);
                else
                    waiting = true;
            }
            for (std::size_t i = 0; i < sockets.size(); ++i)
                polled[i] = {
                    sockets[i].fd,
                    static_cast<short>(POLLIN | (sockets[i].sent < d_bytes.size() ? POLLOUT : 0)),
                    0};
            if (::poll(polled.data(), polled.size(), waiting ? 1 : 5) <= 0) continue;
            for (std::size_t i = 0; i < sockets.size(); ++i) {
                Socket& s = sockets[i];
                const short ready = polled[i].revents;
                if (ready == 0) continue;
                bool closed = false;
                while (ready & (POLLIN | POLLHUP | POLLERR)) {
                    char buffer[8192];
                    const ssize_t n = ::recv(s.fd, buffer, sizeof buffer, 0);
                    if (n > 0) {
                        s.received += static_cast<std::size_t>(n);
                        continue;
                    }
                    closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                    break;
                }
                if (!closed && (ready & POLLOUT) && s.sent < d_bytes.size()) {
                    const ssize_t n = ::send(s.fd, d_bytes.data() + s.sent, d_bytes.size() - s.sent,
                                             MSG_NOSIGNAL);
                    if (n > 0) s.sent += static_cast<std::size_t>(n);
                    closed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
                }
                if (closed) close(s);
            }
        }
        for (Socket& s : sockets)
            if (s.fd >= 0) close(s);
    }

    const std::string d_bytes;
    const std::vector<std::string> d_from;
    const int d_port;
    const int d_concurrent;
    const int d_per_second;
    std::atomic<bool> d_stop{false};
    std::atomic<std::uint64_t> d_connects{0};
    std::atomic<std::uint64_t> d_handshakes{0};
    std::thread d_thread;
};

}  // namespace NS_VESSMAR_TEST
