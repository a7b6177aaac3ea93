/*
 * Plays the access-control host for end-to-end tests. It listens on an IPv4 address, and an accept
 * thread gives each connection its own thread that reads a login frame, answers it, then serves
 * retrieve, command and photo requests from device lists taken from a JSON object. Each login and
 * each retrieve, command or photo request is recorded under d_mutex and passed to an observer, and
 * d_changed is notified whenever a record or a session's state changes, so the waitFor methods can
 * block until a count is reached. Events reach every authenticated live session through broadcast
 * and send, which hold the session's write_mutex so frames never interleave. The silence and pace
 * settings change how send writes. stop, which the destructor also calls, ends the accept thread
 * first, then shuts every session down and joins its thread.
 */
#include "hostsim_simulator.h"

#include "keri_protocol.h"

#include <absl/strings/escaping.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <fstream>
#include <sstream>

namespace NS_HOSTSIM {

using nlohmann::json;

namespace {

// How long a new connection may take to send its login.
constexpr auto kLoginLimit = std::chrono::seconds(10);
// How often the accept thread lets ended sessions go while no connection comes.
constexpr int kReapIntervalMs = 200;
// Pauses after a failed accept: doubled on each failure in a row, up to the last.
constexpr auto kFirstBackoff = std::chrono::milliseconds(10);
// Starting at 10 ms and doubling, the pauses run 10, 20, 40, 80, 160, 320, 640 ms, then 1000 ms
// for each further failure in a row, because min(1280, 1000) is 1000.
constexpr auto kLastBackoff = std::chrono::milliseconds(1000);

// An integer field of a login. The SDK sends 32-bit integers; anything else (a float such as
// 1e300, a text, a value out of range) is refused rather than converted.
std::int64_t loginInteger(const json& login, const char* key) {
    // A missing field reads as 0 rather than being refused.
    auto it = login.find(key);
    if (it == login.end()) return 0;
    // Unsigned values are tested first because reading one as int64 could wrap. For example,
    // 18446744073709551615 would read as -1 and pass the signed test. Values that are neither kind
    // of integer, such as floats and strings, fail.
    const bool fits = it->is_number_unsigned()
                          ? it->get<std::uint64_t>() <=
                                static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                      : it->is_number_integer()
                          ? it->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                                it->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max()
                          : false;
    if (!fits)
        throw Keri::ProtocolException(std::string("login field ") + key +
                                      " is not a 32-bit integer");
    // The value is known to lie within int32 here, so reading it as int64 is exact.
    return it->get<std::int64_t>();
}

// Wraps the list in {"type": type, "Items": list} so that the protocol decoder builds the
// collection type. A missing key gives an empty list, and a result that does not cast to T is
// refused.
template <class T>
T decodeList(const json& devices, const char* key, const char* type) {
    json object = {{"type", type},
                   {"Items", devices.contains(key) ? devices.at(key) : json::array()}};
    auto decoded = std::dynamic_pointer_cast<T>(Keri::Protocol::decodeObject(object));
    if (!decoded) throw std::runtime_error(std::string("device file: cannot read ") + key);
    return *decoded;
}

// A missing member reads as 0. Non-integers such as 1.5, and integers outside -32768..32767 such
// as 40000, are refused.
std::int16_t int16Member(const json& item, const char* key) {
    auto it = item.find(key);
    if (it == item.end()) return 0;
    if (!it->is_number_integer() || *it < -32768 || *it > 32767)
        throw std::runtime_error(std::string("device file: ") + key + " is not a 16-bit integer");
    return it->get<std::int16_t>();
}

// An absent text reads as an empty string.
std::string textOf(const Keri::String& text) { return text.value_or(std::string()); }

}  // namespace

// Shared through shared_ptr by d_sessions, the session's own serve thread and the copies that
// stop, broadcast and reapEndedSessions take. The socket closes when the last holder lets go.
struct Simulator::Session {
    int id = 0;
    // dropSessions, stop and serve shut this socket down without closing it, which makes the
    // blocked read in serve return while other holders still have a valid descriptor.
    std::unique_ptr<Keri::Socket> socket;
    std::mutex write_mutex;
    bool stalled = false;        // under write_mutex: a frame was cut short, nothing more goes out
    bool authenticated = false;  // under d_mutex
    bool ended = false;          // under d_mutex
    std::string ended_by;        // under d_mutex: why the simulator ended it, if it did
    std::thread thread;
};

// JSON errors such as a missing key or a wrong type are rethrown with the "device file:" prefix.
// The runtime_errors thrown inside already carry that prefix and pass through unchanged.
Simulator::Simulator(const json& devices) {
    try {
        if (!devices.is_object()) throw std::runtime_error("device file: not an object");
        // Each entry needs the strings "user" and "password". A later entry for the same user
        // replaces the earlier password.
        if (devices.contains("users"))
            for (const json& user : devices.at("users"))
                d_users[user.at("user").get<std::string>()] =
                    user.at("password").get<std::string>();
        d_readers = decodeList<DHS::Readers>(devices, "readers", "DHS.Readers");
        d_control_points =
            decodeList<DHS::ControlPoints>(devices, "control_points", "DHS.ControlPoints");
        d_monitor_points =
            decodeList<DHS::MonitorPoints>(devices, "monitor_points", "DHS.MonitorPoints");
        d_panels = decodeList<DHS::Panels>(devices, "panels", "DHS.Panels");
        d_gateways = decodeList<DHS::Gateways>(devices, "gateways", "DHS.Gateways");
        // Device state comes from the raw items rather than from the decoded lists. mode and
        // door_status default to 0, and a reader without a string ReaderID gets no state, so
        // applyCommand sends no status for it.
        if (devices.contains("readers"))
            for (const json& item : devices.at("readers"))
                if (item.contains("ReaderID") && item.at("ReaderID").is_string())
                    d_reader_state[item.at("ReaderID").get<std::string>()] = {
                        int16Member(item, "mode"), int16Member(item, "door_status")};
        if (devices.contains("control_points"))
            for (const json& item : devices.at("control_points"))
                if (item.contains("ControlPointID") && item.at("ControlPointID").is_string())
                    d_control_point_state[item.at("ControlPointID").get<std::string>()] =
                        int16Member(item, "status");
        if (devices.contains("monitor_points"))
            for (const json& item : devices.at("monitor_points"))
                if (item.contains("MonitorPointID") && item.at("MonitorPointID").is_string())
                    d_monitor_point_state[item.at("MonitorPointID").get<std::string>()] =
                        int16Member(item, "status");
        // A null PhotoFile stores default-constructed bytes for that card holder. A text must be
        // valid base64. A later entry for the same card holder replaces the earlier one.
        if (devices.contains("photos"))
            for (const json& photo : devices.at("photos")) {
                const json& file = photo.at("PhotoFile");
                Keri::Bytes bytes;
                if (!file.is_null()) {
                    std::string raw;
                    if (!absl::Base64Unescape(file.get<std::string>(), &raw))
                        throw std::runtime_error("device file: a photo is not base64");
                    bytes = std::vector<std::uint8_t>(raw.begin(), raw.end());
                }
                d_photos[photo.at("CardHolderID").get<std::string>()] = std::move(bytes);
            }
    } catch (const json::exception& e) {
        throw std::runtime_error(std::string("device file: ") + e.what());
    }
}

// Parses with exceptions turned off, so invalid JSON shows up as a discarded value. Whether the
// result is an object is checked by the constructor.
json Simulator::readDeviceFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open device file " + path);
    std::stringstream text;
    text << in.rdbuf();
    json devices = json::parse(text.str(), nullptr, false);
    if (devices.is_discarded()) throw std::runtime_error("device file " + path + " is not JSON");
    return devices;
}

