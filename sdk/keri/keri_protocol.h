#ifndef KERI_PROTOCOL_H
#define KERI_PROTOCOL_H

// The stand-in's own wire protocol between the SDK and the host: frames of a
// 4-byte big-endian length followed by that many bytes of CBOR holding one
// map. Every map has "kind":
//   SDK to host:  "login" {user, password, client_type, option}
//                 "retrieve" {collection, flag}
//                 "command" {object}
//                 "photo" {object}
//   host to SDK:  "login_reply" {authenticated}
//                 "request" {object: an object or null}
//                 "link" {up}
// Objects are maps with "type" (the full type name) and their fields; a
// null text is written as null, never as an empty text.

#include "keri_commands.h"
#include "keri_dhs.h"
#include "keri_object.h"
#include "keri_socket.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace Keri::Protocol {

// Frames above this size end the link: the length is never trusted for an
// allocation beyond it.
constexpr std::uint32_t MaxFrameSize = 16u * 1024u * 1024u;
// A frame's body is read in pieces of at most this size and its buffer grows
// with the bytes that really arrived: a length announced by a peer that then
// sends nothing costs nothing.
constexpr std::size_t ReadPiece = 16u * 1024u;
// Once this much of a body has arrived, the rest of its declared size is reserved.
constexpr std::size_t ReadBlock = 1024u * 1024u;
// A byte string of at least this size (a photo) is handed over in the frame's own buffer
// instead of being copied out of it.
constexpr std::size_t LargeByteString = 64u * 1024u;

std::vector<std::uint8_t> encodeFrame(const nlohmann::json& message);

void writeFrame(Socket& socket, const nlohmann::json& message);

// Reads one frame. Returns nullopt on a clean end of stream; throws
// ProtocolException for an oversized or unreadable frame, SocketException
// and TimeoutException as Socket::readExact does.
std::optional<nlohmann::json> readFrame(
    Socket& socket, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

nlohmann::json encodeObject(const Object& object);

// Builds the object a map describes; a type the stand-in does not model
// becomes a GenericObject of that name. Throws ProtocolException when a field
// has the wrong kind or does not fit its type.
std::shared_ptr<Object> decodeObject(const nlohmann::json& object);
// The same from a map that is not needed afterwards: a photo's bytes are moved out of it
// rather than copied (a photo may be many MiB).
std::shared_ptr<Object> decodeObject(nlohmann::json&& object);

}  // namespace Keri::Protocol

#endif
