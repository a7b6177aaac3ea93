/*
 * Converts the hello and header records to and from their fixed little-endian wire layouts, and
 * resets a received payload. Each write fills a caller array of exactly kSize bytes field by field
 * at fixed offsets. Each read takes the same offsets back out of kSize bytes that the caller must
 * supply, so struct padding never reaches the wire.
 */
#include "com_payloadtypes.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "core_littleendian.h"

namespace NS_COM {

namespace {

using NS_CORE::getLe16;
using NS_CORE::getLe32;
using NS_CORE::putLe16;
using NS_CORE::putLe32;

}  // namespace

void PayloadHello::write(std::uint8_t (&out)[kSize]) const {
    putLe32(out, magic);
    putLe32(out + 4, version);
    putLe32(out + 8, min_version);
    std::memcpy(out + 12, &host_address, 4);  // already in network order
    std::memcpy(out + 16, reserved, sizeof reserved);
}

PayloadHello PayloadHello::read(const std::uint8_t* in) {
    PayloadHello hello;
    hello.magic = getLe32(in);
    hello.version = getLe32(in + 4);
    hello.min_version = getLe32(in + 8);
    std::memcpy(&hello.host_address, in + 12, 4);
    std::memcpy(hello.reserved, in + 16, sizeof hello.reserved);
    return hello;
}

std::string PayloadHello::hostText() const {
    in_addr in{};
    in.s_addr = host_address;
    char text[INET_ADDRSTRLEN] = {};
    // On failure an empty string is returned rather than partial text.
    if (inet_ntop(AF_INET, &in, text, sizeof text) == nullptr) return std::string();
    return text;
}

void PayloadHeader::write(std::uint8_t (&out)[kSize]) const {
    putLe16(out, marker);
    out[2] = type;
    // Offsets 3, 7 and 11 follow from the packed layout: the 32-bit sizes sit unaligned right
    // after the one-byte type.
    putLe32(out + 3, size1);
    putLe32(out + 7, size2);
    putLe32(out + 11, size3);
}

PayloadHeader PayloadHeader::read(const std::uint8_t* in) {
    PayloadHeader header;
    header.marker = getLe16(in);
    header.type = in[2];
    header.size1 = getLe32(in + 3);
    header.size2 = getLe32(in + 7);
    header.size3 = getLe32(in + 11);
    return header;
}

void Payload::start(std::uint32_t t, std::uint32_t s1, std::uint32_t s2, std::uint32_t s3) {
    type = t;
    size1 = s1;
    size2 = s2;
    size3 = s3;
    // Resetting the buffers means parts of an earlier payload never remain alongside the new
    // sizes.
    data1 = GSharedBuf();
    data2 = GSharedBuf();
    data3 = GSharedBuf();
}

void Payload::clear() { start(0, 0, 0, 0); }

}  // namespace NS_COM
