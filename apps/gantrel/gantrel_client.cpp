/*
 * Drives one login session with an access-control host through the Keri SDK and turns what the
 * host pushes into Message records for a CallbackInterface. Methods on the caller's thread log in,
 * start discovery and send status polls and commands built from the device tables in d_data. The
 * SDK's threads call receiveRequest and connectionChanged, which translate objects and deliver
 * records. Discovery is a chain: getDevices asks for control points, monitor points and readers,
 * the readers reply asks for panels, and the panels reply asks for gateways. d_stop, checked under
 * the client lock or the data lock, stops sending and delivery once disconnection has begun.
 * connect needs the client owned by a shared_ptr, because it calls shared_from_this.
 */
#include "gantrel_client.h"

#include "gantrel_utils.h"

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <typeinfo>

namespace NS_GANTREL {

namespace {

// Client type and option the host expects from this kind of client.
constexpr std::int32_t kClientType = 2;
constexpr std::int32_t kLoginOption = 2;

// Matches only when the dynamic type is exactly T, so an object of a class derived from T yields
// null where dynamic_cast would succeed; translate relies on this to send such subclasses to its
// fallback record.
template <class T>
const T* exactly(const Keri::Object& object) {
    return typeid(object) == typeid(T) ? static_cast<const T*>(&object) : nullptr;
}

// Mutable twin of the overload above, for handlers that take bytes out of the object.
template <class T>
T* exactly(Keri::Object& object) {
    return typeid(object) == typeid(T) ? static_cast<T*>(&object) : nullptr;
}

// The line a command that was not sent writes, and what its caller is told: the same words,
// with a command word from outside cut short enough for a log line.
std::string refuse(std::string_view text, std::optional<std::string_view> word = std::nullopt) {
    // Without a word, the refusal is the logged text unchanged.
    if (!word) {
        Utils::writeLine(text);
        return std::string(text);
    }
    // The log line gets the whole word; only the returned refusal is shortened.
    Utils::writeLine(text, *word);
    std::string refusal(text);
    // The cut is made in bytes before escaping, so escaped control characters can make the kept
    // part longer than kRefusalWordBytes. For a 100-byte word of x the refusal ends in 64 x
    // followed by "... (100 bytes)".
    refusal += Utils::escapeControls(word->substr(0, Client::kRefusalWordBytes));
    if (word->size() > Client::kRefusalWordBytes)
        refusal += "... (" + std::to_string(word->size()) + " bytes)";
    return refusal;
}

// Any exception becomes one log line prefixed by context, so nothing thrown by translation or by
// the callback unwinds into the SDK's thread.
template <class F>
void containHandlerException(const char* context, F&& f) {
    // The SDK's thread must survive a callback that throws.
    try {
        f();
    } catch (const std::exception& e) {
        Utils::writeLine(std::string(context) + " - exception: ", e.what());
    } catch (...) {
        Utils::writeLine(std::string(context) + " - unknown exception");
    }
}

}  // namespace

// The callback is only pointed to, not owned; it must outlive every handler that can still run.
Client::Client(CallbackInterface* callback) : d_callback_interface(callback) {}

Client::~Client() = default;

// The login request runs outside the client lock, so a slow or stalled host does not block
// disposal or event handling; only the token reset and the session set-up take the lock.
ConnectionState Client::connect(ConnectionSettings& settings, std::string* failure) {
    // Writes a reason only when the caller passed a place for it.
    auto because = [failure](const char* reason) {
        if (failure != nullptr) *failure = reason;
    };
    // Preset, so any path that names no other reason reports "failed": an out-of-range port, or a
    // socket error other than refusal.
    because("failed");
    try {
        ClientSocketServices::LoginHandler handler;
        // Left unset, the handler keeps its own time limit.
        if (d_login_time_limit) handler.TimeLimit = *d_login_time_limit;
        std::shared_ptr<ClientSocketServices::LoginToken> token;
        {
            std::lock_guard lock(d_lock);
            // Drops an earlier attempt's token before asking again.
            d_login_token.reset();
        }
        try {
            token = handler.RequestLogin(*Utils::toSystemString(settings.user),
                                         *Utils::toSystemString(settings.password),
                                         settings.local_port, *Utils::toSystemString(settings.ip),
                                         settings.remote_port, kClientType, kLoginOption);
        } catch (const Keri::TimeoutException&) {
            because("timed out");
            Utils::writeLine("Client::connect exception creating login token");
            return ConnectionState::Failed;
        } catch (const Keri::SocketException& e) {
            // Only a refused connection gets its own reason; other socket error codes keep
            // "failed".
            if (e.ErrorCode == ECONNREFUSED) because("refused");
            Utils::writeLine("Client::connect exception creating login token");
            return ConnectionState::Failed;
        } catch (...) {
            Utils::writeLine("Client::connect exception creating login token");
            return ConnectionState::Failed;
        }
        // The login may run on a thread of its own (Login) while the caller
        // disposes of the client: the stop flag is tested and the session
        // set up under the client lock, which disconnection takes, so that
        // a session is either set up first and ended by the disconnection,
        // or never set up. The token ends the host's session when dropped.
        std::lock_guard lock(d_lock);
        d_login_token = std::move(token);
        // A missing token ends in the outer catch as Failed.
        if (!d_login_token) throw std::logic_error("no login token");
        // A token the host did not authenticate makes no SDK connection, so later polls throw from
        // sdk().
        if (!d_login_token->Authenticated) {
            because("wrong user or password");
            return ConnectionState::AuthenticationFailed;
        }
        // Disposal won the race: the token is dropped under the same lock, so no session outlives
        // the client, and the reason stays "failed".
        if (d_stop) {
            d_login_token.reset();
            return ConnectionState::Failed;
        }

        // The silence limit in force at this call goes to the connection; setHostSilenceLimit has
        // to come before connect to affect it.
        d_client = std::make_unique<ClientSocketServices::ClientAppServer>(*d_login_token, true,
                                                                           d_host_silence_limit);
        // Each handler holds a shared_ptr to the client, which keeps it alive while the SDK can
        // still call it; a client not owned by a shared_ptr throws here and ends as Failed in the
        // outer catch.
        std::shared_ptr<Client> self = shared_from_this();
        // true reports the link up and false reports it down; connectionChanged turns each into a
        // ConnectionStatus record.
        d_client->ConnectChangeEvent += [self](bool up) {
            containHandlerException("Client::connectionChanged",
                                    [&] { self->connectionChanged(up); });
        };
        // The client is this event's one subscriber: the request's object is its to take from.
        d_client->ReceiveRequest += [self](const SocketServices::RemoteRequest& request) {
            containHandlerException("Client::receiveRequest", [&] {
                self->receiveRequest(SocketServices::RemoteRequest{request.TransferObject});
            });
        };
        // Success clears the reason, so the caller can test it for empty.
        because("");
        return ConnectionState::Authenticated;
    } catch (...) {
        Utils::writeLine("Client::connect unknown exception");
        return ConnectionState::Failed;
    }
}

void Client::disconnect() {
    // Set before waiting for the lock, so a handler that takes the lock next, or a connect about
    // to set up its session, sees the flag and stops.
    d_stop = true;
    std::lock_guard lock(d_lock);
    try {
        // A second call, or one after a failed login, finds no connection; the throw only routes
        // it to the catch below.
        if (!d_client) throw std::logic_error("no connection");
        d_client->Disconnect();
        d_client->Dispose();
    } catch (...) {
        // Nothing to end, or the SDK could not end it: either way it is over.
    }
    // Dropping the connection object on every path makes sdk() throw from here on.
    d_client.reset();
}

void Client::dispose() {
    // Logs under the destructor's name, which the tests expect as disposal's only line.
    Utils::writeLine("Client::~Client");
    // A client already stopped by disconnect skips a second disconnection. The recursive client
    // lock is taken after this only so that it returns once any handler holding the lock has
    // finished; called from inside a handler on the same thread, it does not block.
    if (!d_stop) disconnect();
    // Waits for a handler that is delivering a message.
    std::lock_guard lock(d_lock);
}

// Every SDK use goes through here, so calls after disconnection or a failed login throw
// logic_error instead of touching a null connection.
ClientSocketServices::ClientAppServer& Client::sdk() {
    if (!d_client) throw std::logic_error("not connected to the access-control host");
    return *d_client;
}

// Pre-increment makes the first id "1". Callers draw ids under the data lock. An id drawn for a
// command that is then refused is spent and leaves a gap. The unsigned counter wraps to 0 after
// its maximum.
std::string Client::nextCommandId() { return std::to_string(++d_cmd_id); }

// No lock and no stop check: the three requests go straight to the SDK, and their replies continue
// the discovery chain in translate.
void Client::getDevices() {
    Utils::writeLine("Client::getDevices");
    ClientSocketServices::ClientAppServer& client = sdk();
    client.RetrieveCollection(DHS::CollectionType::ControlPoints, false);
    client.RetrieveCollection(DHS::CollectionType::MonitorPoints, false);
    client.RetrieveCollection(DHS::CollectionType::Readers, false);
}

void Client::getReaderStatus() {
    Utils::writeLine("Client::requestReaderStatus");
    // The data lock is held over the whole loop, so the table cannot change under it and the polls
    // draw consecutive ids in table order; an empty table sends nothing and draws no id.
    std::lock_guard lock(d_data.monitor());
    // The entry line above is written before this check, so it still appears after disposal.
    if (d_stop) return;
    for (const Data::Reader& reader : d_data.getReaders()) requestReaderStatus(&reader);
}

// Writes no line, unlike the other two table-wide polls.
void Client::getControlPointStatus() {
    std::lock_guard lock(d_data.monitor());
    if (d_stop) return;
    for (const Data::ControlPoint& point : d_data.getControlPoints())
        requestControlPointStatus(&point);
}

void Client::getMonitorPointStatus() {
    Utils::writeLine("Client::requestAllMonitorPointStatus");
    std::lock_guard lock(d_data.monitor());
    if (d_stop) return;
    for (const Data::MonitorPoint& point : d_data.getMonitorPoints())
        requestMonitorPointStatus(&point);
}

void Client::requestReaderStatus(const std::string& id) {
    // Lookup and send happen under one hold of the data lock, so the pointer into the table stays
    // valid; an unknown id sends nothing.
    std::lock_guard lock(d_data.monitor());
    if (d_stop) return;
    requestReaderStatus(d_data.getReader(id));
}

void Client::requestControlPointStatus(const std::string& id) {
    std::lock_guard lock(d_data.monitor());
    if (d_stop) return;
    requestControlPointStatus(d_data.getControlPoint(id));
}

void Client::requestMonitorPointStatus(const std::string& id) {
    std::lock_guard lock(d_data.monitor());
    if (d_stop) return;
    requestMonitorPointStatus(d_data.getMonitorPoint(id));
}

// Every caller holds the data lock. A null device, from a failed lookup, returns before an id is
// drawn.
void Client::requestReaderStatus(const Data::Reader* reader) {
    if (!reader) return;
    DHS_Commands::Command_Status_RDR command;
    command.GatewayID = reader->gateway;
    command.ObjectID = reader->id;
    command.SPMID = reader->spm_id;
    // Numbers are cut to their low 16 bits, so per the tests 70000 goes out as 4464 (70000 -
    // 65536).
    command.SPMNumber = Utils::lowBits16(reader->spm_num);
    command.StartReader = Utils::lowBits16(reader->num);
    // A count of 1 asks about this one device, starting at its number.
    command.Count = 1;
    command.BaseCommandID = nextCommandId();
    // SendCommand failures, such as on a dropped link, reach the caller as exceptions.
    sdk().SendCommand(command);
}

void Client::requestControlPointStatus(const Data::ControlPoint* point) {
    if (!point) return;
    DHS_Commands::Command_Status_CP command;
    command.GatewayID = point->gateway;
    command.ObjectID = point->id;
    command.SPMID = point->spm_id;
    command.SPMNumber = Utils::lowBits16(point->spm_num);
    command.StartControlPoint = Utils::lowBits16(point->num);
    command.Count = 1;
    command.BaseCommandID = nextCommandId();
    sdk().SendCommand(command);
}

// Unlike its two siblings, it logs its entry and a missing device, so access events for unknown
// objects show "point == nullptr".
void Client::requestMonitorPointStatus(const Data::MonitorPoint* point) {
    Utils::writeLine("Client::requestMonitorPointStatus");
    if (!point) {
        Utils::writeLine("point == nullptr");
        return;
    }
    DHS_Commands::Command_Status_MP command;
    command.GatewayID = point->gateway;
    command.ObjectID = point->id;
    command.SPMID = point->spm_id;
    command.SPMNumber = Utils::lowBits16(point->spm_num);
    command.StartMonitorPoint = Utils::lowBits16(point->num);
    command.Count = 1;
    command.BaseCommandID = nextCommandId();
    sdk().SendCommand(command);
}

std::string Client::controlPointControl(const std::string& id, const std::string& command) {
    std::lock_guard lock(d_data.monitor());
    // After disposal the answer is empty, the same as for a sent command, and nothing is logged.
    if (d_stop) return std::string();
    const Data::ControlPoint* point = d_data.getControlPoint(id);
    // Unknown ids are refused before any command id is drawn; the lookup is by exact id, so "r1"
    // does not find R1.
    if (!point) return refuse("Client::controlPointControl - could not locate control point data");
    DHS_Commands::Command_CP_Control control;
    control.ObjectID = point->id;
    control.GatewayID = point->gateway;
    control.SPMID = point->spm_id;
    control.ControlPointNumber = Utils::lowBits16(point->num);
    // The id is drawn before the word is checked, so an unlisted word spends one.
    control.BaseCommandID = nextCommandId();
    // Comparison is exact and case-sensitive: "SET", " set" and an empty word are all refused.
    if (command == "set")
        control.ControlPointMode = 2;
    else if (command == "clear")
        control.ControlPointMode = 1;
    else if (command == "pulse")
        control.ControlPointMode = 3;
    else
        return refuse("Client::controlPointControl - Invalid command ", command);
    // Sent while the data lock is still held, so commands from different threads reach the SDK in
    // id order.
    sdk().SendCommand(control);
    return std::string();
}

std::string Client::readerControl(const std::string& id, const std::string& command) {
    std::lock_guard lock(d_data.monitor());
    if (d_stop) return std::string();
    const Data::Reader* reader = d_data.getReader(id);
    if (!reader) return refuse("Client::readerControl - could not locate reader data");
    // temp_unlock is its own command type with no mode.
    if (command == "temp_unlock") {
        DHS_Commands::Command_RDR_TempUnlock unlock;
        unlock.ObjectID = reader->id;
        unlock.ReaderNumber = Utils::lowBits16(reader->num);
        unlock.SPMID = reader->spm_id;
        unlock.GatewayID = reader->gateway;
        unlock.BaseCommandID = nextCommandId();
        sdk().SendCommand(unlock);
        return std::string();
    }
    DHS_Commands::Command_RDR_ChgMode change;
    change.ObjectID = reader->id;
    change.ReaderNumber = Utils::lowBits16(reader->num);
    change.SPMID = reader->spm_id;
    change.GatewayID = reader->gateway;
    // Drawn before the mode word is checked, as in controlPointControl.
    change.BaseCommandID = nextCommandId();
    if (command == "lock")
        change.ReaderMode = 3;
    else if (command == "unlock")
        change.ReaderMode = 2;
    else if (command == "card_only")
        change.ReaderMode = 5;
    else
        return refuse("Unhandled command ", command);
    sdk().SendCommand(change);
    return std::string();
}

void Client::receiveRequest(SocketServices::RemoteRequest&& request) {
    Keri::Object* object = request.TransferObject.get();
    // A request without an object has no type to name: its lines carry none.
    const std::string type = object ? object->typeName() : std::string();
    // Written before the lock and the stop check, so each request leaves its entry line even after
    // disposal or while another handler runs.
    Utils::writeLine("Client::receiveRequest ", type);

    // Held across translation and the callback, which is what dispose waits on; lock_guard
    // releases it if the callback throws.
    std::lock_guard lock(d_lock);
    if (d_stop) return;
    std::shared_ptr<Message> message;
    if (object) {
        try {
            // A failure here, such as a photo without bytes or a duplicate reader id rejected by
            // the tables, ends as no record and the line below.
            message = translate(*object, type);
        } catch (...) {
            Utils::writeLine("Client::receiveRequest, exception while parsing event ", type);
            message.reset();
        }
    }
    if (message) {
        Utils::writeLine("Client::receiveRequest - sending to callback interface ", type);
        // Exceptions from the callback leave this method; when the SDK's handler called it,
        // containHandlerException logs them.
        d_callback_interface->handleMessage(message);
    } else {
        Utils::writeLine("Client::receiveRequest - msg=nullptr ", type);
    }
}

std::shared_ptr<Message> Client::translate(Keri::Object& object, const std::string& type) {
    // User messages are logged and dropped without a record.
    if (exactly<DHS::UserMessage>(object)) {
        Utils::writeLine("Client::userMessage");
        return nullptr;
    }
    if (auto* status = exactly<DHS_Commands::StatusMessage_Reader>(object)) {
        Utils::writeLine("Client::readerStatusMessage");
        auto message = std::make_shared<ReaderStatus>();
        message->reader_id = Utils::toStdString(status->ReaderID);
        message->reader_mode = Utils::readerMode(status->mode);
        message->door_status = Utils::doorStatus(status->door_status);
        return message;
    }
    // Access events also start follow-up requests; see dhsMessage.
    if (auto* event = exactly<DHS_Commands::Message>(object)) {
        Utils::writeLine("Client::dhsMessage");
        return dhsMessage(*event);
    }
    if (auto* readers = exactly<DHS::Readers>(object)) {
        Utils::writeLine("Client:readerCollection");
        return readerCollection(*readers);
    }
    if (auto* photo = exactly<DHS::CardholderPhoto>(object)) {
        // A photo with an empty byte vector, or with none, throws, so receiveRequest logs a parse
        // failure and delivers nothing.
        if (!photo->PhotoFile || photo->PhotoFile->empty())
            throw std::invalid_argument("photo without bytes");
        auto message = std::make_shared<Photo>();
        message->cardholder_id = Utils::toStdString(photo->CardHolderID);
        // The library is the request's only reader and the object goes with it: its bytes (a
        // photo may be many MiB) are taken over, not copied, so they are never held twice.
        message->photo_file = std::move(*photo->PhotoFile);
        // Leaves the object's field empty instead of holding a moved-from vector.
        photo->PhotoFile.reset();
        return message;
    }
    // Panels only fill routing tables; the null result makes receiveRequest write its
    // "msg=nullptr" line.
    if (auto* panel_list = exactly<DHS::Panels>(object)) {
        panels(*panel_list);
        return nullptr;
    }
    // Gateways end discovery; the tests wait for this reply's "msg=nullptr" line to know the
    // tables are complete.
    if (auto* gateway_list = exactly<DHS::Gateways>(object)) {
        Utils::writeLine("Client:gatewayCollection");
        gateways(*gateway_list);
        return nullptr;
    }
    if (auto* points = exactly<DHS::ControlPoints>(object)) return controlPointCollection(*points);
    if (auto* points = exactly<DHS::MonitorPoints>(object)) return monitorPointCollection(*points);
    if (auto* status = exactly<DHS_Commands::StatusMessage_MonitorPoint>(object)) {
        Utils::writeLine("Client:monitorpointStatusMessage");
        auto message = std::make_shared<MonitorPointStatus>();
        message->id = Utils::toStdString(status->MonitorPointID);
        message->state = Utils::statusText(status->status);
        return message;
    }
    // Control-point status writes no line of its own.
    if (auto* status = exactly<DHS_Commands::StatusMessage_ControlPoint>(object)) {
        auto message = std::make_shared<ControlPointStatus>();
        message->id = Utils::toStdString(status->ControlPointID);
        message->state = Utils::statusText(status->status);
        return message;
    }
    // Any other type, including a subclass of a handled one, becomes a UserMessage holding the raw
    // type name; per the tests only the log line escapes control characters.
    Utils::writeLine("Received unhandled TransferObject type ", type);
    auto message = std::make_shared<UserMessage>();
    message->name = type;
    return message;
}

std::shared_ptr<Message> Client::dhsMessage(const DHS_Commands::Message& event) {
    auto message = std::make_shared<DhsMessage>();
    message->time = Utils::localTimeText(event.TimeStamp_GMT);
    message->object_id = Utils::toStdString(event.ObjectID);
    message->object_name = Utils::toStdString(event.Description);
    message->object_type = Utils::toStdString(event.DeviceTypeID);
    message->cardholder_id = Utils::toStdString(event.CardHolderID);
    message->first_name = Utils::toStdString(event.FirstName);
    message->last_name = Utils::toStdString(event.LastName);
    message->message_description = Utils::toStdString(event.MessageDescription);
    // A cardholder id makes the host send a photo, which comes later as its own CardholderPhoto
    // request; without a connection sdk() throws and the event yields no record.
    if (!message->cardholder_id.empty()) {
        DHS::CardholderPhoto photo;
        photo.CardHolderID = event.CardHolderID;
        sdk().CardholderPhotoRetrieve(photo);
    }
    // The id is tried against all three tables, and only the table holding it sends a poll. Each
    // lookup takes the data lock while receiveRequest holds the client lock, keeping the
    // client-then-data order.
    requestReaderStatus(message->object_id);
    requestControlPointStatus(message->object_id);
    requestMonitorPointStatus(message->object_id);
    return message;
}

std::shared_ptr<Message> Client::readerCollection(const DHS::Readers& readers) {
    auto message = std::make_shared<ReaderCollection>();
    {
        // addData throwing, as for a duplicate reader id, leaves this method before the panel
        // request, so discovery stops and no record is made.
        std::lock_guard lock(d_data.monitor());
        if (d_stop)
            message.reset();
        else
            d_data.addData(readers);
    }
    // Continues discovery: the panels reply asks for gateways.
    sdk().RetrieveCollection(DHS::CollectionType::Panels, false);
    // The record lists every reader in the reply with id and description, disabled ones too.
    if (message)
        for (const DHS::Reader& reader : readers)
            message->readers.emplace_back(Utils::toStdString(reader.ReaderID),
                                          Utils::toStdString(reader.Description));
    return message;
}

std::shared_ptr<Message> Client::controlPointCollection(const DHS::ControlPoints& points) {
    auto message = std::make_shared<ControlPointCollection>();
    {
        // After disposal neither the table nor a record is produced.
        std::lock_guard lock(d_data.monitor());
        if (d_stop) return nullptr;
        d_data.addData(points);
    }
    for (const DHS::ControlPoint& point : points) {
        // The record keeps only points whose OutputType is 4; the table got the whole reply.
        if (point.OutputType != 4) continue;
        ControlPoint& entry = message->controlpoints.emplace_back();
        entry.controlpoint_id = Utils::toStdString(point.ControlPointID);
        entry.description = Utils::toStdString(point.Description);
    }
    return message;
}

std::shared_ptr<Message> Client::monitorPointCollection(const DHS::MonitorPoints& points) {
    auto message = std::make_shared<MonitorPointCollection>();
    {
        std::lock_guard lock(d_data.monitor());
        if (d_stop) return nullptr;
        d_data.addData(points);
    }
    for (const DHS::MonitorPoint& point : points) {
        // Likewise, only monitor points with Input_Type 3 are listed.
        if (point.Input_Type != 3) continue;
        MonitorPoint& entry = message->monitorpoints.emplace_back();
        entry.id = Utils::toStdString(point.MonitorPointID);
        entry.description = Utils::toStdString(point.Description);
    }
    return message;
}

void Client::panels(const DHS::Panels& panels) {
    {
        std::lock_guard lock(d_data.monitor());
        if (d_stop) return;
        d_data.addData(panels);
    }
    // Asked only after the panels are stored, so gateways always follow them.
    sdk().RetrieveCollection(DHS::CollectionType::Gateways, false);
}

// Last step of discovery; nothing further is requested.
void Client::gateways(const DHS::Gateways& gateways) {
    std::lock_guard lock(d_data.monitor());
    if (d_stop) return;
    d_data.addData(gateways);
}

void Client::connectionChanged(bool up) {
    Utils::writeLine(up ? "Client::connectionChangedUp" : "Client::connectionChangedDown");
    // Under the client lock, so disposal waits for this delivery and no status is delivered after
    // it; the line above is written before the stop check.
    std::lock_guard lock(d_lock);
    if (d_stop) return;
    auto message = std::make_shared<ConnectionStatus>();
    message->time = Utils::localTimeText(std::chrono::system_clock::now());
    // A link that comes back reports Authenticated; one that drops reports Failed.
    message->state = up ? ConnectionState::Authenticated : ConnectionState::Failed;
    d_callback_interface->handleMessage(message);
}

}  // namespace NS_GANTREL
