#include "gantrel_implementation.h"

#include "gantrel_utils.h"

namespace NS_GANTREL {

namespace {

// One line and carry on: the caller's kernel thread would end the process
// on an exception. The line goes to *line too, when given.
template <class F>
void guarded(const char* operation, F&& f, std::string* line = nullptr) {
    std::string text;
    try {
        f();
        return;
    } catch (const std::exception& e) {
        text = std::string(operation) + " - exception: " + Utils::escapeControls(e.what());
        Utils::writeLine(std::string(operation) + " - exception: ", e.what());
    } catch (...) {
        text = std::string(operation) + " - unknown exception";
        Utils::writeLine(text);
    }
    if (line) *line = std::move(text);
}

}  // namespace

Implementation::Implementation(CallbackInterface* callback, const ConnectionSettings& settings)
    : d_callback(callback), d_settings(settings), d_client(std::make_shared<Client>(callback)) {}

// Returns at once also while a login runs: its thread holds the client.
Implementation::~Implementation() { d_client->dispose(); }

ConnectionState Implementation::connect() { return d_client->connect(d_settings); }

bool Implementation::pollConnect(ConnectionState& state) {
    if (!d_login) d_login = Login::start(d_client, d_settings);
    return d_login->result(state, d_settings.local_port);
}

std::string Implementation::loginFailureReason() const {
    return d_login ? d_login->failureReason() : std::string();
}

std::shared_ptr<const std::atomic<bool>> Implementation::loginFinished() const {
    return d_login ? d_login->finished() : nullptr;
}

void Implementation::getDevices() {
    guarded("Interface::getDevices", [&] { d_client->getDevices(); });
}

void Implementation::getControlPointStatus() {
    guarded("Interface::getControlPointStatus", [&] { d_client->getControlPointStatus(); });
}

void Implementation::getMonitorPointStatus() {
    guarded("Interface::getMonitorPointStatus", [&] { d_client->getMonitorPointStatus(); });
}

void Implementation::getReaderStatus() {
    guarded("Interface::getReaderStatus", [&] { d_client->getReaderStatus(); });
}

void Implementation::controlPointControl(const std::string& id, const std::string& command) {
    d_command_refusal.clear();
    // A command the SDK refused (the host link has ended) was not sent either.
    guarded(
        "Interface::controlPointControl",
        [&] { d_command_refusal = d_client->controlPointControl(id, command); },
        &d_command_refusal);
}

void Implementation::readerControl(const std::string& id, const std::string& command) {
    d_command_refusal.clear();
    guarded(
        "Interface::readerControl",
        [&] { d_command_refusal = d_client->readerControl(id, command); }, &d_command_refusal);
}

std::string Implementation::commandRefusal() const { return d_command_refusal; }

}  // namespace NS_GANTREL