// The threads capture this, so they must be joined before any member goes.
Simulator::~Simulator() { stop(); }

// The Keri::Socket owns the descriptor from the start, so any throw below closes it. SO_REUSEADDR
// lets a restart bind the port while earlier connections linger.
void Simulator::start(int port, const std::string& address) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    auto listen = std::make_unique<Keri::Socket>(fd);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // Checked before bind rather than before htons; the range test alone decides. Port 0 passes
    // and lets the system choose a free port.
    if (port < 0 || port > 65535 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
        throw std::runtime_error("bad listening address " + address + ":" + std::to_string(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
        throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " +
                                 std::strerror(errno));
    // Reads back the port actually bound, which matters when port 0 was asked for.
    d_port = listen->localPort();
    d_listen = std::move(listen);
    // The thread starts last, after d_listen is set, because acceptLoop reads d_listen from its
    // first round.
    d_accept_thread = std::thread([this] { acceptLoop(); });
}

// The order matters: set d_stopping and wake a back-off pause, wake and join the accept thread,
// and only then snapshot the sessions, since sessions may be added until the accept thread ends. A
// second call, as the destructor makes after an explicit one, finds the threads already joined and
// only shuts the sockets again.
void Simulator::stop() {
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard lock(d_mutex);
        d_stopping = true;
        d_changed.notify_all();  // ends a back-off pause
        sessions = d_sessions;
    }
    // The accept loop sees d_stopping after its poll returns, within one 200 ms poll at most.
    if (d_listen) d_listen->shutdownBoth();
    if (d_accept_thread.joinable()) d_accept_thread.join();
    // The accept thread has ended: no session is added any more.
    {
        std::lock_guard lock(d_mutex);
        // A reason set earlier, such as a drop, is kept.
        sessions = d_sessions;
        for (auto& session : sessions)
            if (session->ended_by.empty()) session->ended_by = "the simulator stopped";
    }
    for (auto& session : sessions) session->socket->shutdownBoth();
    for (auto& session : sessions)
        if (session->thread.joinable()) session->thread.join();
}

