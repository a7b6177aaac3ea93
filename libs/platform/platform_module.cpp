#include "platform_module.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace NS_PLATFORM {

namespace {
std::mutex s_override_mutex;
std::optional<std::string> s_override;

std::uint32_t copyName(const char* name, std::size_t length, char* buffer, std::uint32_t size) {
    if (size == 0) return 0;
    if (length >= size) {
        std::memcpy(buffer, name, size - 1);
        buffer[size - 1] = '\0';
        return size;
    }
    std::memcpy(buffer, name, length);
    buffer[length] = '\0';
    return static_cast<std::uint32_t>(length);
}
}  // namespace

std::uint32_t GetModuleFileName(char* buffer, std::uint32_t size) {
    {
        std::lock_guard<std::mutex> lock(s_override_mutex);
        if (s_override) return copyName(s_override->data(), s_override->size(), buffer, size);
    }
    // readlink does not terminate and reports truncation only by filling the buffer, so read
    // into a larger buffer than any path can be and cut afterwards.
    char path[4097];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return 0;
    return copyName(path, static_cast<std::size_t>(n), buffer, size);
}

void setModuleFileNameOverride(std::optional<std::string> name) {
    std::lock_guard<std::mutex> lock(s_override_mutex);
    s_override = std::move(name);
}

}  // namespace NS_PLATFORM
