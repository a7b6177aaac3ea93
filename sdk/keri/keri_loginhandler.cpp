/*
 * Performs the login exchange. It checks both ports, connects within one deadline, sends a single
 * login frame, reads one reply and checks its shape. It returns a token that keeps the connection
 * only when the host set authenticated to true.
 */
#include "keri_loginhandler.h"

#include "keri_protocol.h"
#include "keri_socket.h"

namespace ClientSocketServices {

// Defined here, where keri_socket.h makes Socket complete, so that the unique_ptr member can be
// destroyed.
LoginToken::LoginToken() = default;
LoginToken::~LoginToken() = default;

namespace {

// Zero is accepted as the local port and means any port; a negative or too large number throws
// before any connection is tried.
void checkPort(std::int32_t port, const char* name) {
    if (port < 0 || port > 65535)
        throw Keri::ArgumentOutOfRangeException(std::string(name) + " " + std::to_string(port) +
                                                " is outside 0..65535");
}

}  // namespace

std::shared_ptr<LoginToken> LoginHandler::RequestLogin(
    const std::string& user, const std::string& password, std::int32_t& localPort,
    const std::string& host, std::int32_t remotePort, std::int32_t clientType,
    std::int32_t option) {
    checkPort(localPort, "local port");
    checkPort(remotePort, "remote port");
    // One deadline covers connecting and the reply together, so TimeLimit bounds the whole login
    // rather than each step.
    auto deadline = std::chrono::steady_clock::now() + TimeLimit;

    std::unique_ptr<Keri::Socket> socket =
        Keri::Socket::connectTo(host, remotePort, localPort, deadline);
    // Written back at once, so the caller learns the bound port even when a later step of the
    // login throws.
    localPort = socket->localPort();

    Keri::Protocol::writeFrame(*socket, {{"kind", "login"},
                                         {"user", user},
                                         {"password", password},
                                         {"client_type", clientType},
                                         {"option", option}});
    std::optional<nlohmann::json> reply = Keri::Protocol::readFrame(*socket, deadline);
    // readFrame answers nullopt when no frame header arrives, which here means the host closed the
    // connection.
    if (!reply) throw Keri::SocketException("host ended the connection during login");
    if (reply->value("kind", "") != "login_reply")
        throw Keri::ProtocolException("unexpected answer to login");
    auto it = reply->find("authenticated");
    if (it == reply->end() || !it->is_boolean())
        throw Keri::ProtocolException("login answer without a result");

    auto token = std::make_shared<LoginToken>();
    token->Authenticated = it->get<bool>();
    // When the login is refused, the socket stays in the local and is destroyed as the function
    // returns, so only an authenticated token holds a connection.
    if (token->Authenticated) token->d_socket = std::move(socket);
    return token;
}

}  // namespace ClientSocketServices
