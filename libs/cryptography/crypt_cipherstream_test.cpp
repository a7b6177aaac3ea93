/*
 * Tests for CipherStream that check exact Raw bytes, record closing at 4096 bytes, decryption of
 * GCM and CBC records with bare OpenSSL EVP calls, header-block ordering and refusal by unusable
 * streams. Small helpers convert between std::string and the buffer types and read little-endian
 * fields at byte offsets.
 */
#include "crypt_cipherstream.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "core_assert.h"
#include "crypt_testsupport.h"

namespace NS_CRYPT {
namespace {

using test::fromHex;
using test::toHex;

// A fixed 16-byte AES-128 key, so the stream and evpOpen use the same key.
const std::string kKey = fromHex("00112233445566778899aabbccddeeff");

std::string str(const GUniqueBuf& b) {
    return std::string(b.chars(), static_cast<std::size_t>(b.size()));
}
GBufView view(const std::string& s) {
    return GBufView(s.data(), static_cast<std::int32_t>(s.size()));
}
GConstBuf key(const std::string& k) {
    return GConstBuf(k.data(), static_cast<std::int32_t>(k.size()));
}

// Reads four bytes from the highest down, shifting each in, so byte 0 ends up least significant.
std::uint32_t le32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<std::uint8_t>(s[at + static_cast<std::size_t>(i)]);
    return v;
}
std::uint16_t le16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) |
                                      (static_cast<std::uint8_t>(s[at + 1]) << 8));
}

// Opens one record body with bare EVP calls; false when OpenSSL refuses it.
bool evpOpen(bool gcm, const std::string& k, const std::string& iv, const std::string& tag,
             const std::string& body, std::string& out) {
    // The output gets 16 spare bytes for the block a CBC final step may write.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const auto* u = reinterpret_cast<const unsigned char*>(body.data());
    out.assign(body.size() + 16, '\0');
    int n = 0, m = 0;
    bool ok = EVP_DecryptInit_ex(ctx, gcm ? EVP_aes_128_gcm() : EVP_aes_128_cbc(), nullptr,
                                 reinterpret_cast<const unsigned char*>(k.data()),
                                 reinterpret_cast<const unsigned char*>(iv.data())) == 1;
    // GCM needs the expected tag before the final step, which then fails on any mismatch; for CBC
    // the final step checks the padding instead.
    if (ok && gcm)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(tag.data())) == 1;
    ok = ok && EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, u,
                                 static_cast<int>(body.size())) == 1;
    ok = ok && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // On failure the output is emptied so callers cannot mistake partial bytes for plaintext.
    out.resize(ok ? static_cast<std::size_t>(n + m) : 0);
    return ok;
}

// Raw output byte for byte: the initial header (magic, 0x20, type 1, header size 4, 25 zeros),
// then marker bbbb, length 9 = 5 + 4, the text and counter 1.
TEST(CipherStream, RawRecordOfFiveBytesByteForByte) {
    CipherStream tx(CipherStream::Raw, GConstBuf());
    ASSERT_TRUE(tx.pushPlainText(view("hello")));
    // Nothing is queued yet: the record stays open until it is pulled.
    EXPECT_EQ(tx.queuedBytes(), 0);
    EXPECT_EQ(tx.openPlainText(), 5);
    const GUniqueBuf out = tx.pullCipherText();
    EXPECT_EQ(
        toHex(out.data(), static_cast<std::size_t>(out.size())),
        "99997777200104" + std::string(50, '0') + "bbbb0900" + toHex("hello", 5) + "01000000");
    EXPECT_EQ(tx.plainTextPulled(), 5u);
    EXPECT_TRUE(tx.pullCipherText().empty());
}

