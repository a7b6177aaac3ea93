#ifndef KERI_CLIENTAPPSERVER_H
#define KERI_CLIENTAPPSERVER_H

// The live connection to the access-control host (ClientSocketServices) and
// the request it delivers (SocketServices).

#include "keri_commands.h"
#include "keri_dhs.h"
#include "keri_event.h"
#include "keri_loginhandler.h"
#include "keri_object.h"

#include <chrono>
#include <memory>

namespace SocketServices {

// What the host sent: the reply or event object, or null.
class RemoteRequest {
public:
    std::shared_ptr<Keri::Object> TransferObject;
};

}  // namespace SocketServices

namespace ClientSocketServices {

class Connection;

// How long the host may send nothing at all before its connection ends: not a byte since a
// request that expects an answer (a collection, a status, a photo) went out after its last
// byte, or not a byte more of a frame it began. Every byte the host sends tells that it is
// alive, a piece of a large answer as much as an answer to another request or an event; a
// request asked before the host last spoke starts no clock. The TCP keep-alive finds a broken
// path within about the same time.
inline constexpr std::chrono::milliseconds DefaultSilenceLimit{60000};

// Events arrive on the connection's receive thread, one at a time. Sends go
// through a writer queue: no call here blocks on the network or calls a
// handler on the caller's thread. The end of the link fires
// ConnectChangeEvent once with false; so does a host that stays silent
// beyond the silence limit, after one report line that says so. A host that
// owes nothing is never cut for its silence, nor is one that answers some
// requests and leaves another unanswered, nor one that sends a large answer
// slowly. After Disconnect no handler starts.
class ClientAppServer {
public:
    // Takes over the connection of an authenticated token; startReceiving
    // starts the receive and writer threads at once (else Start does).
    // Throws InvalidOperationException for a token that is not authenticated
    // or whose connection was already taken. silenceLimit: see
    // DefaultSilenceLimit (tests shorten it).
    ClientAppServer(LoginToken& token, bool startReceiving,
                    std::chrono::milliseconds silenceLimit = DefaultSilenceLimit);
    ~ClientAppServer();
    ClientAppServer(const ClientAppServer&) = delete;
    ClientAppServer& operator=(const ClientAppServer&) = delete;

    Keri::Event<bool> ConnectChangeEvent{"ConnectChangeEvent"};
    Keri::Event<const SocketServices::RemoteRequest&> ReceiveRequest{"ReceiveRequest"};

    void Start();

    // Each queues a request; throws SocketException once the link has ended
    // and InvalidOperationException after Disconnect or Dispose.
    void RetrieveCollection(DHS::CollectionType type, bool refresh);
    void SendCommand(const DHS_Commands::baseCommand& command);
    void CardholderPhotoRetrieve(const DHS::CardholderPhoto& photo);

    // Ends the connection: requests already queued are still written, then
    // the socket closes. Never waits for a thread.
    void Disconnect();
    // Disconnects when needed and drops every handler.
    void Dispose();

private:
    std::shared_ptr<Connection> d_connection;
};

}  // namespace ClientSocketServices

namespace Keri {

// Waits until every thread the stand-in started has ended; false when the
// time limit passed first. For tests and orderly process exits.
bool waitForThreads(std::chrono::milliseconds limit);

}  // namespace Keri

#endif