// Each round first lets ended sessions go and polls for at most kReapIntervalMs, so reaping
// happens about every 200 ms even when no connection comes.
void Simulator::acceptLoop() {
    auto pause = kFirstBackoff;
    for (;;) {
        reapEndedSessions();
        pollfd pfd{d_listen->fd(), POLLIN, 0};
        int ready = ::poll(&pfd, 1, kReapIntervalMs);
        if (ready <= 0) {
            std::lock_guard lock(d_mutex);
            if (d_stopping) return;
            continue;
        }
        int fd = ::accept4(d_listen->fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            // These errors concern one connection or an interrupted call, not the listening
            // socket, so the loop retries at once without a pause.
            if (error == EINTR || error == ECONNABORTED || error == EAGAIN) continue;
            {
                std::lock_guard lock(d_mutex);
                if (d_stopping) return;
            }
            // Out of descriptors (or another failure that the next try would meet again): the
            // pending connection stays ready, so trying at once would spin. Ended sessions
            // give their descriptors back first.
            reapEndedSessions();
            if (!backOff(pause)) return;
            pause = std::min(pause * 2, kLastBackoff);
            continue;
        }
        // A successful accept resets the back-off, so the next run of failures starts again at 10
        // ms.
        pause = kFirstBackoff;
        auto session = std::make_shared<Session>();
        session->socket = std::make_unique<Keri::Socket>(fd);
        // With a 5 s send limit, a peer that stops reading fails a send instead of blocking
        // forever a writer that holds write_mutex.
        timeval send_limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
        std::lock_guard lock(d_mutex);
        // Checked under the same lock that stop uses for its second snapshot, so every session
        // that stop does not see is never started. A connection accepted here is closed when
        // session goes out of scope.
        if (d_stopping) return;
        session->id = d_next_session++;
        d_sessions.push_back(session);
        // The thread is assigned while the lock is held, so stop and reapEndedSessions, which find
        // sessions only through d_sessions under that lock, always see a joinable thread.
        session->thread = std::thread([this, session] { serve(session); });
    }
}

void Simulator::reapEndedSessions() {
    std::vector<std::shared_ptr<Session>> ended;
    {
        std::lock_guard lock(d_mutex);
        // stable_partition keeps the live sessions in their order and moves the ended ones to the
        // tail, which is taken whole.
        auto live = std::stable_partition(d_sessions.begin(), d_sessions.end(),
                                          [](const auto& session) { return !session->ended; });
        ended.assign(std::make_move_iterator(live), std::make_move_iterator(d_sessions.end()));
        d_sessions.erase(live, d_sessions.end());
    }
    // Joined without the lock: an ended session's thread has only its return left. Its socket
    // closes with the last holder (a send in flight on another thread may hold it a moment).
    for (auto& session : ended)
        if (session->thread.joinable()) session->thread.join();
    if (ended.empty()) return;
    ended.clear();  // the sockets close here, before anyone hears that the sessions are gone
    std::lock_guard lock(d_mutex);
    // Wakes waitForSessionsHeld, whose count just fell.
    d_changed.notify_all();
}

