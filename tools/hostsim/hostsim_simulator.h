#ifndef HOSTSIM_SIMULATOR_H
#define HOSTSIM_SIMULATOR_H

// A stand-in for the access-control host: it holds readers, control points,
// monitor points, panels, gateways and photos from a JSON device file,
// accepts or refuses logins, answers collection, status and photo requests,
// applies commands and reports the resulting status, and records every
// request it receives. Tests drive it in-process; hostsim_main.cpp wraps it
// as a program.

#include "keri_commands.h"
#include "keri_dhs.h"
#include "keri_object.h"
#include "keri_socket.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace NS_HOSTSIM {

struct LoginRecord {
    int session = 0;
    std::string user;
    std::string password;
    std::int64_t client_type = 0;
    std::int64_t option = 0;
    bool accepted = false;
};

struct CollectionRecord {
    int session = 0;
    std::string collection;
    bool flag = false;
};

struct CommandRecord {
    int session = 0;
    // The command as the host decoded it: null texts stay null.
    std::shared_ptr<const DHS_Commands::baseCommand> command;
};

struct PhotoRecord {
    int session = 0;
    Keri::String cardholder_id;
};

class Simulator {
public:
    // Builds the host's state from a device description (see
    // sample_devices.json). Throws std::runtime_error when it cannot be read.
    explicit Simulator(const nlohmann::json& devices);
    static nlohmann::json readDeviceFile(const std::string& path);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Listens on the address and port (0: any free port); throws on failure.
    void start(int port = 0, const std::string& address = "127.0.0.1");
    int port() const { return d_port; }
    // Closes every session and the listening socket and waits for the
    // simulator's threads.
    void stop();

    // Sends an object as a request to every logged-in session.
    void injectEvent(const Keri::Object& object);
    // Reports the host's link as down or up to every logged-in session.
    void setLink(bool up);
    // Ends every session's connection from the host's side.
    void dropSessions();

    // A host that sends slowly: from now on every frame goes out `bytes` at a time, one piece
    // every `every` (a frame no larger than one piece goes at once). 0 bytes: all at once.
    void setPace(std::size_t bytes, std::chrono::milliseconds every);

    // A host that goes silent with its connections open, as a frozen host or a broken path
    // looks from the other end. Requests: every request is still read and recorded, but none
    // is answered and no command sends its status event (injected events still go out).
    // MidFrame: each session's next frame stops after its first bytes, and nothing more goes
    // out on that session. Speaking: the host answers again (a frame cut short stays so).
    enum class Silence { Speaking, Requests, MidFrame };
    void setSilence(Silence silence);

    // Replace parts of the device state.
    void setReaders(const DHS::Readers& readers);
    void setControlPoints(const DHS::ControlPoints& points);
    void setMonitorPoints(const DHS::MonitorPoints& points);
    void setPanels(const DHS::Panels& panels);
    void setGateways(const DHS::Gateways& gateways);
    void setPhoto(const std::string& cardholder_id, Keri::Bytes photo);
    void setUser(const std::string& user, const std::string& password);

    // Called (on a simulator thread) for every request received, as JSON.
    void setObserver(std::function<void(const nlohmann::json&)> observer);
    // Called on the accept thread with the pause it takes before the next try
    // whenever accepting a connection fails (out of descriptors, for one).
    void setAcceptBackoffObserver(std::function<void(std::chrono::milliseconds)> observer);

    std::vector<LoginRecord> logins() const;
    std::vector<CollectionRecord> collectionRequests() const;
    std::vector<CommandRecord> commands() const;
    std::vector<PhotoRecord> photoRequests() const;
    int liveSessions() const;
    // Sessions whose socket and thread the simulator still holds, ended or
    // not: an ended session is let go soon after it ends.
    int sessionsHeld() const;

    // Wait until at least count records of a kind (or live sessions) exist.
    bool waitForLogins(std::size_t count, std::chrono::milliseconds limit) const;
    bool waitForCollectionRequests(std::size_t count, std::chrono::milliseconds limit) const;
    bool waitForCommands(std::size_t count, std::chrono::milliseconds limit) const;
    bool waitForCommands(const std::function<bool(const std::vector<CommandRecord>&)>& done,
                         std::chrono::milliseconds limit) const;
    bool waitForPhotoRequests(std::size_t count, std::chrono::milliseconds limit) const;
    bool waitForLiveSessions(int count, std::chrono::milliseconds limit) const;
    bool waitForSessionsHeld(int count, std::chrono::milliseconds limit) const;
    // Sessions that have ended, their line printed, since the start.
    bool waitForSessionsEnded(int count, std::chrono::milliseconds limit) const;

private:
    struct Session;
    struct ReaderState {
        std::int16_t mode = 0;
        std::int16_t door_status = 0;
    };

    void acceptLoop();
    // Joins the threads of ended sessions and lets their sockets go.
    void reapEndedSessions();
    // Waits the pause (or until stop); false when stopping.
    bool backOff(std::chrono::milliseconds pause);
    void serve(const std::shared_ptr<Session>& session);
    void handle(const std::shared_ptr<Session>& session, const nlohmann::json& frame);
    void applyCommand(const std::shared_ptr<Session>& session,
                      const DHS_Commands::baseCommand& command);
    void broadcast(const nlohmann::json& frame);
    void send(Session& session, const nlohmann::json& frame);
    void notify(const nlohmann::json& record);
    template <class Pred>
    bool waitUntil(std::chrono::milliseconds limit, Pred pred) const;

    mutable std::mutex d_mutex;
    mutable std::condition_variable d_changed;
    std::map<std::string, std::string> d_users;
    DHS::Readers d_readers;
    DHS::ControlPoints d_control_points;
    DHS::MonitorPoints d_monitor_points;
    DHS::Panels d_panels;
    DHS::Gateways d_gateways;
    std::map<std::string, Keri::Bytes> d_photos;
    std::map<std::string, ReaderState> d_reader_state;
    std::map<std::string, std::int16_t> d_control_point_state;
    std::map<std::string, std::int16_t> d_monitor_point_state;

    std::vector<LoginRecord> d_logins;
    std::vector<CollectionRecord> d_collections;
    std::vector<CommandRecord> d_commands;
    std::vector<PhotoRecord> d_photo_requests;
    std::function<void(const nlohmann::json&)> d_observer;
    std::function<void(std::chrono::milliseconds)> d_backoff_observer;

    std::unique_ptr<Keri::Socket> d_listen;
    int d_port = 0;
    bool d_stopping = false;
    Silence d_silence = Silence::Speaking;
    std::size_t d_pace_bytes = 0;
    std::chrono::milliseconds d_pace_every{0};
    int d_next_session = 1;
    int d_sessions_ended = 0;
    std::thread d_accept_thread;
    std::vector<std::shared_ptr<Session>> d_sessions;
};

}  // namespace NS_HOSTSIM

#endif