TEST(CipherStream, NothingPushedSendsNothingNotEvenTheInitialHeader) {
    CipherStream tx(CipherStream::GCM_128, key(kKey));
    EXPECT_TRUE(tx.pullCipherText().empty());
    ASSERT_TRUE(tx.pushPlainText(view("x")));
    const std::string first = str(tx.pullCipherText());
    // The first seven bytes carry type 2 (GCM_128) and record header size 0x20 = 32.
    EXPECT_EQ(first.substr(0, 7),
              fromHex("99997777200220"));  // the header leaves with the first record
}

// 4096 bytes close a record at once; one byte more opens a second record, numbered 2, that
// is closed when it is pulled.
TEST(CipherStream, RecordsCloseAt4096BytesAndArePulledInOrder) {
    const std::string plain(4097, 'p');
    struct Case {
        std::int32_t pushed;
        std::int32_t queued;
        std::int32_t open;
    } cases[] = {{4096, 32 + 4 + 4100, 0}, {4097, 32 + 4 + 4100, 1}};
    for (const Case& c : cases) {
        CipherStream tx(CipherStream::Raw, GConstBuf());
        ASSERT_TRUE(tx.pushPlainText(GBufView(plain.data(), c.pushed)));
        EXPECT_EQ(tx.queuedBytes(), c.queued) << c.pushed;
        EXPECT_EQ(tx.openPlainText(), c.open) << c.pushed;

        const std::string first = str(tx.pullCipherText());
        ASSERT_EQ(first.size(), static_cast<std::size_t>(c.queued));
        // The length field sits 34 bytes in: after the 32-byte initial header and the 2 marker
        // bytes.
        EXPECT_EQ(le16(first, 34), 4100);
        EXPECT_EQ(le32(first, first.size() - 4), 1u);
        EXPECT_EQ(tx.plainTextPulled(), 4096u);
        EXPECT_EQ(tx.queuedBytes(), 0);

        const std::string second = str(tx.pullCipherText());
        if (c.open == 0) {
            EXPECT_TRUE(second.empty());
        } else {
            // Length 5 = 1 byte 'p' (0x70) + 4 counter bytes, numbered 2.
            EXPECT_EQ(toHex(second.data(), second.size()),
                      "bbbb0500"
                      "70"
                      "02000000");
            EXPECT_EQ(tx.plainTextPulled(), 4097u);
        }
    }
}

// Records built by the stream open with bare EVP under the key, carry the plaintext and then
// the record number, and have the lengths of the format (CBC padded to whole blocks).
TEST(CipherStream, EncryptedRecordsOpenWithBareEvp) {
    // GCM bodies are the plaintext plus 4 bytes. CBC pads plaintext + 4 up to the next 16-byte
    // boundary, adding a full block when already aligned: 15 becomes 16, 16 becomes 32 and 4100
    // becomes 4112.
    struct Case {
        CipherStream::Type type;
        std::int32_t plain;
        std::int32_t headerSize;
        std::int32_t bodyLength;
    } cases[] = {
        {CipherStream::GCM_128, 1, 32, 5},       {CipherStream::GCM_128, 4096, 32, 4100},
        {CipherStream::CBC_128, 11, 20, 16},     {CipherStream::CBC_128, 12, 20, 32},
        {CipherStream::CBC_128, 4096, 20, 4112},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(CipherStream::typeName(c.type) + " " + std::to_string(c.plain));
        CipherStream tx(c.type, key(kKey));
        std::string plain(static_cast<std::size_t>(c.plain), '\0');
        for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 13);
        std::string stream;
        std::string ivs;
        // Each push is pulled at once, so each pull closes exactly one record. Only the first
        // carries the 32-byte initial header.
        for (int record = 1; record <= 2; ++record) {
            ASSERT_TRUE(tx.pushPlainText(view(plain)));
            const std::string bytes = str(tx.pullCipherText());
            const std::size_t at = record == 1 ? 32 : 0;
            if (record == 1) {
                EXPECT_EQ(static_cast<int>(static_cast<std::uint8_t>(bytes[6])), c.headerSize);
            }
            ASSERT_EQ(bytes.size(), at + static_cast<std::size_t>(c.headerSize + c.bodyLength));
            EXPECT_EQ(le16(bytes, at), 0xBBBB);
            EXPECT_EQ(le16(bytes, at + 2), c.bodyLength);
            const bool gcm = c.type == CipherStream::GCM_128;
            const std::string iv = bytes.substr(at + 4, gcm ? 12 : 16);
            // The GCM tag follows the 4-byte marker and length and the 12-byte IV.
            const std::string tag = gcm ? bytes.substr(at + 16, 16) : std::string();
            std::string opened;
            ASSERT_TRUE(evpOpen(gcm, kKey, iv, tag,
                                bytes.substr(at + static_cast<std::size_t>(c.headerSize)), opened));
            ASSERT_EQ(opened.size(), plain.size() + 4);
            EXPECT_EQ(opened.substr(0, plain.size()), plain);
            EXPECT_EQ(le32(opened, plain.size()), static_cast<std::uint32_t>(record));
            ivs += iv;
        }
        EXPECT_NE(ivs.substr(0, ivs.size() / 2),
                  ivs.substr(ivs.size() / 2));  // a fresh IV per record
    }
}

