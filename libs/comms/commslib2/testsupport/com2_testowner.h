// Test support (header only, used by the stream tests): an owner that records every callback
// it gets and can act inside each one, and a switch that turns a log type on for one test.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "com2_streamconnection.h"
#include "core_v2masterlogger.h"

namespace NS_COM2 {
namespace testing {

class RecordingOwner : public StreamConnection::Owner {
public:
    enum class Kind { Up, Down, Sent, Received };
    struct Event {
        Kind kind;
        StreamConnection* stream;
        std::int32_t status = 0;
        std::string reason;
        std::string bytes;  // received bytes
    };

    void handleStreamUp(StreamConnection* stream) override {
        d_events.push_back({Kind::Up, stream, 0, {}, {}});
        if (d_on_up) d_on_up(stream);
    }
    void handleStreamDown(StreamConnection* stream, std::int32_t status,
                          const std::string& reason) override {
        d_events.push_back({Kind::Down, stream, status, reason, {}});
        if (d_on_down) d_on_down(stream);
    }
    void handleStreamSent(StreamConnection* stream) override {
        d_events.push_back({Kind::Sent, stream, 0, {}, {}});
        if (d_on_sent) d_on_sent(stream);
    }
    void handleStreamReceived(StreamConnection* stream, GUniqueBuf buffer) override {
        d_events.push_back(
            {Kind::Received, stream, 0, {}, std::string(buffer.chars(), buffer.size())});
        if (d_on_received) d_on_received(stream);
    }

    int count(Kind kind) const {
        int n = 0;
        for (const Event& e : d_events) n += e.kind == kind;
        return n;
    }
    const Event* last(Kind kind) const {
        for (auto it = d_events.rbegin(); it != d_events.rend(); ++it)
            if (it->kind == kind) return &*it;
        return nullptr;
    }
    std::string receivedBytes() const {
        std::string all;
        for (const Event& e : d_events)
            if (e.kind == Kind::Received) all += e.bytes;
        return all;
    }

    std::vector<Event> d_events;
    std::function<void(StreamConnection*)> d_on_up, d_on_down, d_on_sent, d_on_received;
};

// Turns a log type on and routes it to the back-end while alive; restores it afterwards.
class LogTypeOn {
public:
    explicit LogTypeOn(NS_CORE::LogType type) : d_type(type) {
        auto& hub = NS_CORE::MasterLogger::instance();
        d_was_enabled = hub.isEnabledBit(type);
        d_level = hub.getLevel(type);
        hub.setEnabled(type, true);
        if (type >= NS_CORE::LOG_NORM) hub.setLevel(type, 1);
    }
    ~LogTypeOn() {
        auto& hub = NS_CORE::MasterLogger::instance();
        if (d_type >= NS_CORE::LOG_NORM) hub.setLevel(d_type, d_level);
        hub.setEnabled(d_type, d_was_enabled);
    }
    LogTypeOn(const LogTypeOn&) = delete;
    LogTypeOn& operator=(const LogTypeOn&) = delete;

private:
    NS_CORE::LogType d_type;
    bool d_was_enabled;
    std::uint8_t d_level;
};

}  // namespace testing
}  // namespace NS_COM2
