// Test support (header only) for the connection tests of this library: a peer that plays the
// other end of a peer link over a real loopback socket, written against sockets, OpenSSL EVP
// (through NS_CRYPT::test::EvpPeer) and the byte layouts alone. It never calls the library's
// channel, stream or payload code, so that one misreading of the format cannot hide on both
// ends. The peer runs its script on a thread of its own with blocking sockets (every read has a
// time limit); the test thread runs the kernel loop until the script is done.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "com_loopback_testsupport.h"
#include "core_smartsocket.h"
#include "crypt_evppeer_testsupport.h"
#include "kern_repeattimer.h"
#include "kern_singleshottimer.h"
#include "kern_stdkernel.h"

namespace NS_COM::test {

using NS_CRYPT::test::EvpPeer;
using NS_CRYPT::test::getLe;
using NS_CRYPT::test::le16;
using NS_CRYPT::test::le32;

// ---- sockets --------------------------------------------------------------------------------

// A connected loopback pair: the accepted end for the code under test, the connecting end for
// the peer. `at` picks the loopback address the peer connects from.
struct LoopbackPair {
    NS_CORE::SmartSocket accepted;
    int peerFd = -1;
    sockaddr_in peer{};  // the connecting end as the accepted end sees it
};

inline LoopbackPair makeLoopbackPair(const char* from = "127.0.0.1") {
    LoopbackPair pair;
    LoopbackListener listener(1);
    pair.peerFd = listener.connect(from);
    const int server = listener.accept(&pair.peer);
    EXPECT_GE(server, 0);
    pair.accepted = NS_CORE::SmartSocket(server);
    return pair;
}

// The peer's blocking socket. Reads wait at most the time limit.
class PeerSocket {
public:
    explicit PeerSocket(int fd, int limitMs = 10000) : d_fd(fd), d_limit_ms(limitMs) {
        const int one = 1;
        ::setsockopt(d_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~PeerSocket() { close(); }
    PeerSocket(const PeerSocket&) = delete;
    PeerSocket& operator=(const PeerSocket&) = delete;

    // Exactly n bytes; false on end of stream, error or time limit.
    bool readExact(std::string& out, std::size_t n) {
        out.assign(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            pollfd p{d_fd, POLLIN, 0};
            if (::poll(&p, 1, d_limit_ms) <= 0) return false;
            const ssize_t r = ::recv(d_fd, out.data() + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }
    std::string read(std::size_t n) {
        std::string out;
        if (!readExact(out, n)) out.clear();
        return out;
    }
    bool writeAll(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t r = ::send(d_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (r <= 0) return false;
            sent += static_cast<std::size_t>(r);
        }
        return true;
    }
    // True when the other end closed (end of stream or reset) within the time limit, with
    // whatever arrived before discarded.
    bool waitClosed() {
        char scratch[4096];
        for (;;) {
            pollfd p{d_fd, POLLIN, 0};
            if (::poll(&p, 1, d_limit_ms) <= 0) return false;
            const ssize_t r = ::recv(d_fd, scratch, sizeof scratch, 0);
            if (r <= 0) return true;
        }
    }
    void close() {
        if (d_fd >= 0) ::close(d_fd);
        d_fd = -1;
    }
    int fd() const { return d_fd; }

private:
    int d_fd;
    int d_limit_ms;
};

// ---- the byte stream after the start magic ---------------------------------------------------

class PeerTransport {
public:
    virtual ~PeerTransport() = default;
    virtual bool send(const std::string& bytes) = 0;
    virtual bool recv(std::string& out, std::size_t n) = 0;
};

class PlainTransport : public PeerTransport {
public:
    explicit PlainTransport(PeerSocket& socket) : d_socket(socket) {}
    bool send(const std::string& bytes) override { return d_socket.writeAll(bytes); }
    bool recv(std::string& out, std::size_t n) override { return d_socket.readExact(out, n); }

private:
    PeerSocket& d_socket;
};

// The connecting side of the encrypted channel over the socket.
class EncryptedTransport : public PeerTransport {
public:
    EncryptedTransport(PeerSocket& socket, EvpPeer& evp) : d_socket(socket), d_evp(evp) {}

    // Reads the accepting side's init message and sends the own init (and signature block).
    // False when the init does not arrive.
    bool sendHandshake() {
        std::string header, body;
        if (!d_socket.readExact(header, 32)) return false;
        const std::size_t rest =
            getLe(header, 6, 2) + getLe(header, 8, 2) + getLe(header, 10, 2) + 4;
        if (!d_socket.readExact(body, rest)) return false;
        d_server_has_key = getLe(header, 8, 2) != 0;
        d_evp.accept(header + body);
        return d_socket.writeAll(d_evp.init() + d_evp.signatureBlock());
    }
    // Reads and checks the accepting side's signature block (when it announced a key).
    bool readSignature() {
        if (!d_server_has_key) return true;
        std::string head, sig;
        if (!d_socket.readExact(head, 8)) return false;
        if (!d_socket.readExact(sig, getLe(head, 4, 4))) return false;
        std::string block = head + sig;
        return d_evp.takeSignature(block);
    }
    bool handshake() { return sendHandshake() && readSignature(); }

    bool send(const std::string& bytes) override {
        // Records carry at most 4096 plaintext bytes.
        for (std::size_t at = 0; at < bytes.size(); at += 4096)
            if (!d_socket.writeAll(d_evp.seal(bytes.substr(at, 4096)))) return false;
        return true;
    }
    bool recv(std::string& out, std::size_t n) override {
        while (d_plain.size() < n) {
            std::string record, head, rest;
            if (d_first) {
                if (!d_socket.readExact(record, 32)) return false;
                d_first = false;
            }
            if (!d_socket.readExact(head, 4)) return false;
            if (!d_socket.readExact(rest, 28 + getLe(head, 2, 2))) return false;
            if (!d_evp.open(record + head + rest, d_plain)) {
                ADD_FAILURE() << "a record from the accepting side does not open";
                return false;
            }
        }
        out = d_plain.substr(0, n);
        d_plain.erase(0, n);
        return true;
    }

private:
    PeerSocket& d_socket;
    EvpPeer& d_evp;
    bool d_server_has_key = false;
    bool d_first = true;
    std::string d_plain;
};

// ---- the payload format, written out by hand -------------------------------------------------

inline std::string helloBytes(std::uint32_t magic = 0xddbb99cc, std::uint32_t version = 1,
                              std::uint32_t minVersion = 1, const char* host = nullptr,
                              const std::string& reserved = std::string(8, '\0')) {
    std::uint32_t address = 0;
    if (host != nullptr) inet_pton(AF_INET, host, &address);  // stays in network order
    std::string a(4, '\0');
    std::memcpy(a.data(), &address, 4);
    return le32(magic) + le32(version) + le32(minVersion) + a + reserved;
}

inline std::string headerBytes(std::uint8_t type, std::uint32_t s1, std::uint32_t s2,
                               std::uint32_t s3, std::uint16_t marker = 0x5005) {
    return le16(marker) + std::string(1, static_cast<char>(type)) + le32(s1) + le32(s2) + le32(s3);
}

inline std::string payloadBytes(std::uint8_t type, const std::string& p1,
                                const std::string& p2 = std::string(),
                                const std::string& p3 = std::string()) {
    return headerBytes(type, static_cast<std::uint32_t>(p1.size()),
                       static_cast<std::uint32_t>(p2.size()),
                       static_cast<std::uint32_t>(p3.size())) +
           p1 + p2 + p3;
}

struct PeerPayload {
    std::uint8_t type = 0;
    std::string p1, p2, p3;
};

// Reads one payload (heartbeats included) off the transport.
inline bool readPayload(PeerTransport& t, PeerPayload& out, std::uint16_t* marker = nullptr) {
    std::string h;
    if (!t.recv(h, 15)) return false;
    if (marker != nullptr) *marker = static_cast<std::uint16_t>(getLe(h, 0, 2));
    if (getLe(h, 0, 2) != 0x5005) return false;
    out.type = static_cast<std::uint8_t>(h[2]);
    const std::uint32_t s1 = getLe(h, 3, 4), s2 = getLe(h, 7, 4), s3 = getLe(h, 11, 4);
    out.p1.clear();
    out.p2.clear();
    out.p3.clear();
    return (s1 == 0 || t.recv(out.p1, s1)) && (s2 == 0 || t.recv(out.p2, s2)) &&
           (s3 == 0 || t.recv(out.p3, s3));
}

// ---- running a peer script beside the kernel loop --------------------------------------------

// Runs the script on its own thread; done() turns true when it has returned.
class PeerThread {
public:
    explicit PeerThread(std::function<void()> script)
        : d_thread([this, script = std::move(script)] {
              script();
              d_done = true;
          }) {}
    ~PeerThread() { join(); }
    bool done() const { return d_done.load(); }
    void join() {
        if (d_thread.joinable()) d_thread.join();
    }

private:
    std::atomic<bool> d_done{false};
    std::thread d_thread;
};

// A kernel for one test and a way to run it until a condition holds.
class Loop {
public:
    Loop() {
        d_kernel.setInstallSignals(false);
        d_failsafe.d_callback = [this] {
            d_timed_out = true;
            d_kernel.setStillRunning(false);
        };
    }
    // Runs the loop until the condition holds (checked every millisecond); false when the
    // fail-safe timer had to end it.
    bool runUntil(const std::function<bool()>& done, int failsafeMs = 20000) {
        if (done()) return true;
        NS_KERN::RepeatTimer poll("comtestloop:poll");
        poll.d_callback = [&] {
            if (done()) d_kernel.setStillRunning(false);
            return true;
        };
        poll.start(1);
        d_timed_out = false;
        d_failsafe.start(failsafeMs);
        d_kernel.run();
        d_failsafe.stop();
        return !d_timed_out;
    }
    // Runs the loop for about the given time (the kernel's own timer ends it).
    void runFor(int ms) {
        NS_KERN::SingleShotTimer stop("comtestloop:stop");
        stop.d_callback = [this] { d_kernel.setStillRunning(false); };
        stop.start(ms);
        d_kernel.run();
    }
    NS_KERN::StdKernel& kernel() { return d_kernel; }

private:
    NS_KERN::StdKernel d_kernel{0, nullptr};
    NS_KERN::SingleShotTimer d_failsafe{"comtestloop:failsafe"};
    bool d_timed_out = false;
};

}  // namespace NS_COM::test
