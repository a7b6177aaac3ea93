#include "com_payloadtypes.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace NS_COM {

namespace {

void putLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void putLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t getLe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t getLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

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
    if (inet_ntop(AF_INET, &in, text, sizeof text) == nullptr) return std::string();
    return text;
}

void PayloadHeader::write(std::uint8_t (&out)[kSize]) const {
    putLe16(out, marker);
    out[2] = type;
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
    data1 = GSharedBuf();
    data2 = GSharedBuf();
    data3 = GSharedBuf();
}

void Payload::clear() { start(0, 0, 0, 0); }

}  // namespace NS_COM
