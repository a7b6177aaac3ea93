// Test support (header only, shared by the tests of every library): a log back-end that records
// the lines it receives, installed for the life of the object; the default back-end returns after.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core_v2masterlogger.h"

namespace NS_CORE {
namespace testing {

class LogRecorder {
public:
    struct Line {
        LogType type;
        std::string name;  // the type's registered name, e.g. "WARN"
        std::string text;
    };

    LogRecorder() : d_store(std::make_shared<Store>()) {
        MasterLogger::instance().setImpl(new Impl(d_store));
    }
    ~LogRecorder() { MasterLogger::instance().setImpl(nullptr); }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    // A copy: lines may keep arriving from other threads while the caller looks.
    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(d_store->mutex);
        return d_store->lines;
    }
    // The text of every line.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const Line& line : lines()) out.push_back(line.text);
        return out;
    }
    // The text of every line of one type.
    std::vector<std::string> texts(LogType type) const {
        std::vector<std::string> out;
        for (const Line& line : lines())
            if (line.type == type) out.push_back(line.text);
        return out;
    }
    // Every line as "<type name> <text>", so one assertion checks both.
    std::vector<std::string> labelled() const {
        std::vector<std::string> out;
        for (const Line& line : lines()) out.push_back(line.name + " " + line.text);
        return out;
    }
    // The text of the lines of one type that contain the part.
    std::vector<std::string> matching(LogType type, std::string_view part) const {
        std::vector<std::string> out;
        for (const Line& line : lines())
            if (line.type == type && line.text.find(part) != std::string::npos)
                out.push_back(line.text);
        return out;
    }
    // How many lines of one type contain the part.
    int count(LogType type, std::string_view part) const {
        return static_cast<int>(matching(type, part).size());
    }
    void clear() {
        std::lock_guard<std::mutex> lock(d_store->mutex);
        d_store->lines.clear();
    }

private:
    // Shared with the back-end, which the hub owns and may destroy on its own schedule.
    struct Store {
        std::mutex mutex;
        std::vector<Line> lines;
    };
    class Impl : public LogImpl {
    public:
        explicit Impl(std::shared_ptr<Store> store) : d_store(std::move(store)) {}
        void log(std::uint32_t type, std::uint32_t, const LogTypeEntry* entry, std::uint8_t,
                 const char* text, std::int32_t length) override {
            // The name field need not end in a zero when it is full.
            std::string name =
                entry ? std::string(entry->name, strnlen(entry->name, sizeof(entry->name))) : "";
            Line line{type, std::move(name),
                      std::string(text, static_cast<std::size_t>(std::max(length, 0)))};
            std::lock_guard<std::mutex> lock(d_store->mutex);
            d_store->lines.push_back(std::move(line));
        }

    private:
        std::shared_ptr<Store> d_store;
    };

    std::shared_ptr<Store> d_store;
};

}  // namespace testing
}  // namespace NS_CORE
