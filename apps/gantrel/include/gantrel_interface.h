#ifndef GANTREL_INTERFACE_H
#define GANTREL_INTERFACE_H

// The boundary of the access-control bridge library gantrel, shared by the
// library and the bridge program: login settings, the client interface and
// its factory, the callback interface the caller implements, and the message
// records that carry what the access-control host reports.
//
// Both sides must be built from this one declaration with the same standard
// library: std::string, std::vector, std::shared_ptr and std::unique_ptr
// cross the boundary.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#define GANTREL_EXPORT __attribute__((visibility("default")))

namespace NS_GANTREL {

enum class MessageType : std::int32_t {
    UserMessage = 0,
    ReaderStatus = 1,
    DhsMessage = 2,
    ConnectionStatus = 3,
    ReaderCollection = 4,
    Photo = 5,
    ControlPointCollection = 6,
    MonitorPointCollection = 7,
    ControlPointStatus = 8,
    MonitorPointStatus = 9,
};

enum class ConnectionState : std::int32_t {
    Authenticated = 0,         // login accepted, or the host link came up
    Failed = 1,                // the login attempt failed, or the host link went down
    AuthenticationFailed = 2,  // the host refused the login
};

// The host's reader mode numbers 1 to 8 unchanged; any other number is Other.
enum class ReaderMode : std::int32_t {
    Mode1 = 1,
    Mode2 = 2,
    Mode3 = 3,
    Mode4 = 4,
    Mode5 = 5,
    Mode6 = 6,
    Mode7 = 7,
    Mode8 = 8,
    Other = 255,
};

// The host's door status numbers 0, 1, 8 and 128 unchanged; any other is Other.
enum class DoorStatus : std::int32_t {
    Status0 = 0,
    Status1 = 1,
    Status8 = 8,
    Status128 = 128,
    Other = 255,
};

// Payload types of the bridge program's connection to its peer (not used by
// the library).
enum class PayloadType : std::int32_t {
    Heartbeat = 0,
    Settings = 1,
    Message = 2,
    ReaderControl = 3,
    ControlPointControl = 4,
};

struct ConnectionSettings {
    std::string ip;
    std::string user;
    std::string password;
    std::int32_t local_port = 0;
    std::int32_t remote_port = 0;
};

// Base of every record. Records are shared as std::shared_ptr<Message>;
// nothing modifies a record once it has been handed to handleMessage.
struct Message {
    virtual ~Message() = default;
    virtual MessageType messageType() const = 0;
};

struct Reader {
    Reader() = default;
    Reader(std::string reader_id_, std::string description_)
        : reader_id(std::move(reader_id_)), description(std::move(description_)) {}
    std::string reader_id;
    std::string description;
};

struct ControlPoint {
    std::string controlpoint_id;
    std::string description;
};

struct MonitorPoint {
    std::string id;
    std::string description;
};

struct UserMessage : Message {
    MessageType messageType() const override { return MessageType::UserMessage; }
    std::string reserved1;  // stays empty
    std::string name;       // full type name of a host object without a translation
    std::string reserved2;  // stays empty
};

struct ReaderStatus : Message {
    MessageType messageType() const override { return MessageType::ReaderStatus; }
    DoorStatus door_status{};
    ReaderMode reader_mode{};
    std::string reader_id;
};

struct DhsMessage : Message {
    MessageType messageType() const override { return MessageType::DhsMessage; }
    std::string time;  // local time, "yyyy-MM-dd HH:mm:ss.fff"
    std::string object_id;
    std::string object_name;
    std::string object_type;
    std::string cardholder_id;  // empty when none
    std::string first_name;
    std::string last_name;
    std::string message_description;
    std::vector<std::uint8_t> reserved_bytes;  // stays empty
};

struct ConnectionStatus : Message {
    MessageType messageType() const override { return MessageType::ConnectionStatus; }
    std::string time;
    ConnectionState state{};
};

struct ReaderCollection : Message {
    MessageType messageType() const override { return MessageType::ReaderCollection; }
    std::vector<Reader> readers;
    std::uint32_t reader_count = 0;  // always 0 in records from the library
};

struct Photo : Message {
    MessageType messageType() const override { return MessageType::Photo; }
    std::string cardholder_id;
    std::vector<std::uint8_t> photo_file;  // the image file as the host delivered it
};

struct ControlPointCollection : Message {
    MessageType messageType() const override { return MessageType::ControlPointCollection; }
    std::vector<ControlPoint> controlpoints;
};

struct MonitorPointCollection : Message {
    MessageType messageType() const override { return MessageType::MonitorPointCollection; }
    std::vector<MonitorPoint> monitorpoints;
};

struct ControlPointStatus : Message {
    MessageType messageType() const override { return MessageType::ControlPointStatus; }
    std::string id;
    std::string state;  // decimal text of the host's status
};

struct MonitorPointStatus : Message {
    MessageType messageType() const override { return MessageType::MonitorPointStatus; }
    std::string id;
    std::string state;  // decimal text of the host's status
};

// Implemented by the caller. The library keeps a plain pointer and never
// deletes it; it must outlive the Interface it was given to.
// handleMessage runs on the library's threads while the library holds its
// client lock: it should only queue the record and return.
class GANTREL_EXPORT CallbackInterface {
public:
    virtual void handleMessage(std::shared_ptr<Message> message) = 0;

protected:
    CallbackInterface();
    ~CallbackInterface() = default;
    CallbackInterface(const CallbackInterface&) = default;
    CallbackInterface& operator=(const CallbackInterface&) = default;
};

// The client of the access-control host. Log in first, once (connect() or
// pollConnect()); the other operations after the login gave Authenticated. Destroying the object
// logs out; it waits for a message that is being delivered, and no
// handleMessage call starts after the destructor has returned.
class GANTREL_EXPORT Interface {
public:
    // Pure, with an empty body in the library: the class then has no key
    // function, so a user's build emits the type information it needs (for
    // example for sanitizer checks) itself, and the library exports nothing
    // beyond its boundary.
    virtual ~Interface() = 0;
    virtual ConnectionState connect() = 0;
    virtual void getDevices() = 0;
    virtual void getControlPointStatus() = 0;
    virtual void getMonitorPointStatus() = 0;
    virtual void getReaderStatus() = 0;
    virtual void controlPointControl(const std::string& id, const std::string& command) = 0;
    virtual void readerControl(const std::string& id, const std::string& command) = 0;
    // The login for a caller whose thread must never wait on the host (an
    // event loop): the first call starts it and returns at once; every call
    // answers false while it runs, and true with its result in state once it
    // has ended. The library's client logs in on a thread of its own, so the
    // object may be destroyed while the login runs: that returns at once, and
    // a login that ends later opens no session and calls nobody back.
    // Use either this or connect(), not both. This default, for clients with
    // nothing better, waits for connect().
    virtual bool pollConnect(ConnectionState& state) {
        state = connect();
        return true;
    }
    // Why the login that pollConnect ran ended without Authenticated, in an
    // operator's words: "refused", "timed out", "wrong user or password", or
    // "failed" for anything else; empty while it runs, after a success, or
    // when the client cannot tell. Never holds the password.
    virtual std::string loginFailureReason() const { return std::string(); }
    // Set by the library once the login that pollConnect started has ended
    // and let go of everything it held (its thread, its socket to the host,
    // its copy of the settings), also when this object was destroyed first.
    // Null when no login was started or nothing of it outlives the object.
    // Lets a caller bound the logins that run at once.
    virtual std::shared_ptr<const std::atomic<bool>> loginFinished() const { return nullptr; }
    // Why the last controlPointControl or readerControl call sent nothing: the
    // line it wrote to standard output ("Client::readerControl - could not
    // locate reader data", "Unhandled command <word>", or once the host link
    // has ended "Interface::readerControl - exception: <the SDK's reason>"),
    // with the command word's control characters escaped and the word cut
    // after 64 bytes.
    // Empty when it was sent. Lets a caller put the reason in its own log. Call
    // it on the thread that called the command.
    virtual std::string commandRefusal() const { return std::string(); }

    // Does not contact the host.
    static std::unique_ptr<Interface> createInterface(CallbackInterface* callback,
                                                      const ConnectionSettings& settings);

    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;

protected:
    Interface();
};

}  // namespace NS_GANTREL

#endif
