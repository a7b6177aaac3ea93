/*
 * Checks Hash::digest against known digest texts, its output sizes, zlib's CRC-32 and its
 * refusals. hex turns each buffer into lowercase hex so expected digests can be written as text;
 * AssertCapture counts the reports the failure paths must raise.
 */
#include "utl_hash.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using NS_CORE::AssertCapture;
using NS_UTL::Hash;
using NS_UTL::HashType;

// Two lowercase hex digits per byte in buffer order, e.g. bytes 0x90 0x01 give "9001".
std::string hex(const GUniqueBuf& b) {
    std::string out;
    char pair[3];
    for (std::int32_t i = 0; i < b.size(); ++i) {
        std::snprintf(pair, sizeof pair, "%02x", b.data()[i]);
        out += pair;
    }
    return out;
}

GUniqueBuf digestOf(HashType type, const std::string& text) {
    // Hashes the string's bytes only, without the terminating zero.
    return Hash::digest(type, text.data(), static_cast<std::int32_t>(text.size()));
}

TEST(Hash, PublishedVectors) {
    const struct {
        HashType type;
        const char* input;
        const char* digest;
    } cases[] = {
        // RFC 1321
        {HashType::MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {HashType::MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {HashType::MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        // FIPS 180-2
        {HashType::SHA512, "",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
         "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {HashType::SHA512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {HashType::SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {HashType::SHA256, "abc",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // As libmhash writes them: Tiger with each 64-bit word in its own byte order, the
        // CRCs least significant byte first (CRC32 is the BZIP2 variant, 0xFC891918).
        {HashType::TIGER160, "abc", "f258c1e88414ab2a527ab541ffc5b8bf935f7b95"},
        {HashType::CRC32, "123456789", "181989fc"},
        {HashType::CRC32B, "123456789", "2639f4cb"},
    };
    for (const auto& c : cases) {
        const GUniqueBuf d = digestOf(c.type, c.input);
        EXPECT_EQ(hex(d), c.digest) << static_cast<int>(c.type) << " '" << c.input << "'";
        // Adopted blocks carry no room around the digest, so the buffer's size is exactly the
        // digest size.
        EXPECT_EQ(d.headroom(), 0);
        EXPECT_EQ(d.tailroom(), 0);
    }
    EXPECT_EQ(Hash::md5("abc", 3).size(), 16);
    // A null pointer with length 0 is accepted and still yields a full 64-byte digest.
    EXPECT_EQ(Hash::sha512(nullptr, 0).size(), 64);
}

TEST(Hash, DigestSizes) {
    const struct {
        HashType type;
        std::int32_t size;
    } cases[] = {{HashType::MD5, 16},    {HashType::SHA1, 20},     {HashType::SHA256, 32},
                 {HashType::SHA512, 64}, {HashType::TIGER160, 20}, {HashType::CRC32, 4},
                 {HashType::CRC32B, 4}};
    for (const auto& c : cases)
        EXPECT_EQ(digestOf(c.type, "x").size(), c.size) << static_cast<int>(c.type);
}

TEST(Hash, Crc32bAgreesWithZlib) {
    const std::vector<std::string> texts = {"", "a", "The quick brown fox jumps over the lazy dog",
                                            std::string(1000, 0x5a)};
    for (const std::string& text : texts) {
        // zlib's crc32 started from 0 gives the checksum of the text as a plain number.
        const uLong z =
            crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
        const GUniqueBuf d = digestOf(HashType::CRC32B, text);
        ASSERT_EQ(d.size(), 4);
        // The four digest bytes are read least significant first; byte 3 is widened to unsigned 32
        // bits before its shift by 24 so a high bit lands in the result rather than in an int's
        // sign.
        const std::uint32_t m = d.data()[0] | d.data()[1] << 8 | d.data()[2] << 16 |
                                static_cast<std::uint32_t>(d.data()[3]) << 24;
        EXPECT_EQ(m, z) << text.size();
    }
}

TEST(Hash, UnknownTypeGivesAnEmptyBufferAndTwoReports) {
    AssertCapture capture;
    int algorithm = -1;
    // 7 is one past CRC32B, the last enumerator, so the lookup fails with one report.
    EXPECT_FALSE(Hash::toLibraryType(static_cast<HashType>(7), algorithm));
    EXPECT_EQ(capture.count(), 1u);
    capture.clear();
    // digest adds its own report to the lookup's, hence two.
    const GUniqueBuf d = Hash::digest(static_cast<HashType>(7), "abc", 3);
    EXPECT_EQ(d.data(), nullptr);
    EXPECT_EQ(capture.count(), 2u);
}

TEST(Hash, InvalidRangeIsRefused) {
    AssertCapture capture;
    // A negative length and a null pointer with 3 bytes each raise one report and give a buffer
    // without data.
    EXPECT_EQ(Hash::md5("abc", -1).data(), nullptr);
    EXPECT_EQ(Hash::md5(nullptr, 3).data(), nullptr);
    EXPECT_EQ(capture.count(), 2u);
}

}  // namespace
