/*
 * Tests the reader against hand-built wire bytes and against CipherStream's own output. The tests
 * cover reassembly one byte at a time, the fields the format leaves free, every corruption path
 * with its log line or check, refusal after failure, and the rate limit on reports that peer data
 * triggers. Log and check texts are compared literally, so changing a message in the reader breaks
 * these tests.
 */
#include "crypt_decipherstream.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "core_assert.h"
#include "core_ratelimitedcheck.h"
#include "core_testlog.h"
#include "utl_ratelimitedline.h"
#include "core_time.h"
#include "crypt_cipherstream.h"
#include "crypt_testsupport.h"

namespace NS_CRYPT {
namespace {

using test::fromHex;

const std::string kKey = fromHex("00112233445566778899aabbccddeeff");
const std::string kIv = fromHex("a0a1a2a3a4a5a6a7a8a9aaab");

GConstBuf buf(const std::string& s) {
    return GConstBuf(s.data(), static_cast<std::int32_t>(s.size()));
}

// Little-endian encoders that match getLe16 and getLe32 on the reader side.
std::string le16(std::uint16_t v) {
    return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}
std::string le32(std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}

// Wire pieces written by hand, so that the reader is checked against the format itself.
std::string initialHeader(int type, int recordHeaderSize, std::uint32_t magic = 0x77779999) {
    // Builds 32 bytes: the 4-byte magic, then byte 4 holding the header's own size 32, byte 5 the
    // type, byte 6 the record header size, then 25 reserved zero bytes. The reader checks only the
    // magic and bytes 4 and 6.
    return le32(magic) +
           std::string{32, static_cast<char>(type), static_cast<char>(recordHeaderSize)} +
           std::string(25, '\0');
}

std::string rawRecord(const std::string& plain, std::uint32_t counter,
                      std::uint16_t marker = 0xBBBB) {
    // The length field covers the body plus the trailing 4-byte counter. For example, "later"
    // gives 9, the 9 in the expected check text "bbba:9".
    return le16(marker) + le16(static_cast<std::uint16_t>(plain.size() + 4)) + plain +
           le32(counter);
}

std::string gcmRecord(const std::string& plain, std::uint32_t counter,
                      const std::string& key = kKey) {
    // Encrypts the plaintext followed by its counter with OpenSSL directly, so the reader is
    // checked against AES-GCM itself rather than against CipherStream.
    const std::string in = plain + le32(counter);
    std::string body(in.size(), '\0');
    unsigned char tag[16];
    int n = 0, m = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr,
                       reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(kIv.data()));
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(body.data()), &n,
                      reinterpret_cast<const unsigned char*>(in.data()),
                      static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(body.data()) + n, &m);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(ctx);
    // GCM record layout: marker, ciphertext length, 12-byte IV and 16-byte tag, making a 32-byte
    // header, followed by the body.
    return le16(0xBBBB) + le16(static_cast<std::uint16_t>(body.size())) + kIv +
           std::string(reinterpret_cast<char*>(tag), 16) + body;
}

// Takes everything held; pullPlainText must accept a request of exactly plainTextSize bytes,
// including zero.
std::string pullAll(DecipherStream& rx) {
    GUniqueBuf out(rx.plainTextSize());
    EXPECT_TRUE(rx.pullPlainText(out));
    return std::string(out.chars(), static_cast<std::size_t>(out.size()));
}

std::string key(CipherStream::Type type) {
    return type == CipherStream::Raw ? std::string() : kKey;
}

