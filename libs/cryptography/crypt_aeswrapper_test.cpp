/*
 * Tests the AES context and wrapper. Coverage includes mode texts and IV lengths, known GCM and
 * CBC answers, padding lengths, and reuse of one wrapper across changing keys, IVs and directions.
 * Other tests check refusals and the checks they report, tampered GCM records, the input limit,
 * and the Append and Truncate output modes. A published vector file is run only after its SHA-256
 * digest and declared test count prove it is complete. Small helpers turn strings into views and
 * buffers back into strings, and gcmEncrypt and gcmDecrypt give one fresh wrapper per message for
 * reference results.
 */
#include "crypt_aeswrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "core_assert.h"
#include "core_testlog.h"
#include "utl_ratelimitedline.h"
#include "crypt_testsupport.h"

namespace NS_CRYPT {
namespace {

using test::fromHex;
using test::toHex;

// The view points into s, so s must outlive every use of the view.
GBufView view(const std::string& s) {
    return GBufView(s.data(), static_cast<std::int32_t>(s.size()));
}
std::string str(const GUniqueBuf& b) {
    return std::string(b.chars(), static_cast<std::size_t>(b.size()));
}

// 16 bytes, the length every AES-128 init requires.
const std::string kKey = fromHex("000102030405060708090a0b0c0d0e0f");
// 12 bytes, the IV length the GCM mode requires.
const std::string kIv12 = fromHex("101112131415161718191a1b");

// Encrypts with GCM and returns ciphertext and tag.
void gcmEncrypt(const std::string& key, const std::string& iv, const std::string& plain,
                std::string& cipher, std::string& tag) {
    // ASSERT macros return from the enclosing function, which is why this helper returns void.
    AESWrapper aes(AESContext::GCM);
    ASSERT_TRUE(aes.init(AESWrapper::Encrypt, view(key), view(iv)));
    GUniqueBuf out, t;
    ASSERT_TRUE(aes.finishGCMEncrypt(out, t, plain.data(), plain.size()));
    cipher = str(out);
    tag = str(t);
}

// A refused init or AAD returns false and leaves plain unchanged; after a failed final, plain is
// empty because process trimmed the output.
bool gcmDecrypt(const std::string& key, const std::string& iv, const std::string& tag,
                const std::string& cipher, std::string& plain,
                const std::string& aad = std::string()) {
    AESWrapper aes(AESContext::GCM);
    if (!aes.initGCMDecrypt(view(key), view(iv), view(tag))) return false;
    if (!aes.addAuthData(view(aad))) return false;
    GUniqueBuf out;
    const bool ok = aes.finish(cipher.data(), cipher.size(), out);
    plain = str(out);
    // A final step ends the message whether or not the tag matched.
    EXPECT_EQ(aes.direction(), AESWrapper::None);
    return ok;
}

// Padding 0 removes the ":PAD" suffix; ECB has no IV, so makeIV returns 0 bytes.
TEST(AESContext, TextsAndIvLengthsByMode) {
    struct Case {
        AESContext::Mode mode;
        std::int32_t padding;
        int ivLength;
        const char* text;
    } cases[] = {
        {AESContext::GCM, 1, 12, "AES:128:GCM:PAD"}, {AESContext::CBC, 1, 16, "AES:128:CBC:PAD"},
        {AESContext::ECB, 0, 0, "AES:128:ECB"},      {AESContext::CFB, 1, 16, "AES:128:CFB:PAD"},
        {AESContext::CTR, 0, 16, "AES:128:CTR"},
    };
    for (const Case& c : cases) {
        AESContext ctx(AESContext::Key128, c.mode, c.padding);
        EXPECT_EQ(ctx.ivLength(), c.ivLength) << c.text;
        EXPECT_EQ(ctx.toString(), c.text);
        EXPECT_EQ(ctx.makeIV().size(), c.ivLength) << c.text;
    }
}

// 7 lies outside the Mode enum, so the constructor reports a check and throws.
TEST(AESContext, BadModeThrowsAfterACheck) {
    NS_CORE::AssertCapture checks;
    EXPECT_THROW(AESContext(AESContext::Key128, static_cast<AESContext::Mode>(7)), std::exception);
    EXPECT_GE(checks.count(), 1u);
}

// Assigning frees b's CBC context and takes a's GCM context, leaving a without one.
TEST(AESContext, MoveAssignmentTakesTheContext) {
    AESContext a(AESContext::Key128, AESContext::GCM);
    AESContext b(AESContext::Key128, AESContext::CBC);
    b = std::move(a);
    EXPECT_TRUE(b.hasContext());
    EXPECT_FALSE(a.hasContext());
    EXPECT_EQ(b.toString(), "AES:128:GCM:PAD");
}

// Two 12-byte random draws; they could match only by chance.
TEST(AESContext, IvsAreFresh) {
    AESContext ctx(AESContext::Key128, AESContext::GCM);
    EXPECT_NE(str(ctx.makeIV()), str(ctx.makeIV()));
}

// The published AES-128 GCM test cases 1 to 4 of McGrew and Viega (96-bit IVs),
// carried here so that every checkout runs them, with or without the external vector files.
TEST(AESWrapper, GcmKnownAnswers) {
    struct Case {
        const char* name;
        const char* key;
        const char* iv;
        const char* plain;
        const char* aad;
        const char* cipher;
        const char* tag;
    };
    const char* kPlain3 =
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
        "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
    const char* kCipher3 =
        "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
        "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985";
    // The first 120 hex digits are 60 bytes: three whole blocks and a partial fourth of 12 bytes.
    const std::string plain4 = std::string(kPlain3).substr(0, 120);
    const std::string cipher4 = std::string(kCipher3).substr(0, 120);
    const Case cases[] = {
        {"1: empty text", "00000000000000000000000000000000", "000000000000000000000000", "", "",
         "", "58e2fccefa7e3061367f1d57a4e7455a"},
        {"2: one zero block", "00000000000000000000000000000000", "000000000000000000000000",
         "00000000000000000000000000000000", "", "0388dace60b6a392f328c2b971b2fe78",
         "ab6e47d42cec13bdf53a67b21257bddf"},
        {"3: four blocks", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", kPlain3,
         "", kCipher3, "4d5c2af327cd64a62cf35abd2ba6fab4"},
        {"4: part block and authenticated data", "feffe9928665731c6d6a8f9467308308",
         "cafebabefacedbaddecaf888", plain4.c_str(), "feedfacedeadbeeffeedfacedeadbeefabaddad2",
         cipher4.c_str(), "5bc94fbc3221a5db94fae95ae7121a47"},
    };
    // Each case encrypts with a fresh wrapper and checks cipher and tag, then decrypts the
    // expected values back with the same AAD.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = fromHex(c.key), iv = fromHex(c.iv), plain = fromHex(c.plain),
                          aad = fromHex(c.aad);
        AESWrapper enc(AESContext::GCM);
        ASSERT_TRUE(enc.init(AESWrapper::Encrypt, view(key), view(iv)));
        ASSERT_TRUE(enc.addAuthData(view(aad)));
        GUniqueBuf cipher, tag;
        ASSERT_TRUE(enc.finishGCMEncrypt(cipher, tag, plain.data(), plain.size()));
        EXPECT_EQ(toHex(cipher.chars(), static_cast<std::size_t>(cipher.size())), c.cipher);
        EXPECT_EQ(toHex(tag.chars(), static_cast<std::size_t>(tag.size())), c.tag);

        std::string back;
        EXPECT_TRUE(gcmDecrypt(key, iv, fromHex(c.tag), fromHex(c.cipher), back, aad));
        EXPECT_EQ(back, plain);
    }
}

TEST(AESWrapper, CbcKnownAnswerWithPadding) {
    // SP 800-38A F.2.1, first block; padding adds a whole block behind it.
    AESWrapper aes(AESContext::CBC);
    // The key and IV are 16 bytes each, as CBC with a 128-bit key requires.
    ASSERT_TRUE(aes.init(AESWrapper::Encrypt, view(fromHex("2b7e151628aed2a6abf7158809cf4f3c")),
                         view(fromHex("000102030405060708090a0b0c0d0e0f"))));
    const std::string plain = fromHex("6bc1bee22e409f96e93d7e117393172a");
    GUniqueBuf out;
    ASSERT_TRUE(aes.finish(plain.data(), plain.size(), out));
    // A 16-byte input with padding on gains a whole padding block, 16 + 16 = 32.
    ASSERT_EQ(out.size(), 32);
    // Only the first block is compared; the second holds the padding.
    EXPECT_EQ(toHex(out.data(), 16), "7649abac8119b246cee98e9b12e9197d");
}

TEST(AESWrapper, CbcLengthsAndRoundTrip) {
    const std::string iv = fromHex("000102030405060708090a0b0c0d0e0f");
    // The padded length is 16*(in/16+1): 4 and 15 give 16, while 16 and 17 give 32.
    for (auto [in, expected] : {std::pair{4, 16}, {15, 16}, {16, 32}, {17, 32}}) {
        const std::string plain(static_cast<std::size_t>(in), 'p');
        AESWrapper enc(AESContext::CBC);
        ASSERT_TRUE(enc.init(AESWrapper::Encrypt, view(kKey), view(iv)));
        GUniqueBuf cipher;
        ASSERT_TRUE(enc.finish(plain.data(), plain.size(), cipher));
        EXPECT_EQ(cipher.size(), expected) << in;
        AESWrapper dec(AESContext::CBC);
        ASSERT_TRUE(dec.init(AESWrapper::Decrypt, view(kKey), view(iv)));
        GUniqueBuf back;
        ASSERT_TRUE(dec.finish(cipher.data(), cipher.size(), back));
        EXPECT_EQ(str(back), plain);
    }
}

// One wrapper through a sequence of records that changes IV, key and direction, a failed
// tag among them: each result equals that of a fresh wrapper, so a key schedule kept from the
// last record is used only when key and direction are the same (and survives a move).
TEST(AESWrapper, ReusedContextFollowsKeyAndDirectionChanges) {
    const std::string key2 = fromHex("f0e0d0c0b0a090807060504030201000");
    const std::string iv2 = fromHex("202122232425262728292a2b");
    const std::string plain = "record body that spans more than one block of sixteen";
    struct Step {
        const char* what;
        bool encrypt;
        std::string key;
        std::string iv;
        bool badTag;
    };
    // "new IV" and "after the bad tag" repeat the previous key and direction, so they take the
    // IV-only path; the other steps change key or direction and need a full rekey.
    const Step steps[] = {
        {"encrypt", true, kKey, kIv12, false},      {"new IV", true, kKey, iv2, false},
        {"new key", true, key2, kIv12, false},      {"decrypt", false, key2, kIv12, false},
        {"bad tag", false, key2, iv2, true},        {"after the bad tag", false, key2, iv2, false},
        {"old key again", false, kKey, iv2, false}, {"encrypt again", true, kKey, iv2, false},
    };
    AESWrapper reused(AESContext::GCM);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        std::string expectedCipher, expectedTag;
        // A fresh wrapper's result is the reference the reused one must match.
        gcmEncrypt(step.key, step.iv, plain, expectedCipher, expectedTag);
        if (step.encrypt) {
            ASSERT_TRUE(reused.init(AESWrapper::Encrypt, view(step.key), view(step.iv)));
            GUniqueBuf out, tag;
            ASSERT_TRUE(reused.finishGCMEncrypt(out, tag, plain.data(), plain.size()));
            EXPECT_EQ(str(out), expectedCipher);
            EXPECT_EQ(str(tag), expectedTag);
        } else {
            std::string tag = expectedTag;
            // Flipping one bit makes the tag wrong, so the final step must fail.
            if (step.badTag) tag[0] ^= 1;
            // Keeps the bad tag's WARN line off the console.
            NS_CORE::testing::LogRecorder logs;
            ASSERT_TRUE(reused.initGCMDecrypt(view(step.key), view(step.iv), view(tag)));
            GUniqueBuf out;
            // initGCMDecrypt succeeds even with a wrong tag; only the final step finds the
            // mismatch.
            EXPECT_EQ(reused.finish(expectedCipher.data(), expectedCipher.size(), out),
                      !step.badTag);
            EXPECT_EQ(str(out), step.badTag ? "" : plain);
        }
        // Moving out and back keeps the stored key in the object that ends up with the context, so
        // the next step can still use the shortcut.
        AESWrapper moved(std::move(reused));
        reused = std::move(moved);
    }

