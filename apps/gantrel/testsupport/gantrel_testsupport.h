#ifndef GANTREL_TESTSUPPORT_H
#define GANTREL_TESTSUPPORT_H

// Shared by the library's tests: a callback that records what it receives,
// and a device description for the host simulator.

#include "gantrel_interface.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace NS_GANTREL_TEST {

constexpr auto kWait = std::chrono::seconds(10);

class RecordingCallback : public NS_GANTREL::CallbackInterface {
public:
    // Runs on the delivering thread before the record is kept; it may block
    // or throw.
    std::function<void(const NS_GANTREL::Message&)> hook;

    void handleMessage(std::shared_ptr<NS_GANTREL::Message> message) override {
        if (hook) hook(*message);
        std::lock_guard lock(d_mutex);
        d_messages.push_back(std::move(message));
        d_changed.notify_all();
    }

    std::size_t count() {
        std::lock_guard lock(d_mutex);
        return d_messages.size();
    }

    // Waits until count records of type T have arrived; returns them all.
    template <class T>
    std::vector<std::shared_ptr<T>> waitFor(std::size_t count) {
        std::vector<std::shared_ptr<T>> out;
        std::unique_lock lock(d_mutex);
        d_changed.wait_for(lock, kWait, [&] {
            out.clear();
            for (const auto& message : d_messages)
                if (auto typed = std::dynamic_pointer_cast<T>(message)) out.push_back(typed);
            return out.size() >= count;
        });
        return out;
    }

    template <class T>
    std::vector<std::shared_ptr<T>> all() {
        return waitFor<T>(0);
    }

private:
    std::mutex d_mutex;
    std::condition_variable d_changed;
    std::vector<std::shared_ptr<NS_GANTREL::Message>> d_messages;
};

// Readers R1 (number 70000), R2 and disabled R3; control points C1 (output
// type 4), C2 (type 3), disabled C3 (type 4) and CMARK (type 4, which tests
// use as a marker); monitor points M1 (input
// type 3) and M2 (type 1). P1 routes through S1 to G1; P2 through S2, which
// two gateways carry (G2, then G3). Cardholder H1 has a photo.
inline nlohmann::json testDevices() {
    return nlohmann::json::parse(R"({
      "users": [{"user": "admin", "password": "keri"}],
      "readers": [
        {"ReaderID": "R1", "ReaderNumber": 70000, "PanelID": "P1", "Description": "Front", "Enabled": true, "mode": 5},
        {"ReaderID": "R2", "ReaderNumber": 2, "PanelID": "P1", "Description": "Back", "Enabled": true},
        {"ReaderID": "R3", "ReaderNumber": 3, "PanelID": "P2", "Description": "Off", "Enabled": false}],
      "control_points": [
        {"ControlPointID": "C1", "ControlPointNumber": 1, "PanelID": "P1", "Description": "Gate", "Enabled": true, "OutputType": 4},
        {"ControlPointID": "C2", "ControlPointNumber": 2, "PanelID": "P1", "Description": "Siren", "Enabled": true, "OutputType": 3},
        {"ControlPointID": "C3", "ControlPointNumber": 3, "PanelID": "P1", "Description": "Spare", "Enabled": false, "OutputType": 4},
        {"ControlPointID": "CMARK", "ControlPointNumber": 9, "PanelID": "P1", "Description": "Marker", "Enabled": true, "OutputType": 4}],
      "monitor_points": [
        {"MonitorPointID": "M1", "MonitorPointNumber": 4, "PanelID": "P2", "Description": "Contact", "Enabled": true, "Input_Type": 3, "status": 1},
        {"MonitorPointID": "M2", "MonitorPointNumber": 5, "PanelID": "P2", "Description": "Other", "Enabled": true, "Input_Type": 1}],
      "panels": [{"PanelID": "P1", "SPMID": "S1"}, {"PanelID": "P2", "SPMID": "S2"}],
      "gateways": [
        {"SPMCollection": [{"SPMID": "S1", "GatewayID": "G1"}, {"SPMID": "S2", "GatewayID": "G2"}]},
        {"SPMCollection": [{"SPMID": "S2", "GatewayID": "G3"}]}],
      "photos": [{"CardHolderID": "H1", "PhotoFile": "AAECAwQ="}]
    })");
}

}  // namespace NS_GANTREL_TEST

#endif