// Returns false when stop comes before or during the pause. The observer is copied under the lock
// and called without it, so it may call setters that take d_mutex.
bool Simulator::backOff(std::chrono::milliseconds pause) {
    std::function<void(std::chrono::milliseconds)> observer;
    {
        std::lock_guard lock(d_mutex);
        observer = d_backoff_observer;
    }
    if (observer) observer(pause);
    std::unique_lock lock(d_mutex);
    return !d_changed.wait_for(lock, pause, [this] { return d_stopping; });
}

// Sets why to explain how the session ended. The reason prints once on standard error, and a
// reason from the simulator's side replaces whatever the read saw.
void Simulator::serve(const std::shared_ptr<Session>& session) {
    std::string why;
    try {
        std::optional<json> login;
        try {
            login = Keri::Protocol::readFrame(*session->socket,
                                              std::chrono::steady_clock::now() + kLoginLimit);
        } catch (const Keri::TimeoutException&) {
            throw std::runtime_error("no login within " + std::to_string(kLoginLimit.count()) +
                                     " s");
        }
        // An empty result means the peer closed cleanly before sending a frame.
        if (!login) {
            why = "the bridge closed the connection before its login";
        } else if (login->value("kind", "") != "login") {
            why = "the first message was not a login";
        } else {
            LoginRecord record;
            record.session = session->id;
            record.user = login->value("user", "");
            record.password = login->value("password", "");
            // An out-of-range client_type or option throws to the outer catch, so that login is
            // neither recorded nor answered.
            record.client_type = loginInteger(*login, "client_type");
            record.option = loginInteger(*login, "option");
            {
                std::lock_guard lock(d_mutex);
                auto it = d_users.find(record.user);
                // A login is accepted only when the user exists and the password matches exactly.
                record.accepted = it != d_users.end() && it->second == record.password;
                // Refused logins are recorded too, so tests can wait for them.
                d_logins.push_back(record);
                d_changed.notify_all();
            }
            // Reported outside d_mutex, because the observer may print and block.
            notify({{"session", record.session},
                    {"kind", "login"},
                    {"user", record.user},
                    {"client_type", record.client_type},
                    {"option", record.option},
                    {"accepted", record.accepted}});
            {
                // Marked while the writer is held: an event injected now is
                // written after the answer, never before it.
                std::lock_guard writer(session->write_mutex);
                {
                    std::lock_guard lock(d_mutex);
                    session->authenticated = record.accepted;
                }
                Keri::Protocol::writeFrame(*session->socket, {{"kind", "login_reply"},
                                                              {"authenticated", record.accepted}});
            }
            // After a refusal the reply has already been written, and the connection is shut down
            // below.
            if (record.accepted) {
                // Without a deadline, the read blocks until a frame arrives, the peer closes, or
                // dropSessions or stop shuts the socket down. Each of these ends the loop, either
                // with an empty result or with a throw to the outer catch.
                while (std::optional<json> frame = Keri::Protocol::readFrame(*session->socket)) {
                    try {
                        // A bad request is logged and skipped, and the session goes on reading.
                        handle(session, *frame);
                    } catch (const std::exception& e) {
                        std::fprintf(stderr, "hostsim: session %d: request dropped: %s\n",
                                     session->id, e.what());
                    }
                }
                why = "the bridge closed the connection";
            } else {
                why = "login refused";
            }
        }
    } catch (const std::exception& e) {
        why = e.what();
    }
    // Shutting down here also makes a send on another thread fail fast instead of writing to a
    // finished session.
    session->socket->shutdownBoth();
    {
        std::lock_guard lock(d_mutex);
        // Ended from this side, the read above only saw the end that the simulator made.
        if (!session->ended_by.empty()) why = session->ended_by;
    }
    // Not under the lock: a standard error that blocks must not hold the other sessions.
    std::fprintf(stderr, "hostsim: session %d ended: %s\n", session->id, why.c_str());
    // ended is set last, after the report, so reapEndedSessions joins only a thread that has just
    // its return left. d_sessions_ended only grows.
    std::lock_guard lock(d_mutex);
    session->ended = true;
    ++d_sessions_ended;
    d_changed.notify_all();
}

