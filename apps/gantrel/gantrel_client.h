#ifndef GANTREL_CLIENT_H
#define GANTREL_CLIENT_H

// The client behind each Interface: login, device discovery, status
// requests and commands on the caller's thread; translation of the host's
// objects into records on the SDK's threads.
//
// Locks: the client lock serialises event handling against disconnection;
// the data lock (Data::monitor) serialises table use and the command
// counter. When both are held the client lock is taken first.

#include "gantrel_data.h"
#include "gantrel_interface.h"

#include "keri_clientappserver.h"
#include "keri_loginhandler.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <chrono>
#include <mutex>
#include <string>

namespace NS_GANTREL {

class Client : public std::enable_shared_from_this<Client> {
public:
    // Build with std::make_shared: the SDK's handlers share ownership.
    explicit Client(CallbackInterface* callback);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Logs in; never throws. settings.local_port may be written back. May
    // run on a thread of its own (Login) while the caller's thread disposes
    // of the client; after disposal it sets up no session.
    // When failure is given, a failed login writes its reason there (see
    // Interface::loginFailureReason).
    ConnectionState connect(ConnectionSettings& settings, std::string* failure = nullptr);
    // The SDK's login time limit unless a test shortens it.
    void setLoginTimeLimit(std::chrono::milliseconds limit) { d_login_time_limit = limit; }
    // How long the host may send nothing at all after a request, or within a frame it began,
    // before its link ends (ClientSocketServices::DefaultSilenceLimit unless a test shortens it).
    void setHostSilenceLimit(std::chrono::milliseconds limit) { d_host_silence_limit = limit; }
    // Sets the stop flag and ends the SDK connection.
    void disconnect();
    // Ends the client: after it returns no callback starts, and a callback
    // that was running has returned.
    void dispose();

    // These throw when there is no SDK connection or the SDK refuses.
    void getDevices();
    void getControlPointStatus();
    void getMonitorPointStatus();
    void getReaderStatus();
    void requestReaderStatus(const std::string& id);
    void requestControlPointStatus(const std::string& id);
    void requestMonitorPointStatus(const std::string& id);
    // A command sent answers an empty text; one that is not (an unknown device or command word)
    // answers the line it wrote, with the command word cut to kRefusalWordBytes.
    std::string controlPointControl(const std::string& id, const std::string& command);
    std::string readerControl(const std::string& id, const std::string& command);
    static constexpr std::size_t kRefusalWordBytes = 64;

    // The SDK's event handlers.
    // Takes from the request's object: a photo's bytes are moved out of it, never copied. The
    // SDK's event hands every subscriber the same object, so this is sound only while the
    // client is the one subscriber of its connection's ReceiveRequest (connect subscribes it).
    void receiveRequest(SocketServices::RemoteRequest&& request);
    void connectionChanged(bool up);

private:
    void requestReaderStatus(const Data::Reader* reader);
    void requestControlPointStatus(const Data::ControlPoint* point);
    void requestMonitorPointStatus(const Data::MonitorPoint* point);
    std::string nextCommandId();
    ClientSocketServices::ClientAppServer& sdk();

    std::shared_ptr<Message> translate(Keri::Object& object, const std::string& type);
    std::shared_ptr<Message> dhsMessage(const DHS_Commands::Message& event);
    std::shared_ptr<Message> readerCollection(const DHS::Readers& readers);
    std::shared_ptr<Message> controlPointCollection(const DHS::ControlPoints& points);
    std::shared_ptr<Message> monitorPointCollection(const DHS::MonitorPoints& points);
    void panels(const DHS::Panels& panels);
    void gateways(const DHS::Gateways& gateways);

    CallbackInterface* d_callback_interface;
    std::unique_ptr<ClientSocketServices::ClientAppServer> d_client;
    std::shared_ptr<ClientSocketServices::LoginToken> d_login_token;
    Data d_data;
    std::atomic<bool> d_stop{false};
    std::optional<std::chrono::milliseconds> d_login_time_limit;
    std::chrono::milliseconds d_host_silence_limit = ClientSocketServices::DefaultSilenceLimit;
    std::uint32_t d_cmd_id = 0;
    std::recursive_mutex d_lock;  // the client lock
};

}  // namespace NS_GANTREL

#endif