// The writer's stream, fed to the reader one byte at a time: every split point is met, the
// reader asks for exactly what the next step needs, and the plaintext arrives unchanged.
TEST(DecipherStream, ReadsTheWritersStreamByteByByte) {
    for (CipherStream::Type type :
         {CipherStream::Raw, CipherStream::GCM_128, CipherStream::CBC_128}) {
        SCOPED_TRACE(CipherStream::typeName(type));
        CipherStream tx(type, buf(key(type)));
        std::string plain(10000, '\0');
        for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 31 + 7);
        std::string wire;
        // Feeds the writer 3000-byte pieces and pulls once after the second, so the wire holds a
        // record closed early as well as full ones.
        for (std::size_t at = 0; at < plain.size(); at += 3000) {
            ASSERT_TRUE(tx.pushPlainText(GBufView(
                plain.data() + at,
                static_cast<std::int32_t>(std::min<std::size_t>(3000, plain.size() - at)))));
            if (at == 3000) {  // a partial record closed by a pull in between
                const GUniqueBuf piece = tx.pullCipherText();
                wire.append(piece.chars(), static_cast<std::size_t>(piece.size()));
            }
        }
        for (GUniqueBuf piece = tx.pullCipherText(); !piece.empty(); piece = tx.pullCipherText())
            wire.append(piece.chars(), static_cast<std::size_t>(piece.size()));
        EXPECT_EQ(tx.plainTextPulled(), plain.size());

        DecipherStream rx(type, buf(key(type)));
        const std::int32_t headerSize = CipherStream::recordHeaderSize(type);
        // Before any byte arrives, the reader waits for the whole initial header.
        EXPECT_EQ(rx.bytesWanted(), 32);
        for (std::size_t i = 0; i < wire.size(); ++i) {
            ASSERT_TRUE(rx.pushCipherText(GConstBuf(wire.data() + i, 1))) << i;
            // After 32 bytes the initial header is parsed, and the reader asks for the 4 bytes of
            // marker and length.
            if (i == 31) {
                EXPECT_EQ(rx.bytesWanted(), 4);
            }
            // With marker and length in hand, the rest of the record is wanted: its header minus
            // the 4 bytes already held, plus the little-endian length from wire bytes 34 and 35.
            if (i == 35) {
                EXPECT_EQ(rx.bytesWanted(), headerSize - 4 +
                                                (static_cast<std::uint8_t>(wire[34]) |
                                                 (static_cast<std::uint8_t>(wire[35]) << 8)));
            }
        }
        EXPECT_EQ(rx.plainTextProduced(), plain.size());
        EXPECT_EQ(pullAll(rx), plain);
        EXPECT_EQ(rx.counter(), tx.counter());
    }
}

// The type byte and the reserved bytes are not checked, and the reader takes records longer
// than a writer makes.
TEST(DecipherStream, AcceptsWhatTheFormatAllows) {
    DecipherStream rx(CipherStream::Raw, GConstBuf());
    std::string header = initialHeader(7, 4);
    // The type byte 7 differs from the 1 the other Raw tests use, and byte 20 is one of the
    // reserved bytes; neither stops the parse.
    header[20] = 'x';
    // 10000 bytes plus the counter give a length of 10004, which still fits the 16-bit length
    // field.
    const std::string big(10000, 'B');
    ASSERT_TRUE(rx.pushCipherText(buf(header + rawRecord(big, 1))));
    EXPECT_EQ(pullAll(rx), big);
}