// Silence is read once per request, so a change made while a request is handled applies from the
// next one. Under silence, requests are still recorded and reported, and only the answer is held
// back.
void Simulator::handle(const std::shared_ptr<Session>& session, const json& frame) {
    const std::string kind = frame.value("kind", "");
    bool answer;
    {
        std::lock_guard lock(d_mutex);
        answer = d_silence != Silence::Requests;
    }
    // Encoded under d_mutex because the setters can replace the lists at any time. An unknown
    // collection name is recorded and reported but never answered, because the reply stays null.
    if (kind == "retrieve") {
        CollectionRecord record{session->id, frame.value("collection", ""),
                                frame.value("flag", false)};
        json reply;
        {
            std::lock_guard lock(d_mutex);
            d_collections.push_back(record);
            d_changed.notify_all();
            if (record.collection == "Readers")
                reply = Keri::Protocol::encodeObject(d_readers);
            else if (record.collection == "ControlPoints")
                reply = Keri::Protocol::encodeObject(d_control_points);
            else if (record.collection == "MonitorPoints")
                reply = Keri::Protocol::encodeObject(d_monitor_points);
            else if (record.collection == "Panels")
                reply = Keri::Protocol::encodeObject(d_panels);
            else if (record.collection == "Gateways")
                reply = Keri::Protocol::encodeObject(d_gateways);
        }
        notify({{"session", record.session},
                {"kind", "retrieve"},
                {"collection", record.collection},
                {"flag", record.flag}});
        if (answer && !reply.is_null()) send(*session, {{"kind", "request"}, {"object", reply}});
    } else if (kind == "command") {
        // Anything that does not decode to a baseCommand throws, and serve logs and drops it.
        auto command = std::dynamic_pointer_cast<const DHS_Commands::baseCommand>(
            Keri::Protocol::decodeObject(frame.at("object")));
        if (!command) throw Keri::ProtocolException("command frame without a command");
        {
            std::lock_guard lock(d_mutex);
            d_commands.push_back({session->id, command});
            d_changed.notify_all();
        }
        notify({{"session", session->id},
                {"kind", "command"},
                {"object", Keri::Protocol::encodeObject(*command)}});
        // Under silence the command is not applied either, so device state stays as it was and no
        // status event goes out.
        if (answer) applyCommand(session, *command);
    } else if (kind == "photo") {
        // The reply always carries the requested CardHolderID. PhotoFile is set only for a known
        // card holder, and otherwise keeps its default value.
        auto request = std::dynamic_pointer_cast<DHS::CardholderPhoto>(
            Keri::Protocol::decodeObject(frame.at("object")));
        if (!request) throw Keri::ProtocolException("photo frame without a photo");
        DHS::CardholderPhoto reply;
        reply.CardHolderID = request->CardHolderID;
        {
            std::lock_guard lock(d_mutex);
            d_photo_requests.push_back({session->id, request->CardHolderID});
            d_changed.notify_all();
            auto it = d_photos.find(textOf(request->CardHolderID));
            if (it != d_photos.end()) reply.PhotoFile = it->second;
        }
        notify({{"session", session->id},
                {"kind", "photo"},
                {"object", Keri::Protocol::encodeObject(*request)}});
        if (answer)
            send(*session, {{"kind", "request"}, {"object", Keri::Protocol::encodeObject(reply)}});
    } else {
        throw Keri::ProtocolException("unknown request kind " + kind);
    }
}

