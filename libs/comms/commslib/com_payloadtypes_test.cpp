/*
 * Pins the exact wire bytes of the hello and header encodings and checks that reading them back
 * returns the same fields. It also walks the version-overlap rule through boundary cases and
 * checks that Payload::start and clear reset every field.
 */
#include "com_payloadtypes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace NS_COM {
namespace {

// Lower-case hex, two digits per byte with the high nibble first, so 0x7f becomes 7f and 10
// becomes 0a.
std::string hex(const std::uint8_t* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

TEST(PayloadTypes, HelloLayout) {
    PayloadHello hello;
    inet_pton(AF_INET, "127.1.2.3", &hello.host_address);
    hello.reserved[7] = 0xee;
    std::uint8_t bytes[PayloadHello::kSize];
    hello.write(bytes);
    // Each 32-bit integer appears lowest byte first, while the address keeps its dotted order.
    EXPECT_EQ(hex(bytes, sizeof bytes),
              "cc99bbdd"
              "01000000"
              "01000000"
              "7f010203"
              "00000000000000ee");
    const PayloadHello back = PayloadHello::read(bytes);
    EXPECT_EQ(back.magic, INITIAL_MAGIC);
    EXPECT_EQ(back.version, 1u);
    EXPECT_EQ(back.min_version, 1u);
    EXPECT_EQ(back.hostText(), "127.1.2.3");
    EXPECT_EQ(back.reserved[7], 0xee);
    EXPECT_EQ(PayloadHello().hostText(), "0.0.0.0");
}

TEST(PayloadTypes, VersionRangesOverlap) {
    struct Case {
        std::uint32_t version, minVersion;
        bool accepted;
    };
    const PayloadHello own;  // version 1, min 1
    // With own version and minimum both 1, a peer passes only when its version is at least 1 and
    // its minimum at most 1. So 5/2 fails because 1 is below 2, and 0/0 fails because 0 is below
    // 1. The all-ones version passes since the comparison is unsigned.
    for (const Case& c : std::vector<Case>{{1, 1, true},
                                           {0, 0, false},
                                           {0, 1, false},
                                           {5, 1, true},
                                           {5, 2, false},
                                           {0xffffffffu, 0, true}}) {
        PayloadHello peer;
        peer.version = c.version;
        peer.min_version = c.minVersion;
        EXPECT_EQ(own.versionsOverlap(peer), c.accepted) << c.version << "/" << c.minVersion;
    }
}

TEST(PayloadTypes, HeaderLayout) {
    PayloadHeader header;
    header.type = 2;
    header.size1 = 10;
    header.size2 = 0x01020304;
    header.size3 = 0xffffffffu;
    std::uint8_t bytes[PayloadHeader::kSize];
    header.write(bytes);
    EXPECT_EQ(hex(bytes, sizeof bytes),
              "0550"
              "02"
              "0a000000"
              "04030201"
              "ffffffff");
    const PayloadHeader back = PayloadHeader::read(bytes);
    EXPECT_EQ(back.marker, HEADER_MARKER);
    EXPECT_EQ(back.size2, 0x01020304u);
    // Summed in 32 bits this would wrap to 0x0102030D; in 64 bits it is 0x10102030D.
    EXPECT_EQ(back.total(), 10ull + 0x01020304u + 0xffffffffu);  // no 32-bit wrap

    // The heartbeat: exactly 05 50 and thirteen zero bytes.
    PayloadHeader().write(bytes);
    EXPECT_EQ(hex(bytes, sizeof bytes), "0550" + std::string(26, '0'));
}

TEST(PayloadTypes, PayloadStartAndClear) {
    Payload p;
    EXPECT_EQ(p.type, 0u);
    p.data1 = GSharedBuf("abc", 3);
    // start drops the abc buffer set just before, even though it held data.
    p.start(7, 1, 2, 3);
    EXPECT_EQ(p.type, 7u);
    EXPECT_EQ(p.size3, 3u);
    EXPECT_TRUE(p.data1.empty());
    p.clear();
    EXPECT_EQ(p.type, 0u);
    EXPECT_EQ(p.size1 + p.size2 + p.size3, 0u);
}

}  // namespace
}  // namespace NS_COM