    AESWrapper cbc(AESContext::CBC);
    const std::string iv16 = fromHex("000102030405060708090a0b0c0d0e0f");
    GUniqueBuf first, second;
    ASSERT_TRUE(cbc.init(AESWrapper::Encrypt, view(kKey), view(iv16)));
    ASSERT_TRUE(cbc.finish(plain.data(), plain.size(), first));
    // The same key and direction again take the IV-only path, which skips the padding call.
    ASSERT_TRUE(cbc.init(AESWrapper::Encrypt, view(kKey), view(iv16)));
    ASSERT_TRUE(cbc.finish(plain.data(), plain.size(), second));
    // Equal outputs show the reused context still pads as the first init did.
    EXPECT_EQ(str(first), str(second));  // padding still applied the same way
    // The direction changes, so this is a full rekey on the same key.
    ASSERT_TRUE(cbc.init(AESWrapper::Decrypt, view(kKey), view(iv16)));
    GUniqueBuf back;
    ASSERT_TRUE(cbc.finish(first.data(), first.size(), back));
    EXPECT_EQ(str(back), plain);
}

TEST(AESWrapper, GcmRoundTripInPiecesAndTextAfterInit) {
    const std::string plain = "four";
    std::string cipher, tag;
    gcmEncrypt(kKey, kIv12, plain, cipher, tag);
    // GCM adds no padding, so the ciphertext is as long as the plaintext.
    EXPECT_EQ(cipher.size(), 4u);
    EXPECT_EQ(tag.size(), 16u);

    AESWrapper aes(AESContext::GCM);
    ASSERT_TRUE(aes.initGCMDecrypt(view(kKey), view(kIv12), view(tag)));
    // Init has set Append, which shows in the text.
    EXPECT_EQ(aes.toString(), "AES:128:GCM:PAD (Decrypt,Append)");
    GUniqueBuf out;
    // Append mode lets the final step's 3 bytes follow the update's 1 byte in the same buffer.
    ASSERT_TRUE(aes.update(cipher.data(), 1, out));
    ASSERT_TRUE(aes.finish(cipher.data() + 1, 3, out));
    EXPECT_EQ(str(out), plain);
    EXPECT_EQ(aes.direction(), AESWrapper::None);
}