// Status events are built under d_mutex and broadcast after it is released, to every authenticated
// session rather than only the one that asked. An id with no known state produces no event.
void Simulator::applyCommand(const std::shared_ptr<Session>&,
                             const DHS_Commands::baseCommand& command) {
    using namespace DHS_Commands;
    std::vector<json> events;
    const std::string id = textOf(command.ObjectID);
    // d_reader_state[id] cannot insert here, because the caller checked first that the id exists.
    auto readerEvent = [&](std::int16_t door_status) {
        StatusMessage_Reader status;
        status.ReaderID = id;
        status.mode = d_reader_state[id].mode;
        status.door_status = door_status;
        events.push_back(Keri::Protocol::encodeObject(status));
    };
    auto pointEvent = [&](auto status_message, std::int16_t status) {
        status_message.status = status;
        events.push_back(Keri::Protocol::encodeObject(status_message));
    };
    {
        std::lock_guard lock(d_mutex);
        // typeid compares exact types, so a type derived from one of these commands matches none
        // of the branches.
        if (typeid(command) == typeid(Command_Status_RDR) ||
            typeid(command) == typeid(Command_RDR_ChgMode) ||
            typeid(command) == typeid(Command_RDR_TempUnlock)) {
            if (d_reader_state.count(id)) {
                if (auto* change = dynamic_cast<const Command_RDR_ChgMode*>(&command))
                    d_reader_state[id].mode = change->ReaderMode;
                // A timed unlock shows the door released; the host relocks it
                // on its own later.
                bool temp = typeid(command) == typeid(Command_RDR_TempUnlock);
                // A timed unlock reports door_status 1 without storing it. For example, with a
                // stored door_status of 0, TempUnlock reports 1, and a later Command_Status_RDR
                // reports 0 again.
                readerEvent(temp ? std::int16_t(1) : d_reader_state[id].door_status);
            }
        } else if (typeid(command) == typeid(Command_Status_CP) ||
                   typeid(command) == typeid(Command_CP_Control)) {
            auto it = d_control_point_state.find(id);
            if (it != d_control_point_state.end()) {
                StatusMessage_ControlPoint status;
                status.ControlPointID = id;
                if (auto* control = dynamic_cast<const Command_CP_Control*>(&command)) {
                    // Mode 1 stores 0 and mode 2 stores 1. Mode 3 first sends a status of 1 and
                    // then stores 0, so it yields two events, 1 then 0. Any other mode, and
                    // Command_Status_CP, only report the stored value.
                    switch (control->ControlPointMode) {
                        case 1:
                            it->second = 0;
                            break;
                        case 2:
                            it->second = 1;
                            break;
                        case 3:
                            pointEvent(status, 1);
                            it->second = 0;
                            break;
                        default:
                            break;
                    }
                }
                pointEvent(status, it->second);
            }
        } else if (typeid(command) == typeid(Command_Status_MP)) {
            auto it = d_monitor_point_state.find(id);
            if (it != d_monitor_point_state.end()) {
                StatusMessage_MonitorPoint status;
                status.MonitorPointID = id;
                pointEvent(status, it->second);
            }
        }
    }
    // Sent outside d_mutex, because send takes d_mutex itself and may block on the socket.
    for (const json& event : events) broadcast({{"kind", "request"}, {"object", event}});
}

// Sessions are snapshotted under the lock and written to without it. A session whose login is not
// yet answered is skipped, so its first frame is always the login reply.
void Simulator::broadcast(const json& frame) {
    std::vector<std::shared_ptr<Session>> targets;
    {
        std::lock_guard lock(d_mutex);
        for (auto& session : d_sessions)
            if (session->authenticated && !session->ended) targets.push_back(session);
    }
    for (auto& session : targets) send(*session, frame);
}

