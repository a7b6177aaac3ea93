// Helpers shared by the cryptography tests: log-line capture, hex and test-data paths.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core_log.h"
#include "core_v2masterlogger.h"

namespace NS_CRYPT::test {

// Collects the lines that reach the log back-end while alive; the default back-end returns after.
class LogLines {
public:
    struct Line {
        NS_CORE::LogType type;
        std::string text;
    };

    LogLines() : d_lines(std::make_shared<Store>()) {
        NS_CORE::MasterLogger::instance().setImpl(new Impl(d_lines));
    }
    ~LogLines() { NS_CORE::MasterLogger::instance().setImpl(nullptr); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(d_lines->mutex);
        return d_lines->lines;
    }
    // Lines of one type that contain the given text.
    int count(NS_CORE::LogType type, std::string_view text) const {
        int n = 0;
        for (const Line& line : lines())
            if (line.type == type && line.text.find(text) != std::string::npos) ++n;
        return n;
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
    class Impl : public NS_CORE::LogImpl {
    public:
        explicit Impl(std::shared_ptr<Store> store) : d_store(std::move(store)) {}
        void log(std::uint32_t type, std::uint32_t, const NS_CORE::LogTypeEntry*, std::uint8_t, const char* text,
                 std::int32_t length) override {
            std::lock_guard<std::mutex> lock(d_store->mutex);
            d_store->lines.push_back(Line{type, std::string(text, static_cast<std::size_t>(length))});
        }

    private:
        std::shared_ptr<Store> d_store;
    };

    std::shared_ptr<Store> d_lines;
};

inline std::string toHex(const void* data, std::size_t length) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(kHex[p[i] >> 4]);
        out.push_back(kHex[p[i] & 0x0f]);
    }
    return out;
}

inline std::string fromHex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return 0;
    };
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
    return out;
}

// Folder of the shared test vectors: the environment variable VM_TESTDATA_DIR when set, else
// the folder CMake passed at build time.
inline std::string testDataDir() {
    if (const char* env = std::getenv("VM_TESTDATA_DIR"); env != nullptr && *env != '\0') return env;
#ifdef VM_TESTDATA_DIR
    return VM_TESTDATA_DIR;
#else
    return std::string();
#endif
}

}  // namespace NS_CRYPT::test