TEST(AESWrapper, GcmRefusesTamperedTagCiphertextAndIv) {
    // Each refusal below expects its line: none may be held back by earlier tests' lines.
    NS_UTL::RateLimitedLine::resetAll();
    // A known-good round trip first, so the failures below come from the tampering alone.
    const std::string plain = "the record body, counter included";
    std::string cipher, tag;
    gcmEncrypt(kKey, kIv12, plain, cipher, tag);
    std::string back;
    ASSERT_TRUE(gcmDecrypt(kKey, kIv12, tag, cipher, back));
    EXPECT_EQ(back, plain);

    struct Case {
        const char* what;
        std::string iv, tag, cipher;
    } cases[] = {
        {"tag", kIv12, tag, cipher},
        {"ciphertext", kIv12, tag, cipher},
        {"iv", kIv12, tag, cipher},
    };
    // Each case changes one input by one bit: the tag, a ciphertext byte, or the IV.
    cases[0].tag[5] ^= 0x01;
    cases[1].cipher[7] ^= 0x80;
    cases[2].iv[0] ^= 0x01;
    for (const Case& c : cases) {
        NS_CORE::testing::LogRecorder logs;
        std::string out = "unchanged";
        EXPECT_FALSE(gcmDecrypt(kKey, c.iv, c.tag, c.cipher, out)) << c.what;
        EXPECT_EQ(out, "") << c.what;  // no unauthenticated plaintext reaches the caller
        // The text before the formatted part is the log's prefix for the method that wrote it.
        EXPECT_EQ(logs.count(NS_CORE::LOG_WARN,
                             "CRYPT::AESWrapper::process - failed decrypt final (AES:128:GCM:PAD "
                             "(Decrypt,Append))"),
                  1)
            << c.what;
    }
}