// The settings are read once before writing, so a change to pace or silence applies from the next
// frame. This method and the login reply in serve both take write_mutex before d_mutex, and that
// order must be kept.
void Simulator::send(Session& session, const json& frame) {
    bool mid_frame;
    std::size_t pace_bytes;
    std::chrono::milliseconds pace_every;
    {
        std::lock_guard lock(d_mutex);
        mid_frame = d_silence == Silence::MidFrame;
        pace_bytes = d_pace_bytes;
        pace_every = d_pace_every;
    }
    std::lock_guard lock(session.write_mutex);
    // A stalled session is never unstalled, even by {"silence": "none"}, so it receives nothing
    // more until it ends.
    if (session.stalled) return;
    try {
        const std::vector<std::uint8_t> bytes = Keri::Protocol::encodeFrame(frame);
        if (mid_frame) {
            // The length and part of the body: the SDK is left waiting for the rest.
            session.stalled = true;
            // Sends the 4-byte length and half of the body. For example, a 104-byte frame sends 4
            // + 50 = 54 bytes.
            session.socket->sendAll(bytes.data(), 4 + (bytes.size() - 4) / 2);
            return;
        }
        if (pace_bytes == 0) {
            session.socket->sendAll(bytes.data(), bytes.size());
            return;
        }
        // Piece by piece, the session's writer held throughout: frames never interleave. A
        // session that ends (a drop, the simulator stopping) ends the pauses too.
        for (std::size_t at = 0; at < bytes.size(); at += pace_bytes) {
            if (at > 0) {
                std::unique_lock wait(d_mutex);
                // The pause ends early when the simulator stops or the session gains an ended_by
                // reason. The frame is then left partial.
                if (d_changed.wait_for(wait, pace_every,
                                       [&] { return d_stopping || !session.ended_by.empty(); }))
                    return;
            }
            session.socket->sendAll(bytes.data() + at, std::min(pace_bytes, bytes.size() - at));
        }
    } catch (const std::exception& e) {
        // The session is ending; its own thread notices.
        std::fprintf(stderr, "hostsim: session %d: send failed: %s\n", session.id, e.what());
    }
}

// The observer is copied under the lock and called without it, so a slow observer does not hold up
// the other sessions, and it may call back into the simulator.
void Simulator::notify(const json& record) {
    std::function<void(const json&)> observer;
    {
        std::lock_guard lock(d_mutex);
        observer = d_observer;
    }
    if (observer) observer(record);
}

void Simulator::injectEvent(const Keri::Object& object) {
    // Injected events go through broadcast, so they reach only authenticated sessions that have
    // not ended.
    broadcast({{"kind", "request"}, {"object", Keri::Protocol::encodeObject(object)}});
}

void Simulator::setLink(bool up) { broadcast({{"kind", "link"}, {"up", up}}); }

// Only the sockets are shut down here. Each session's own thread then sees the end, reports it
// with the reason stored here, and marks the session ended.
void Simulator::dropSessions() {
    std::lock_guard lock(d_mutex);
    for (auto& session : d_sessions) {
        if (session->ended) continue;
        if (session->ended_by.empty()) session->ended_by = "dropped by the simulator";
        session->socket->shutdownBoth();
    }
    d_changed.notify_all();  // ends a paced frame's pause
}

// bytes 0 sends frames whole. A new setting applies to frames started after it.
void Simulator::setPace(std::size_t bytes, std::chrono::milliseconds every) {
    std::lock_guard lock(d_mutex);
    d_pace_bytes = bytes;
    d_pace_every = every;
}

void Simulator::setSilence(Silence silence) {
    std::lock_guard lock(d_mutex);
    d_silence = silence;
}

// try_emplace keeps the state of ids already known. New ids get default state, a reader without an
// id gets none, and ids missing from the new list keep their old state.
void Simulator::setReaders(const DHS::Readers& readers) {
    std::lock_guard lock(d_mutex);
    d_readers = readers;
    for (const DHS::Reader& reader : readers)
        if (reader.ReaderID) d_reader_state.try_emplace(*reader.ReaderID);
}

// New control points start with status 0, and known ones keep their status.
void Simulator::setControlPoints(const DHS::ControlPoints& points) {
    std::lock_guard lock(d_mutex);
    d_control_points = points;
    for (const DHS::ControlPoint& point : points)
        if (point.ControlPointID)
            d_control_point_state.try_emplace(*point.ControlPointID, std::int16_t(0));
}

// New monitor points start with status 0, and known ones keep their status.
void Simulator::setMonitorPoints(const DHS::MonitorPoints& points) {
    std::lock_guard lock(d_mutex);
    d_monitor_points = points;
    for (const DHS::MonitorPoint& point : points)
        if (point.MonitorPointID)
            d_monitor_point_state.try_emplace(*point.MonitorPointID, std::int16_t(0));
}

void Simulator::setPanels(const DHS::Panels& panels) {
    std::lock_guard lock(d_mutex);
    d_panels = panels;
}

void Simulator::setGateways(const DHS::Gateways& gateways) {
    std::lock_guard lock(d_mutex);
    d_gateways = gateways;
}