// Every refusal leaves the plaintext of earlier records readable, parses nothing after the
// bad record, and is final.
TEST(DecipherStream, RefusesCorruptStreams) {
    const std::string early = "early";
    const std::string rawStart = initialHeader(1, 4) + rawRecord(early, 1);
    const std::string gcmStart = initialHeader(2, 32) + gcmRecord(early, 1);
    std::string badTag = gcmRecord("later", 2);
    // Byte 20 lies inside the 16-byte tag, which takes offsets 16 to 31 of a GCM record.
    badTag[20] ^= 0x01;
    std::string badBody = gcmRecord("later", 2);
    // Byte 40 lies in the body, which starts at offset 32 and holds 9 bytes for "later" plus its
    // counter, so decryption, not parsing, must catch it.
    badBody[40] ^= 0x80;
    // A record whose length of 4 covers only the counter, leaving no plaintext.
    const std::string tooShort = le16(0xBBBB) + le16(4) + le32(2);

    struct Case {
        const char* what;
        CipherStream::Type type;
        std::string wire;
        std::string plain;         // readable afterwards
        NS_CORE::LogType logType;  // 0: no line expected
        std::string logText;
        const char* check;  // CHECKF message expected, or null
    } cases[] = {
        {"initial magic", CipherStream::Raw, initialHeader(1, 4, 0x77779998) + rawRecord(early, 1),
         "", NS_CORE::LOG_WARN,
         "CRYPT::DecipherStream::process - invalid initial (77779998:32:1:4)", nullptr},
        {"record header size", CipherStream::Raw, initialHeader(1, 32) + rawRecord(early, 1), "",
         NS_CORE::LOG_WARN, "CRYPT::DecipherStream::process - invalid initial (77779999:32:1:32)",
         nullptr},
        {"marker", CipherStream::Raw, rawStart + rawRecord("later", 2, 0xBBBA), early, 0, "",
         "bbba:9"},
        {"length 0", CipherStream::Raw, rawStart + le16(0xBBBB) + le16(0) + "tail", early, 0, "",
         "bbbb:0"},
        {"raw body without plaintext", CipherStream::Raw, rawStart + tooShort, early, 0, "", "4"},
        {"raw counter", CipherStream::Raw, rawStart + rawRecord("later", 3), early,
         NS_CORE::LOG_WARN,
         "CRYPT::DecipherStream::process -  - block counter mismatch for Raw: 3 != 2", nullptr},
        {"gcm repeated counter", CipherStream::GCM_128, gcmStart + gcmRecord("later", 1), early,
         NS_CORE::LOG_WARN,
         "CRYPT::DecipherStream::process -  - block counter mismatch for GCM_128: 1 != 2", nullptr},
        {"gcm tag", CipherStream::GCM_128, gcmStart + badTag, early, NS_CORE::LOG_WARN,
         "failed decrypt final", nullptr},
        {"gcm ciphertext", CipherStream::GCM_128, gcmStart + badBody, early, NS_CORE::LOG_WARN,
         "failed decrypt final", nullptr},
        {"gcm other key", CipherStream::GCM_128,
         initialHeader(2, 32) + gcmRecord(early, 1, fromHex("ffeeddccbbaa99887766554433221100")),
         "", NS_CORE::LOG_WARN, "failed decrypt final", nullptr},
    };
    // Each case expects its line: none may be held back by the earlier cases' lines.
    NS_UTL::RateLimitedLine::resetAll();
    // Each case gets fresh log and check recorders and a new stream, so counts start at zero per
    // case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NS_CORE::testing::LogRecorder logs;
        NS_CORE::AssertCapture checks;
        DecipherStream rx(c.type, buf(key(c.type)));
        // Later records that are fine must not be parsed once one has failed.
        EXPECT_FALSE(rx.pushCipherText(buf(c.wire + rawRecord("never", 3))));
        if (c.logType != 0) {
            // Exactly one line: the reader stops at the first failure, so the appended record
            // cannot add a second.
            EXPECT_EQ(logs.count(c.logType, c.logText), 1);
        }
        if (c.check != nullptr) {
            ASSERT_EQ(checks.count(), 1u);
            EXPECT_EQ(checks.reports()[0].message, c.check);
        } else {
            EXPECT_EQ(checks.count(), 0u);  // peer data alone is no broken invariant here
        }
        // Plaintext of records before the failure stays readable; cases that fail on the header or
        // the first record read back empty.
        EXPECT_EQ(pullAll(rx), c.plain);
        checks.clear();
        // Once failed, a stream refuses even new input that is well formed.
        EXPECT_FALSE(rx.pushCipherText(buf(std::string(64, 'z'))));
    }
}

TEST(DecipherStream, PullingMoreThanIsHeldTakesNothing) {
    DecipherStream rx(CipherStream::Raw, GConstBuf());
    ASSERT_TRUE(rx.pushCipherText(buf(initialHeader(1, 4) + rawRecord("abc", 1))));
    NS_CORE::AssertCapture checks;
    GUniqueBuf four(4);
    // Only 3 bytes are held, so asking for 4 is refused with one check, and the 3 bytes stay
    // queued for the next pull.
    EXPECT_FALSE(rx.pullPlainText(four));
    EXPECT_EQ(checks.count(), 1u);
    EXPECT_EQ(pullAll(rx), "abc");
}

TEST(DecipherStream, UnusableConfigurationsRefuseWork) {
    struct Case {
        CipherStream::Type type;
        std::string key;
    } cases[] = {{CipherStream::None, ""},
                 {CipherStream::GCM_128, "short"},
                 {CipherStream::CBC_128, std::string(32, 'k')}};
    for (const Case& c : cases) {
        NS_CORE::AssertCapture checks;
        DecipherStream rx(c.type, buf(c.key));
        // Type None, a 5-byte key for GCM and a 32-byte key for CBC all leave the stream unusable.
        EXPECT_EQ(rx.type(), CipherStream::None);
        EXPECT_FALSE(rx.pushCipherText(buf(initialHeader(2, 32))));
        // At least two checks: one from the constructor and one from the refused push.
        EXPECT_GE(checks.count(), 2u);
    }
}