// A failed final must keep what the output held before the call.
TEST(AESWrapper, FailedFinalKeepsWhatTheOutputHeldBefore) {
    std::string cipher, tag;
    gcmEncrypt(kKey, kIv12, "payload", cipher, tag);
    tag[0] ^= 1;
    NS_CORE::testing::LogRecorder logs;
    AESWrapper aes(AESContext::GCM);
    ASSERT_TRUE(aes.initGCMDecrypt(view(kKey), view(kIv12), view(tag)));
    // In Append mode the result would start at offset 6; the failure trims the buffer back to
    // those 6 bytes.
    GUniqueBuf out(view("prefix"));
    EXPECT_FALSE(aes.finish(cipher.data(), cipher.size(), out));
    EXPECT_EQ(str(out), "prefix");
    EXPECT_EQ(aes.direction(), AESWrapper::None);
}

// Each refusal must report exactly one check and leave the wrapper in None.
TEST(AESWrapper, RefusedCallsLeaveTheDirectionUnchanged) {
    NS_CORE::AssertCapture checks;
    const std::string key15(15, 'k'), iv11(11, 'i'), tag15(15, 't');
    struct Case {
        const char* what;
        std::function<bool(AESWrapper&)> call;
    } cases[] = {
        {"GCM init Decrypt",
         [&](AESWrapper& a) { return a.init(AESWrapper::Decrypt, view(kKey), view(kIv12)); }},
        {"15-byte key",
         [&](AESWrapper& a) {
             return a.initCommon(AESWrapper::Encrypt, view(key15), view(kIv12));
         }},
        {"11-byte IV",
         [&](AESWrapper& a) { return a.initCommon(AESWrapper::Encrypt, view(kKey), view(iv11)); }},
        {"direction None",
         [&](AESWrapper& a) { return a.initCommon(AESWrapper::None, view(kKey), view(kIv12)); }},
        {"15-byte tag",
         [&](AESWrapper& a) { return a.initGCMDecrypt(view(kKey), view(kIv12), view(tag15)); }},
        {"update before init",
         [&](AESWrapper& a) {
             GUniqueBuf out;
             return a.update("x", 1, out);
         }},
    };
    for (const Case& c : cases) {
        // The capture is cleared so each case counts only its own checks.
        checks.clear();
        // A fresh wrapper per case, so no refusal inherits an earlier state.
        AESWrapper aes(AESContext::GCM);
        EXPECT_FALSE(c.call(aes)) << c.what;
        EXPECT_EQ(aes.direction(), AESWrapper::None) << c.what;
        EXPECT_EQ(checks.count(), 1u) << c.what;
    }
}