// Replaces any photo already stored for that card holder. Only photo requests that come later see
// the change.
void Simulator::setPhoto(const std::string& cardholder_id, Keri::Bytes photo) {
    std::lock_guard lock(d_mutex);
    d_photos[cardholder_id] = std::move(photo);
}

// Adds the user or replaces the password. Only later logins are affected.
void Simulator::setUser(const std::string& user, const std::string& password) {
    std::lock_guard lock(d_mutex);
    d_users[user] = password;
}

void Simulator::setObserver(std::function<void(const json&)> observer) {
    std::lock_guard lock(d_mutex);
    d_observer = std::move(observer);
}

// Called with each pause just before the accept loop waits it out.
void Simulator::setAcceptBackoffObserver(std::function<void(std::chrono::milliseconds)> observer) {
    std::lock_guard lock(d_mutex);
    d_backoff_observer = std::move(observer);
}

// Returns a copy, so the caller can read it while sessions keep adding records.
std::vector<LoginRecord> Simulator::logins() const {
    std::lock_guard lock(d_mutex);
    return d_logins;
}

std::vector<CollectionRecord> Simulator::collectionRequests() const {
    std::lock_guard lock(d_mutex);
    return d_collections;
}

std::vector<CommandRecord> Simulator::commands() const {
    std::lock_guard lock(d_mutex);
    return d_commands;
}

std::vector<PhotoRecord> Simulator::photoRequests() const {
    std::lock_guard lock(d_mutex);
    return d_photo_requests;
}

// Counts only authenticated sessions that have not ended. sessionsHeld also counts refused,
// unauthenticated and ended but not yet reaped sessions.
int Simulator::liveSessions() const {
    std::lock_guard lock(d_mutex);
    int live = 0;
    for (const auto& session : d_sessions) live += session->authenticated && !session->ended;
    return live;
}

// Counts every session not yet reaped, whether ended or not. It drops only when the accept thread
// reaps, about every 200 ms.
int Simulator::sessionsHeld() const {
    std::lock_guard lock(d_mutex);
    return static_cast<int>(d_sessions.size());
}

// The predicate runs under d_mutex and is checked again each time d_changed is notified. The
// result is false when the limit passes with the predicate still false.
template <class Pred>
bool Simulator::waitUntil(std::chrono::milliseconds limit, Pred pred) const {
    std::unique_lock lock(d_mutex);
    return d_changed.wait_for(lock, limit, pred);
}

bool Simulator::waitForLogins(std::size_t count, std::chrono::milliseconds limit) const {
    return waitUntil(limit, [&] { return d_logins.size() >= count; });
}

bool Simulator::waitForCollectionRequests(std::size_t count,
                                          std::chrono::milliseconds limit) const {
    return waitUntil(limit, [&] { return d_collections.size() >= count; });
}

bool Simulator::waitForCommands(std::size_t count, std::chrono::milliseconds limit) const {
    return waitUntil(limit, [&] { return d_commands.size() >= count; });
}

bool Simulator::waitForCommands(const std::function<bool(const std::vector<CommandRecord>&)>& done,
                                std::chrono::milliseconds limit) const {
    return waitUntil(limit, [&] { return done(d_commands); });
}

bool Simulator::waitForPhotoRequests(std::size_t count, std::chrono::milliseconds limit) const {
    return waitUntil(limit, [&] { return d_photo_requests.size() >= count; });
}

// Waits for exact equality, for example 0 once every ended session has been reaped, which can take
// up to a reaping interval after the last one ends.
bool Simulator::waitForSessionsHeld(int count, std::chrono::milliseconds limit) const {
    return waitUntil(limit, [&] { return static_cast<int>(d_sessions.size()) == count; });
}

// Counts every session that has ended since start, so the count never falls.
bool Simulator::waitForSessionsEnded(int count, std::chrono::milliseconds limit) const {
    return waitUntil(limit, [&] { return d_sessions_ended >= count; });
}

// Waits for exact equality, so a wait for 1 fails if 2 sessions stay live for the whole limit.
bool Simulator::waitForLiveSessions(int count, std::chrono::milliseconds limit) const {
    return waitUntil(limit, [&] {
        int live = 0;
        for (const auto& session : d_sessions) live += session->authenticated && !session->ended;
        return live == count;
    });
}

}  // namespace NS_HOSTSIM
