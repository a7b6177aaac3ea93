// Status codes that say why a stream went down, and their short texts. The numbering borrows
// HTTP status codes and adds a 900 range for link failures; the codes never travel on the wire.
#pragma once

#include <cstdint>
#include <string>

namespace NS_COM2 {

inline constexpr std::int32_t STATUS_OK = 200;
inline constexpr std::int32_t STATUS_NO_CONTENT = 204;
inline constexpr std::int32_t STATUS_PART = 206;
inline constexpr std::int32_t STATUS_BAD_REQUEST = 400;
inline constexpr std::int32_t STATUS_UNAUTHORIZED = 401;
inline constexpr std::int32_t STATUS_FORBIDDEN = 403;
inline constexpr std::int32_t STATUS_NOT_FOUND = 404;
inline constexpr std::int32_t STATUS_REQUEST_TIMEOUT = 408;
inline constexpr std::int32_t STATUS_CERTIFICATE_ERROR = 495;
inline constexpr std::int32_t STATUS_INTERNAL_ERROR = 500;
inline constexpr std::int32_t STATUS_LINK_DOWN = 900;
inline constexpr std::int32_t STATUS_LINK_TIMEOUT = 901;
inline constexpr std::int32_t STATUS_CORRUPT = 902;

// The code's text, or "Unhandled status" for a code outside the table. The reference stays
// valid for the life of the process; any thread may call it.
const std::string& statusText(std::int32_t code);

}  // namespace NS_COM2
