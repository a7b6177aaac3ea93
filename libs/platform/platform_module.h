// The program's own file name, read the way the module-name query answers it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace NS_PLATFORM {

// Copies the full path of the running program (from /proc/self/exe) into buffer, NUL-terminated,
// and answers the number of characters copied without the NUL. When the name does not fit, the
// copy is cut to size - 1 characters and the answer is size (the buffer is full). 0 on failure,
// with errno set.
std::uint32_t GetModuleFileName(char* buffer, std::uint32_t size);

// Makes GetModuleFileName answer with this name instead of the real one (nullopt restores the
// real one), so callers can be tried with names of any length.
void setModuleFileNameOverride(std::optional<std::string> name);

}  // namespace NS_PLATFORM
