// The stamp that log lines and console notes begin with, "YYYY-mm-dd HH:MM:SS" in local time,
// for the tests that expect a line at a fixed clock.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace NS_CORE {
namespace testing {

inline std::string localStamp(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

}  // namespace testing
}  // namespace NS_CORE