// Once corrupt, or without a usable type, every push is refused whatever its size (also one
// shorter than the bytes the next step waits for) and nothing of it is kept.
TEST(DecipherStream, RefusesEveryPushOnceUnusable) {
    const std::string rawStart = initialHeader(1, 4) + rawRecord("early", 1);
    struct Case {
        const char* what;
        CipherStream::Type type;
        std::string key;
        std::string wire;  // what made the stream unusable
    } cases[] = {
        {"type None", CipherStream::None, "", ""},
        {"initial magic", CipherStream::Raw, "", initialHeader(1, 4, 0x77779998)},
        {"marker", CipherStream::Raw, "", rawStart + rawRecord("later", 2, 0xBBBA)},
        {"counter", CipherStream::Raw, "", rawStart + rawRecord("later", 5)},
        {"gcm tag", CipherStream::GCM_128, kKey,
         initialHeader(2, 32) + gcmRecord("x", 1).substr(0, 30) + std::string(9, 'q')},
    };
    // In the gcm tag case, 30 bytes of a 37-byte record are kept and 9 filler bytes added. The
    // header's length of 5 makes those 39 bytes enough to parse, the tag is wrong, and the 2 bytes
    // left over are dropped with the corrupt stream.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NS_CORE::AssertCapture checks;
        DecipherStream rx(c.type, buf(c.key));
        if (!c.wire.empty()) {
            EXPECT_FALSE(rx.pushCipherText(buf(c.wire)));
        }
        // markCorrupt has emptied the input, whatever was left after the failing record.
        EXPECT_EQ(rx.cipherTextHeld(), 0);
        const std::int32_t wanted = rx.bytesWanted();
        for (std::size_t n :
             {std::size_t{1}, std::size_t{3}, std::size_t{64}, std::size_t{70000}}) {
            SCOPED_TRACE(n);
            checks.clear();
            // Sizes below and far above bytesWanted alike meet the refusal before anything is
            // queued or bytesWanted changes.
            EXPECT_FALSE(rx.pushCipherText(buf(std::string(n, 'z'))));
            EXPECT_EQ(checks.count(), 1u);
            EXPECT_EQ(rx.cipherTextHeld(), 0);
            EXPECT_EQ(rx.bytesWanted(), wanted);
        }
    }
}

// Every stream a peer corrupts is reported, but the site's log lines come in a burst only.
TEST(DecipherStream, RepeatedCorruptRecordsAreReportedButTheirLinesLimited) {
    // Resets the per-site limits so this test's counts do not depend on earlier tests.
    NS_CORE::RateLimitedCheck::resetAll();
    NS_CORE::ManualMonotonicClock clock;
    test::CheckRecorder checks;
    const std::string start = initialHeader(1, 4) + rawRecord("early", 1);
    // Four streams beyond the burst, so exactly four reports per site should go without a log
    // line.
    constexpr int kStreams = NS_CORE::RateLimitedCheck::kBurst + 4;
    for (int i = 0; i < kStreams; ++i) {
        DecipherStream marker(CipherStream::Raw, GConstBuf());
        EXPECT_FALSE(marker.pushCipherText(buf(start + rawRecord("later", 2, 0xBBBA))));
        DecipherStream empty(CipherStream::Raw, GConstBuf());
        // Length 4 with only a counter meets the Raw empty-body check, reported with the text "4".
        EXPECT_FALSE(empty.pushCipherText(buf(start + le16(0xBBBB) + le16(4) + le32(2))));
    }
    // Every corrupt stream counts as reported, while only the burst is logged and the rest count
    // as quiet.
    EXPECT_EQ(checks.count("bbba:9"), kStreams);
    EXPECT_EQ(checks.quiet("bbba:9"), 4);
    EXPECT_EQ(checks.count("4"), kStreams);
    EXPECT_EQ(checks.quiet("4"), 4);
}

}  // namespace
}  // namespace NS_CRYPT
