// The framing that the bridge and its peer speak above the connection mode, in both directions:
// one hello per side, then typed payloads of up to three parts, and heartbeats. Every integer is
// little-endian except the hello's IPv4 address (network order, its octets in dotted order);
// the header is packed.
//
//   PayloadHello (24): magic CC 99 BB DD, version, min version, host address, 8 reserved bytes
//   PayloadHeader (15): marker 05 50, type, size1, size2, size3; then the parts back to back
//   heartbeat: a header of type 0 with all sizes 0
#pragma once

#include <cstdint>
#include <string>

#include "core_sharedbuf.h"

namespace NS_COM {

inline constexpr std::uint32_t INITIAL_MAGIC = 0xddbb99cc;
inline constexpr std::uint16_t HEADER_MARKER = 0x5005;
// The protocol version this side speaks and the oldest peer version it accepts.
inline constexpr std::uint32_t PAYLOAD_VERSION = 1;
inline constexpr std::uint32_t PAYLOAD_MIN_VERSION = 1;
// Payload types: 0 is the connection's own keep-alive and never reaches the application.
inline constexpr std::uint8_t PAYLOAD_HEARTBEAT = 0;

struct PayloadHello {
    static constexpr std::int32_t kSize = 24;

    std::uint32_t magic = INITIAL_MAGIC;
    std::uint32_t version = PAYLOAD_VERSION;
    std::uint32_t min_version = PAYLOAD_MIN_VERSION;
    std::uint32_t host_address = 0;  // network byte order, as in_addr
    std::uint8_t reserved[8] = {};

    void write(std::uint8_t (&out)[kSize]) const;
    static PayloadHello read(const std::uint8_t* in);  // kSize bytes
    // Both version ranges overlap (compared as unsigned 32-bit numbers).
    bool versionsOverlap(const PayloadHello& peer) const {
        return peer.version >= min_version && version >= peer.min_version;
    }
    // The host address as dotted text ("0.0.0.0" for 0).
    std::string hostText() const;
};

struct PayloadHeader {
    static constexpr std::int32_t kSize = 15;

    std::uint16_t marker = HEADER_MARKER;
    std::uint8_t type = 0;
    std::uint32_t size1 = 0;
    std::uint32_t size2 = 0;
    std::uint32_t size3 = 0;

    void write(std::uint8_t (&out)[kSize]) const;
    static PayloadHeader read(const std::uint8_t* in);  // kSize bytes
    // The three sizes added up in 64 bits.
    std::uint64_t total() const { return static_cast<std::uint64_t>(size1) + size2 + size3; }
};

// One received payload, as handed to the application. Construction zeroes it.
struct Payload {
    std::uint32_t type = 0;
    GSharedBuf data1, data2, data3;
    std::uint32_t size1 = 0, size2 = 0, size3 = 0;

    // Sets the type and sizes and empties the buffers.
    void start(std::uint32_t type, std::uint32_t size1, std::uint32_t size2, std::uint32_t size3);
    void clear();
};

}  // namespace NS_COM
