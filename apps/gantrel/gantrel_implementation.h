#ifndef GANTREL_IMPLEMENTATION_H
#define GANTREL_IMPLEMENTATION_H

// What createInterface returns: forwards every operation to its Client and
// keeps an SDK exception from reaching the caller, whose thread does not
// catch it.

#include "gantrel_client.h"
#include "gantrel_interface.h"
#include "gantrel_login.h"

#include <memory>

namespace NS_GANTREL {

class Implementation : public Interface {
public:
    Implementation(CallbackInterface* callback, const ConnectionSettings& settings);
    ~Implementation() override;

    ConnectionState connect() override;
    bool pollConnect(ConnectionState& state) override;
    std::string loginFailureReason() const override;
    std::shared_ptr<const std::atomic<bool>> loginFinished() const override;
    void getDevices() override;
    void getControlPointStatus() override;
    void getMonitorPointStatus() override;
    void getReaderStatus() override;
    void controlPointControl(const std::string& id, const std::string& command) override;
    void readerControl(const std::string& id, const std::string& command) override;
    std::string commandRefusal() const override;

private:
    CallbackInterface* d_callback;
    ConnectionSettings d_settings;
    std::shared_ptr<Client> d_client;
    std::shared_ptr<Login> d_login;  // the login pollConnect started
    std::string d_command_refusal;   // why the last command was not sent
};

}  // namespace NS_GANTREL

#endif
