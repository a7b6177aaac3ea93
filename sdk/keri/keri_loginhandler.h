#ifndef KERI_LOGINHANDLER_H
#define KERI_LOGINHANDLER_H

// Login to the access-control host (ClientSocketServices).

#include "keri_object.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace Keri {
class Socket;
}

namespace ClientSocketServices {

class ClientAppServer;

// Result of a login request. An authenticated token holds the connection
// until a ClientAppServer takes it over.
class LoginToken {
public:
    LoginToken();
    ~LoginToken();
    LoginToken(const LoginToken&) = delete;
    LoginToken& operator=(const LoginToken&) = delete;

    // True when the host accepted the login.
    bool Authenticated = false;

private:
    friend class LoginHandler;
    friend class ClientAppServer;
    std::unique_ptr<Keri::Socket> d_socket;
};

class LoginHandler {
public:
    // How long a login may take, connection and answer together.
    std::chrono::milliseconds TimeLimit{10000};

    // Connects to host:remotePort and asks for a session. localPort is the
    // local port to bind (0: any); the port actually bound is written back.
    // Throws ArgumentOutOfRangeException for a port outside 0..65535,
    // SocketException when the host cannot be reached or ends the
    // connection, TimeoutException when the time limit passes. A host that
    // refuses the user gives a token that is not authenticated.
    std::shared_ptr<LoginToken> RequestLogin(const std::string& user, const std::string& password,
                                             std::int32_t& localPort, const std::string& host,
                                             std::int32_t remotePort, std::int32_t clientType,
                                             std::int32_t option);
};

}  // namespace ClientSocketServices

#endif
