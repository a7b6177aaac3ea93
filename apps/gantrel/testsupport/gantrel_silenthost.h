#ifndef GANTREL_SILENTHOST_H
#define GANTREL_SILENTHOST_H

// A host that takes a login's connection and its request and then says
// nothing until the test tells it to: the SDK's login waits on it for its
// whole time limit, as on a port that accepts and never answers. It speaks
// the SDK stand-in's framing, so that it can also answer late.

#include "keri_object.h"
#include "keri_protocol.h"
#include "keri_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace NS_GANTREL_TEST {

class SilentHost {
public:
    SilentHost() : d_listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (d_listener.fd() < 0 ||
            ::bind(d_listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(d_listener.fd(), 8) != 0 ||
            ::getsockname(d_listener.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("silent host: cannot listen on 127.0.0.1");
        d_port = ntohs(address.sin_port);
    }

    int port() const { return d_port; }

    // Takes the next connection and reads its login request; false when
    // none arrived within the limit (0: only what is there now).
    bool takeLogin(std::chrono::milliseconds limit) {
        pollfd ready{d_listener.fd(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return false;
        const int fd = ::accept4(d_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return false;
        d_login = std::make_unique<Keri::Socket>(fd);
        // The request follows the connection at once.
        auto request = Keri::Protocol::readFrame(
            *d_login, std::chrono::steady_clock::now() + std::chrono::seconds(5));
        d_password = request ? request->value("password", "") : std::string();
        return request && request->value("kind", "") == "login";
    }

    // The password of the login taken last.
    const std::string& password() const { return d_password; }

    // Answers the login taken last.
    void answer(bool authenticated) {
        Keri::Protocol::writeFrame(*d_login,
                                   {{"kind", "login_reply"}, {"authenticated", authenticated}});
    }

    // Closes the connection taken last: the login fails.
    void hangUp() { d_login.reset(); }

    // True when the login's side of the connection taken last has ended
    // (end of stream or reset) within the limit; what it sends meanwhile is
    // read and dropped.
    bool loginEnded(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char bytes[256];
        try {
            while (d_login->readSome(bytes, sizeof bytes, deadline) > 0) {}
            return true;
        } catch (const Keri::TimeoutException&) {
            return false;
        } catch (const Keri::SocketException&) {
            return true;
        }
    }

private:
    Keri::Socket d_listener;
    int d_port = 0;
    std::unique_ptr<Keri::Socket> d_login;
    std::string d_password;
};

}  // namespace NS_GANTREL_TEST

#endif