TEST(AESWrapper, GcmEncryptMustEndWithTheTagAndInitNeedsAFinalStep) {
    NS_CORE::AssertCapture checks;
    AESWrapper aes(AESContext::GCM);
    ASSERT_TRUE(aes.init(AESWrapper::Encrypt, view(kKey), view(kIv12)));
    GUniqueBuf out, tag;
    EXPECT_FALSE(aes.finish("abcd", 4, out));
    // Refused because the plain finish did not end the message.
    EXPECT_FALSE(aes.init(AESWrapper::Encrypt, view(kKey), view(kIv12)));  // still Encrypt
    EXPECT_EQ(aes.direction(), AESWrapper::Encrypt);
    // One check for the refused finish and one for the refused init.
    EXPECT_EQ(checks.count(), 2u);
    ASSERT_TRUE(aes.finishGCMEncrypt(out, tag, "abcd", 4));
    // Once finishGCMEncrypt has ended the message, init is accepted again.
    EXPECT_TRUE(aes.init(AESWrapper::Encrypt, view(kKey), view(kIv12)));

    AESWrapper cbc(AESContext::CBC);
    // The mode check refuses this before the IV or tag length is looked at.
    EXPECT_FALSE(cbc.initGCMDecrypt(view(kKey), view(std::string(16, 'i')), tag.view()));
}

TEST(AESWrapper, ProcessInputLimit) {
    NS_CORE::AssertCapture checks;
    const std::size_t limit = AESWrapper::kMaxInput;
    std::string big(limit + 1, 'z');
    AESWrapper aes(AESContext::GCM);
    ASSERT_TRUE(aes.init(AESWrapper::Encrypt, view(kKey), view(kIv12)));
    GUniqueBuf out;
    // One byte over the limit is refused before the output grows.
    EXPECT_FALSE(aes.update(big.data(), limit + 1, out));
    EXPECT_EQ(checks.count(), 1u);
    EXPECT_EQ(out.size(), 0);
    // Exactly the limit is accepted; a non-final GCM update writes as many bytes as it reads.
    ASSERT_TRUE(aes.update(big.data(), limit, out));
    EXPECT_EQ(static_cast<std::size_t>(out.size()), limit);
}

