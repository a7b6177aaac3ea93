// Test support (header only, used by the kernel's tests): a log back-end that records the
// lines it receives, installed for the life of the object.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core_v2masterlogger.h"

namespace NS_KERN {
namespace testing {

class LogRecorder {
public:
    struct Line {
        std::uint32_t type;
        std::string text;
    };

    LogRecorder() : d_lines(std::make_shared<Store>()) {
        NS_CORE::MasterLogger::instance().setImpl(new Impl(d_lines));
    }
    ~LogRecorder() { NS_CORE::MasterLogger::instance().setImpl(nullptr); }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(d_lines->mutex);
        return d_lines->lines;
    }
    // Lines of one type that contain the text.
    std::vector<std::string> matching(std::uint32_t type, const std::string& part) const {
        std::vector<std::string> out;
        for (const Line& line : lines()) {
            if (line.type == type && line.text.find(part) != std::string::npos) out.push_back(line.text);
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(d_lines->mutex);
        d_lines->lines.clear();
    }

private:
    struct Store {
        std::mutex mutex;
        std::vector<Line> lines;
    };
    struct Impl : NS_CORE::LogImpl {
        explicit Impl(std::shared_ptr<Store> store) : d_store(std::move(store)) {}
        void log(std::uint32_t type, std::uint32_t, const NS_CORE::LogTypeEntry*, std::uint8_t, const char* text,
                 std::int32_t length) override {
            std::lock_guard<std::mutex> lock(d_store->mutex);
            d_store->lines.push_back(Line{type, std::string(text, static_cast<std::size_t>(std::max(length, 0)))});
        }
        std::shared_ptr<Store> d_store;
    };
    std::shared_ptr<Store> d_lines;
};

}  // namespace testing
}  // namespace NS_KERN
