// Helpers shared by the cryptography tests: hex, test-data paths, and a recorder of check
// reports that also notes whether each one had its log line held back.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core_assert.h"
#include "core_ratelimitedcheck.h"

namespace NS_CRYPT::test {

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

// Folder of the published test vectors: the environment variable VM_TESTDATA_DIR when set,
// else the folder CMake passed at build time (tests/data of the checkout).
inline std::string testDataDir() {
    if (const char* env = std::getenv("VM_TESTDATA_DIR"); env != nullptr && *env != '\0')
        return env;
#ifdef VM_TESTDATA_DIR
    return VM_TESTDATA_DIR;
#else
    return std::string();
#endif
}

// Records every check report while alive, with RateLimitedCheck::lineSuppressed() at the time
// of the report (what a logging failure handler consults before writing its line).
class CheckRecorder {
public:
    struct Report {
        std::string message;
        bool lineSuppressed;
    };
    CheckRecorder() : d_previous(NS_CORE::Assert::failureHandler()) {
        s_self = this;
        NS_CORE::Assert::setFailureHandler(&CheckRecorder::record);
    }
    ~CheckRecorder() {
        NS_CORE::Assert::setFailureHandler(d_previous);
        s_self = nullptr;
    }
    CheckRecorder(const CheckRecorder&) = delete;
    CheckRecorder& operator=(const CheckRecorder&) = delete;

    std::vector<Report> reports() const {
        std::lock_guard<std::mutex> lock(d_mutex);
        return d_reports;
    }
    // Reports whose message is text: all of them, and those with their line held back.
    int count(const std::string& text) const { return countIf(text, false); }
    int quiet(const std::string& text) const { return countIf(text, true); }

private:
    static bool record(const char*, const char*, int, int, const std::string& message) {
        std::lock_guard<std::mutex> lock(s_self->d_mutex);
        s_self->d_reports.push_back(Report{message, NS_CORE::RateLimitedCheck::lineSuppressed()});
        return false;
    }
    int countIf(const std::string& text, bool onlyQuiet) const {
        int n = 0;
        for (const Report& r : reports())
            if (r.message == text && (!onlyQuiet || r.lineSuppressed)) ++n;
        return n;
    }
    static inline CheckRecorder* s_self = nullptr;
    NS_CORE::AssertFailureHandler d_previous;
    mutable std::mutex d_mutex;
    std::vector<Report> d_reports;
};

}  // namespace NS_CRYPT::test
