// Helpers shared by the cryptography tests: hex and test-data paths.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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

// Folder of the shared test vectors: the environment variable VM_TESTDATA_DIR when set, else
// the folder CMake passed at build time.
inline std::string testDataDir() {
    if (const char* env = std::getenv("VM_TESTDATA_DIR"); env != nullptr && *env != '\0')
        return env;
#ifdef VM_TESTDATA_DIR
    return VM_TESTDATA_DIR;
#else
    return std::string();
#endif
}

}  // namespace NS_CRYPT::test