TEST(AESWrapper, AppendAndTruncateOutputModes) {
    AESWrapper aes(AESContext::GCM);
    ASSERT_TRUE(aes.init(AESWrapper::Encrypt, view(kKey), view(kIv12)));
    EXPECT_EQ(aes.outputMode(), AESWrapper::Append);
    // 32 bytes already in the output, so Append writes the ciphertext from offset 32.
    GUniqueBuf out(std::string(32, 'h').data(), 32);
    GUniqueBuf tag;
    ASSERT_TRUE(aes.finishGCMEncrypt(out, tag, "abcdefgh", 8));
    // 32 old bytes plus 8 ciphertext bytes.
    ASSERT_EQ(out.size(), 40);
    EXPECT_EQ(str(out).substr(0, 32), std::string(32, 'h'));
    std::string cipher, tag2;
    gcmEncrypt(kKey, kIv12, "abcdefgh", cipher, tag2);
    EXPECT_EQ(str(out).substr(32), cipher);

    ASSERT_TRUE(aes.init(AESWrapper::Encrypt, view(kKey), view(kIv12)));
    // Set after init, because init always resets the mode to Append.
    aes.setOutputMode(AESWrapper::Truncate);
    ASSERT_TRUE(aes.finishGCMEncrypt(out, tag, "abcdefgh", 8));
    // Truncate writes from offset 0 and trims the buffer, so the 40 bytes become the 8 new ones.
    EXPECT_EQ(str(out), cipher);
}

// ---- Wycheproof AES-GCM vectors ----------------------------------------------------------

const char kVectorFile[] = "aes_gcm_test.json";
// The digest file is in sha256sum form: the hex digest, two spaces, the file name.
const char kDigestFile[] = "aes_gcm_test.json.sha256";

// found tells a missing file from an empty one, which the digest check needs.
std::string readFile(const std::filesystem::path& path, bool& found) {
    std::ifstream in(path, std::ios::binary);
    found = static_cast<bool>(in);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns an empty string when hashing fails, and an empty string never matches a real digest.
std::string sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return std::string();
    return toHex(digest, length);
}

// Why the vector file in dir is not the whole published one; empty when it is. A copy that is
// damaged or cut down would still hold vectors that pass, so the file is held to the digest
// kept beside it (the sha256sum form), and to the count of vectors it declares.
std::string vectorFileFault(const std::filesystem::path& dir) {
    bool found = false;
    const std::string text = readFile(dir / kVectorFile, found);
    if (!found)
        return "test vectors not found at " + (dir / kVectorFile).string() +
               " (tests/data/wycheproof/ of the checkout, or VM_TESTDATA_DIR)";
    const std::string sums = readFile(dir / kDigestFile, found);
    if (!found) return "no digest of the test vectors at " + (dir / kDigestFile).string();
    // The digest is the first token, up to the first space or newline.
    const std::string expected = sums.substr(0, sums.find_first_of(" \n"));
    const std::string actual = sha256Hex(text);
    if (actual != expected)
        return (dir / kVectorFile).string() + " does not match its SHA-256 digest in " +
               kDigestFile + " (" + actual + ", expected " + expected + ", " +
               std::to_string(text.size()) +
               " bytes): the copy is damaged or cut down; restore it from the source its "
               "SOURCE note names";
    // Parsing without exceptions marks bad JSON as discarded instead of throwing.
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return "the test vectors are not JSON";
    std::size_t held = 0;
    // A missing "testGroups" or "tests" counts as an empty array and adds nothing.
    for (const auto& group : doc.value("testGroups", nlohmann::json::array()))
        held += group.value("tests", nlohmann::json::array()).size();
    const std::size_t declared = doc.value("numberOfTests", std::size_t(0));
    // A zero count is refused as well, so an empty file that declares 0 tests cannot pass.
    if (held != declared || held == 0)
        return "the test vectors declare " + std::to_string(declared) +
               " tests, their groups hold " + std::to_string(held);
    return std::string();
}