TEST(CipherStream, HeaderBlockLeavesFirstAndOnlyWhileNothingIsQueued) {
    CipherStream tx(CipherStream::Raw, GConstBuf());
    // The block is queued ahead of plaintext pushed later and leaves first, without counting as
    // plaintext.
    ASSERT_TRUE(tx.pushHeader(GConstBuf("HANDSHAKE", 9)));
    EXPECT_EQ(tx.queuedBytes(), 9);
    ASSERT_TRUE(tx.pushPlainText(view("abc")));
    EXPECT_EQ(str(tx.pullCipherText()), "HANDSHAKE");
    EXPECT_EQ(tx.plainTextPulled(), 0u);
    // 32 initial header + 4 record header + 3 bytes + 4 counter bytes = 43.
    EXPECT_EQ(str(tx.pullCipherText()).size(), 32u + 4 + 3 + 4);
    EXPECT_EQ(tx.plainTextPulled(), 3u);

    CipherStream busy(CipherStream::Raw, GConstBuf());
    // 5000 bytes close record 1 into the queue and leave 904 bytes open, so a header is now too
    // late.
    ASSERT_TRUE(busy.pushPlainText(GBufView(std::string(5000, 'b'))));
    NS_CORE::AssertCapture checks;
    EXPECT_FALSE(busy.pushHeader(GConstBuf("late", 4)));
    EXPECT_EQ(checks.count(), 1u);
    // The refusal leaves the queue unchanged at 32 + 4 + 4100 bytes.
    EXPECT_EQ(busy.queuedBytes(), 32 + 4 + 4100);
}

// A stream that cannot be made is of type None and refuses all work with a report.
TEST(CipherStream, UnusableConfigurationsGiveAStreamThatRefusesWork) {
    // Covers type None, 15- and 17-byte keys and an undefined type value.
    struct Case {
        CipherStream::Type type;
        std::string key;
    } cases[] = {
        {CipherStream::None, ""},
        {CipherStream::GCM_128, std::string(15, 'k')},
        {CipherStream::CBC_128, std::string(17, 'k')},
        {static_cast<CipherStream::Type>(9), ""},
    };
    for (const Case& c : cases) {
        NS_CORE::AssertCapture checks;
        CipherStream tx(c.type, key(c.key));
        EXPECT_EQ(tx.type(), CipherStream::None) << c.type;
        // At least one report, since construction may report more than once before settling on
        // None.
        EXPECT_GE(checks.count(), 1u) << c.type;
        checks.clear();
        EXPECT_FALSE(tx.pushPlainText(view("data"))) << c.type;
        // After construction, each refused push raises exactly one report.
        EXPECT_EQ(checks.count(), 1u) << c.type;
        EXPECT_TRUE(tx.pullCipherText().empty()) << c.type;
    }
}

}  // namespace
}  // namespace NS_CRYPT
