/*
 * Tests Compressor::decompress and isCompressed against blobs built here: an 8-byte header of two
 * little-endian 32-bit fields (magic, then declared size) followed by a zlib stream from
 * compress2. Each case starts from an output buffer holding a marker, so the test can tell whether
 * a failed call left the buffer untouched. Most cases reset every rate-limited log site first, so
 * the one warning line a failure writes is not held back by earlier cases. Warnings are caught by
 * LogRecorder and check failures by AssertCapture, each created before the call it watches.
 */
#include "json_compressor.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "core_assert.h"
#include "core_testlog.h"
#include "core_sitelimit.h"

namespace {

using NS_CORE::Compressor;

// Writes each field low byte first, so byte i of field f is bits 8i to 8i+7. For example, declared
// 5 gives the bytes 05 00 00 00 at offsets 4 to 7.
std::string header(std::uint32_t magic, std::uint32_t declared) {
    std::string out(8, '\0');
    const std::uint32_t fields[2] = {magic, declared};
    for (int f = 0; f < 2; ++f)
        for (int i = 0; i < 4; ++i) out[f * 4 + i] = static_cast<char>(fields[f] >> (8 * i));
    return out;
}

std::string zlibStream(const std::string& text) {
    // compressBound gives the worst-case output size for this input. compress2 then writes the
    // real length back into size, and the resize drops the unused tail.
    uLongf size = compressBound(text.size());
    std::string stream(size, '\0');
    // A non-fatal expectation, because a helper that returns a value cannot use ASSERT.
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(stream.data()), &size,
                        reinterpret_cast<const Bytef*>(text.data()), text.size(), 9),
              Z_OK);
    stream.resize(size);
    return stream;
}

// declared need not match text.size(). The tests set it lower, higher, to zero or past the limit
// to see how the header bounds the result.
std::string blob(const std::string& text, std::uint32_t declared) {
    return header(Compressor::MAGIC, declared) + zlibStream(text);
}

// The out buffer holds this marker until a decompression succeeds.
GUniqueBuf marker() { return GUniqueBuf("keep", 4); }
// An empty buffer gives an empty string without reading chars().
std::string contents(const GUniqueBuf& b) {
    return b.size() ? std::string(b.chars(), static_cast<std::size_t>(b.size())) : std::string();
}

// The result is the first min(declared, actual) bytes. "hello" declared as 3 gives "hel", declared
// as 10 gives all 5 bytes, and big declared as 200000 gives its first 200000 bytes. The last case
// shows that a declaration of exactly MAX_UNCOMPRESSED is accepted.
TEST(CompressorTest, DeclaredSizeBoundsTheResult) {
    const std::string big(3 * 1024 * 1024 + 17, 'z');  // compresses a thousandfold
    const struct {
        std::string text;
        std::uint32_t declared;
        std::string expected;
    } cases[] = {
        {"hello", 5, "hello"},
        {"hello", 3, "hel"},
        {"hello", 10, "hello"},
        {"hello", 1, "h"},
        {big, static_cast<std::uint32_t>(big.size()), big},
        {big, 200000, big.substr(0, 200000)},
        {big, Compressor::MAX_UNCOMPRESSED, big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.declared);
        const std::string b = blob(c.text, c.declared);
        GUniqueBuf out = marker();
        NS_CORE::RateLimitedLine::resetAll();  // each case's line is its site's first
        NS_CORE::testing::LogRecorder warn;
        NS_CORE::AssertCapture reports;
        ASSERT_TRUE(Compressor::decompress(b.data(), b.size(), out));
        // Compared with EXPECT_TRUE so that a failure prints only out's size, not megabytes of
        // text.
        EXPECT_TRUE(contents(out) == c.expected) << out.size();
        // A declaration shorter or longer than the data is not an error: no warning and no check
        // failure.
        EXPECT_TRUE(warn.texts(NS_CORE::LOG_WARN).empty());
        EXPECT_EQ(reports.count(), 0u);
    }
}

// A declared size of zero succeeds with an empty result whatever bytes follow: nothing, junk and a
// valid stream all give size 0 and replace the marker.
TEST(CompressorTest, ZeroDeclaredSizeGivesAnEmptyResultWhateverFollows) {
    for (const std::string& rest : {std::string(), std::string("garbage"), zlibStream("hello")}) {
        const std::string b = header(Compressor::MAGIC, 0) + rest;
        GUniqueBuf out = marker();
        ASSERT_TRUE(Compressor::decompress(b.data(), b.size(), out));
        EXPECT_EQ(out.size(), 0);
    }
}