// Runs the 128-bit-key, 96-bit-IV, 128-bit-tag groups of the vector file in dir against the
// wrapper, once the file is known to be whole.
void runWycheproofAesGcm128(const std::filesystem::path& dir) {
    // The vectors are part of the tree: a checkout without them, or with a damaged copy, is
    // broken, not a reason to skip.
    const std::string fault = vectorFileFault(dir);
    // A fatal failure returns from this function before any vector is run.
    ASSERT_TRUE(fault.empty()) << fault;
    std::ifstream in(dir / kVectorFile);
    // The file was already parsed once in vectorFileFault, so this throwing parse is expected to
    // succeed.
    const nlohmann::json doc = nlohmann::json::parse(in);
    NS_CORE::testing::LogRecorder
        logs;  // failed finals are logged on WARN; keep them off the console
    // Both counts must be above zero at the end, which catches a filter that skipped every group.
    int valid = 0, invalid = 0;
    for (const auto& group : doc.at("testGroups")) {
        // The other groups use key, IV or tag sizes this AES-128 wrapper with a 12-byte GCM IV and
        // 16-byte tag cannot take.
        if (group.at("keySize") != 128 || group.at("ivSize") != 96 || group.at("tagSize") != 128)
            continue;
        for (const auto& t : group.at("tests")) {
            const std::string key = fromHex(t.at("key").get<std::string>());
            const std::string iv = fromHex(t.at("iv").get<std::string>());
            const std::string aad = fromHex(t.at("aad").get<std::string>());
            const std::string msg = fromHex(t.at("msg").get<std::string>());
            const std::string ct = fromHex(t.at("ct").get<std::string>());
            const std::string tag = fromHex(t.at("tag").get<std::string>());
            const std::string result = t.at("result");
            const int id = t.at("tcId");
            std::string plain;
            // A fresh wrapper for each vector, through the same helper the other tests use.
            const bool ok = gcmDecrypt(key, iv, tag, ct, plain, aad);
            // Results other than "valid" and "invalid" are counted in neither group and not
            // checked.
            if (result == "valid") {
                ++valid;
                EXPECT_TRUE(ok) << "tcId " << id;
                EXPECT_EQ(plain, msg) << "tcId " << id;
                // Encryption gives the same ciphertext and tag.
                AESWrapper enc(AESContext::GCM);
                ASSERT_TRUE(enc.init(AESWrapper::Encrypt, view(key), view(iv)));
                ASSERT_TRUE(enc.addAuthData(view(aad)));
                GUniqueBuf c, g;
                ASSERT_TRUE(enc.finishGCMEncrypt(c, g, msg.data(), msg.size()));
                EXPECT_EQ(str(c), ct) << "tcId " << id;
                EXPECT_EQ(str(g), tag) << "tcId " << id;
            } else if (result == "invalid") {
                ++invalid;
                EXPECT_FALSE(ok) << "tcId " << id;
                EXPECT_EQ(plain, "") << "tcId " << id;
            }
        }
    }
    EXPECT_GT(valid, 0);
    EXPECT_GT(invalid, 0);
}

// The vectors sit in a "wycheproof" folder below the test data folder.
std::filesystem::path vectorDir() {
    return std::filesystem::path(test::testDataDir()) / "wycheproof";
}

// Wycheproof AES-GCM vectors: 128-bit key, 96-bit IV, 128-bit tag.
TEST(AESWrapper, WycheproofAesGcm128) { runWycheproofAesGcm128(vectorDir()); }

// The folder of a damaged copy, for the vector run below (a fatal-failure check takes no
// local variables).
std::filesystem::path s_damaged_dir;

