// The few Win32 scalar types and the thread's last-error code that the registry, service and
// process stand-ins answer with. The last-error code is the one the socket calls keep
// (WSAGetLastError), as on the original platform where both are the same per-thread value.
#pragma once

#include <cstdint>

#include "platform_winsock.h"

namespace NS_PLATFORM {

using DWORD = std::uint32_t;
using LONG = std::int32_t;
using BOOL = int;
using BYTE = std::uint8_t;

// System error codes the stand-ins produce.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr DWORD ERROR_SERVICE_EXISTS = 1073;

inline DWORD GetLastError() { return static_cast<DWORD>(WSAGetLastError()); }
inline void SetLastError(DWORD code) { WSASetLastError(static_cast<int>(code)); }

// The system code closest to a host errno value (ENOENT -> 2, EACCES -> 5 ...).
DWORD systemCodeFromErrno(int hostErrno);

}  // namespace NS_PLATFORM