TEST(CompressorTest, DamagedStreamsFailWithOneWarnLineAndKeepTheOutput) {
    const std::string text(5000, 'q');
    // Declared is text.size() + 4, the full length of text plus "tail". Decompression therefore
    // needs the whole stream, and a cut copy cannot satisfy it.
    const std::string good = blob(text + "tail", static_cast<std::uint32_t>(text.size() + 4));
    std::string badCheck = good;
    badCheck.back() ^= 0x55;  // Adler-32
    std::string badHeader = good;
    badHeader[8] = 0x00;  // zlib header byte: wrong method
    std::string flipped = blob("hello hello hello hello", 23);
    // Offset 12 is the fifth byte of the zlib stream, inside the compressed data past its two-byte
    // zlib header.
    flipped[12] ^= 0xFF;

    // Truncated input, including input with no stream at all, gives Z_BUF_ERROR. A bad check
    // value, a bad zlib header or a corrupted body gives Z_DATA_ERROR.
    const struct {
        const char* name;
        std::string bytes;
        int code;
    } cases[] = {
        {"cut in the middle", good.substr(0, 8 + (good.size() - 8) / 2), Z_BUF_ERROR},
        {"header only", good.substr(0, 8), Z_BUF_ERROR},
        {"wrong check value", badCheck, Z_DATA_ERROR},
        {"not a zlib stream", badHeader, Z_DATA_ERROR},
        {"corrupted data", flipped, Z_DATA_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GUniqueBuf out = marker();
        NS_CORE::RateLimitedLine::resetAll();  // each case's line is its site's first
        NS_CORE::testing::LogRecorder warn;
        EXPECT_FALSE(Compressor::decompress(c.bytes.data(), c.bytes.size(), out));
        // A failure leaves the output buffer exactly as it was.
        EXPECT_EQ(contents(out), "keep");
        // Exactly one warning line, ending in zlib's return code for that case.
        EXPECT_EQ(warn.texts(NS_CORE::LOG_WARN),
                  std::vector<std::string>{
                      "CORE::Compressor::decompress - failed to uncompress summary: " +
                      std::to_string(c.code)});
    }
}

// The stream itself is a valid "hello", yet declarations past MAX_UNCOMPRESSED still fail with
// Z_MEM_ERROR and keep the marker.
TEST(CompressorTest, HugeDeclaredSizesAreRefusedBeforeAnyAllocation) {
    // Under the address sanitizer a 4 GiB allocation attempt would end the test.
    for (std::uint32_t declared : {Compressor::MAX_UNCOMPRESSED + 1, 0xFFFFFFFFu}) {
        const std::string b = blob("hello", declared);
        GUniqueBuf out = marker();
        NS_CORE::RateLimitedLine::resetAll();  // each case's line is its site's first
        NS_CORE::testing::LogRecorder warn;
        EXPECT_FALSE(Compressor::decompress(b.data(), b.size(), out));
        EXPECT_EQ(contents(out), "keep");
        EXPECT_EQ(warn.texts(NS_CORE::LOG_WARN),
                  std::vector<std::string>{
                      "CORE::Compressor::decompress - failed to uncompress summary: " +
                      std::to_string(Z_MEM_ERROR)});
    }
}

// A caller's own lower bound: a declaration above it is refused before anything is allocated,
// one at it is read; the bound never lifts the general one.
TEST(CompressorTest, ACallersBoundRefusesLargerDeclarations) {
    // big is twice the bound, so an accepted read is cut at the declaration and fills exactly
    // declared bytes. For example, kBound declared gives 1 MiB of the 2 MiB text, while kBound + 1
    // is refused.
    constexpr std::uint32_t kBound = 1024 * 1024;
    const std::string big(2 * kBound, ' ');
    // The last case passes a bound of 0xFFFFFFFF, above MAX_UNCOMPRESSED, and MAX_UNCOMPRESSED + 1
    // is still refused.
    const struct {
        std::uint32_t declared;
        std::uint32_t bound;
        bool accepted;
    } cases[] = {
        {kBound, kBound, true},
        {kBound + 1, kBound, false},
        {64u * 1024 * 1024, kBound, false},
        {Compressor::MAX_UNCOMPRESSED + 1, 0xFFFFFFFFu, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.declared);
        const std::string b = blob(big, c.declared);
        GUniqueBuf out = marker();
        NS_CORE::RateLimitedLine::resetAll();  // each case's line is its site's first
        NS_CORE::testing::LogRecorder warn;
        EXPECT_EQ(Compressor::decompress(b.data(), b.size(), out, c.bound), c.accepted);
        if (c.accepted) {
            // Accepted: the output size equals the declaration, not the 2 MiB the stream holds.
            EXPECT_EQ(out.size(), static_cast<std::int32_t>(c.declared));
        } else {
            EXPECT_EQ(contents(out), "keep");
            EXPECT_EQ(warn.texts(NS_CORE::LOG_WARN),
                      std::vector<std::string>{
                          "CORE::Compressor::decompress - failed to uncompress summary: " +
                          std::to_string(Z_MEM_ERROR)});
        }
    }
}

// A peer can send corrupt blobs, or blobs that declare too much, in any number: the failure's
// line goes through its site's limit, so a flood writes a burst and no more.
TEST(CompressorTest, AFloodOfBadBlobsWritesABoundedNumberOfLines) {
    // Reset once, outside the loop, so all 50 failures count against the same rate limit.
    NS_CORE::RateLimitedLine::resetAll();
    NS_CORE::testing::LogRecorder warn;
    std::string corrupt = blob("hello", 5);
    corrupt.resize(9);  // nine bytes: the header and one byte of the stream
    const std::string tooLarge = blob("hello", 2 * 1024 * 1024);
    for (int i = 0; i < 50; ++i) {
        // Odd i sends the nine-byte blob and even i the one declaring 2 MiB against the 1 MiB
        // bound, 25 of each.
        const std::string& b = i % 2 ? corrupt : tooLarge;
        GUniqueBuf out = marker();
        EXPECT_FALSE(Compressor::decompress(b.data(), b.size(), out, 1024 * 1024));
    }
    const std::vector<std::string> lines = warn.texts(NS_CORE::LOG_WARN);
    EXPECT_GE(lines.size(), 1u);
    // However many failures occur, at most kBurst lines plus one more may appear.
    EXPECT_LE(lines.size(), static_cast<std::size_t>(NS_CORE::RateLimitedLine::kBurst + 1))
        << ::testing::PrintToString(lines);
    // rfind(prefix, 0) == 0 checks that each line starts with the prefix, whichever kind of
    // failure wrote it.
    for (const std::string& line : lines)
        EXPECT_EQ(line.rfind("CORE::Compressor::decompress - failed to uncompress summary: ", 0),
                  0u)
            << line;
}

// Input shorter than the 8-byte header, or with another magic, is a check failure rather than a
// warning. Each gives one CHECKF report from source "core_compressor": the message states the
// sizes for short input and is empty for a wrong magic.
TEST(CompressorTest, ShortInputAndWrongMagicAreCheckFailures) {
    const std::string seven = blob("hello", 5).substr(0, 7);
    const std::string otherMagic = header(0x1212ABACu, 5) + zlibStream("hello");
    const struct {
        std::string bytes;
        std::string message;
    } cases[] = {
        {seven, "data_size (7) < sizeof(CompressorHeader) (8)"},
        {std::string(), "data_size (0) < sizeof(CompressorHeader) (8)"},
        {otherMagic, ""},
    };
    for (const auto& c : cases) {
        NS_CORE::AssertCapture reports;
        GUniqueBuf out = marker();
        EXPECT_FALSE(Compressor::decompress(c.bytes.data(), c.bytes.size(), out));
        EXPECT_EQ(contents(out), "keep");
        ASSERT_EQ(reports.count(), 1u);
        const auto r = reports.reports()[0];
        EXPECT_EQ(r.kind, "CHECKF");
        EXPECT_EQ(r.file, "core_compressor");
        EXPECT_EQ(r.message, c.message);
    }
}

// isCompressed is true exactly when there are at least 8 bytes and the first four hold MAGIC. A
// declared size of 0xFFFFFFFF or a body that is not zlib does not change the result, and nothing
// is reported.
TEST(CompressorTest, IsCompressedLooksOnlyAtLengthAndMagic) {
    const std::string magic8 = header(Compressor::MAGIC, 0xFFFFFFFFu);
    const struct {
        std::string bytes;
        bool expected;
    } cases[] = {
        {magic8, true},         {magic8 + "not zlib", true},     {magic8.substr(0, 7), false},
        {std::string(), false}, {header(0xABAB1212u, 5), false}, {"{\"a\":12345}", false},
    };
    NS_CORE::AssertCapture reports;
    for (const auto& c : cases) {
        EXPECT_EQ(Compressor::isCompressed(
                      GBufView(c.bytes.data(), static_cast<std::int32_t>(c.bytes.size()))),
                  c.expected);
    }
    // A default GBufView is treated as empty and gives false.
    EXPECT_EQ(Compressor::isCompressed(GBufView()), false);
    EXPECT_EQ(reports.count(), 0u);
}

}  // namespace