// Copies of the vector file that are not whole, written to a folder of their own with the
// digest beside them: each is refused with its reason, and the vector test fails on the copy
// cut down to one valid and one invalid vector, which would pass every vector it holds.
TEST(AESWrapper, WycheproofVectorsThatAreNotWholeAreRefused) {
    bool found = false;
    const std::string whole = readFile(vectorDir() / kVectorFile, found);
    // The fault text, if any, says why the file was not found.
    ASSERT_TRUE(found) << vectorFileFault(vectorDir());
    const std::string digest = readFile(vectorDir() / kDigestFile, found);
    ASSERT_TRUE(found) << vectorFileFault(vectorDir());

    // One valid and one invalid vector of a group the test runs, the declared count kept or
    // made to match.
    auto cutDown = [&](bool recount) {
        // Each call reparses the whole file, so the two kinds of copy do not share edits.
        nlohmann::json doc = nlohmann::json::parse(whole);
        nlohmann::json kept;
        // Keeps only the first group the vector run would accept, and drops every other group.
        for (auto& group : doc.at("testGroups")) {
            if (group.at("keySize") != 128 || group.at("ivSize") != 96 ||
                group.at("tagSize") != 128)
                continue;
            nlohmann::json tests = nlohmann::json::array();
            // The first valid test and then the first invalid one.
            for (const char* result : {"valid", "invalid"})
                for (const auto& t : group.at("tests"))
                    if (t.at("result") == result) {
                        tests.push_back(t);
                        break;
                    }
            group["tests"] = tests;
            kept = group;
            break;
        }
        doc["testGroups"] = nlohmann::json::array({kept});
        // Without the recount, the copy still declares the whole file's count.
        if (recount) doc["numberOfTests"] = 2;
        return doc.dump(2);
    };
    // The first digit of the first ciphertext, another digit.
    std::string flipped = whole;
    // The search string is seven characters long, so ct + 7 is the first digit of the ciphertext
    // value.
    const std::size_t ct = flipped.find("\"ct\": \"");
    ASSERT_NE(ct, std::string::npos);
    char& digit = flipped[ct + 7];
    ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(digit)));
    // The replacement always differs from the original: '0' becomes '1' and any other digit
    // becomes '0'.
    digit = digit == '0' ? '1' : '0';

    // mkdtemp replaces the X characters in place, so the array holds the created folder's name
    // afterwards.
    char folder[] = "/tmp/wycheproof_copy_XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::filesystem::path dir(folder);
    struct Row {
        const char* what;
        std::string vectors;
        std::string digest;  // empty: none beside it
        const char* fault;   // a part of the reason; nullptr: the copy is whole
    };
    const char* const mismatch = "does not match its SHA-256 digest";
    // Parsed once and used twice, with the original digest and with a digest made for it.
    const std::string cut = cutDown(false);
    // Every damaged copy with the original digest fails the digest check first; only the last row
    // gets past it and is caught by the count check, 316 declared against 2 held.
    const Row rows[] = {
        {"the whole file", whole, digest, nullptr},
        {"cut down to one valid and one invalid vector", cut, digest, mismatch},
        {"cut down, its declared count made to match", cutDown(true), digest, mismatch},
        {"truncated to its first half", whole.substr(0, whole.size() / 2), digest, mismatch},
        {"truncated by its last byte", whole.substr(0, whole.size() - 1), digest, mismatch},
        {"one digit of a ciphertext changed", flipped, digest, mismatch},
        {"without its digest", whole, "", "no digest of the test vectors"},
        {"cut down, with a digest made for the cut copy", cut,
         sha256Hex(cut) + "  " + kVectorFile + "\n",
         "the test vectors declare 316 tests, their groups hold 2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::ofstream(dir / kVectorFile, std::ios::binary | std::ios::trunc) << row.vectors;
        // Removed every row so that an empty digest really means no digest file.
        std::filesystem::remove(dir / kDigestFile);
        if (!row.digest.empty()) std::ofstream(dir / kDigestFile, std::ios::binary) << row.digest;
        // Runs the same check the vector test runs, on the copy in the temporary folder.
        const std::string fault = vectorFileFault(dir);
        if (row.fault == nullptr)
            EXPECT_EQ(fault, "");
        else
            EXPECT_THAT(fault, ::testing::HasSubstr(row.fault));
    }

    // The vector test itself, on the copy cut down to vectors that all pass.
    std::ofstream(dir / kVectorFile, std::ios::binary | std::ios::trunc) << cutDown(true);
    // The original digest beside a copy whose own count matches: only the digest can refuse it.
    std::ofstream(dir / kDigestFile, std::ios::binary | std::ios::trunc) << digest;
    s_damaged_dir = dir;
    // The copy holds only vectors that pass, so the expected fatal failure shows that the digest
    // check is what stops the run.
    EXPECT_FATAL_FAILURE(runWycheproofAesGcm128(s_damaged_dir), "does not match its SHA-256");
    // Removes the temporary folder with both files in it.
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace NS_CRYPT
