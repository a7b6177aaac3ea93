#include "crypt_rsawrapper.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "core_assert.h"
#include "core_sitelimit.h"
#include "core_testlog.h"
#include "crypt_bio.h"
#include "crypt_testsupport.h"

namespace NS_CRYPT {
namespace {

using test::fromHex;
using test::toHex;

std::string str(const GUniqueBuf& b) {
    return std::string(b.chars(), static_cast<std::size_t>(b.size()));
}
GConstBuf cbuf(const std::string& s) {
    return GConstBuf(s.data(), static_cast<std::int32_t>(s.size()));
}
GBufView view(const std::string& s) {
    return GBufView(s.data(), static_cast<std::int32_t>(s.size()));
}

const std::string kData = "abc";
const std::string kDataMd5 = fromHex("900150983cd24fb0d6963f7d28e17f72");  // RFC 1321

// The fingerprint the peer computes: MD5 over the Base64-decoded body of a well-formed text.
std::string bodyFingerprint(const std::string& pem) {
    std::string b64;
    std::size_t start = pem.find('\n') + 1;
    std::size_t end = pem.find("-----END");
    for (std::size_t i = start; i < end; ++i)
        if (pem[i] != '\n' && pem[i] != '\r') b64.push_back(pem[i]);
    std::string der(b64.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()),
                            static_cast<int>(b64.size()));
    if (n < 0) return std::string();
    n -= static_cast<int>(std::count(b64.end() - 2, b64.end(), '='));
    unsigned char md[16];
    unsigned int mdLen = 0;
    EVP_Digest(der.data(), static_cast<std::size_t>(n), md, &mdLen, EVP_md5(), nullptr);
    std::string out;
    for (unsigned i = 0; i < mdLen; ++i) out += (i ? ":" : "") + toHex(md + i, 1);
    return out;
}

// The public-key operation without unpadding: the whole encoded block.
std::string openRaw(const RSAWrapper& key, const std::string& signature) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey(), nullptr);
    std::string out(512, '\0');
    std::size_t length = out.size();
    const bool ok =
        EVP_PKEY_verify_recover_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) > 0 &&
        EVP_PKEY_verify_recover(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                                reinterpret_cast<const unsigned char*>(signature.data()),
                                signature.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return std::string();
    out.resize(length);
    return out;
}

// A standard OpenSSL PKCS #1 v1.5 signature with a real digest algorithm.
std::string standardSignature(const RSAWrapper& key, const EVP_MD* md, const std::string& data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(512, '\0');
    std::size_t length = sig.size();
    const bool ok =
        EVP_DigestSignInit(ctx, nullptr, md, nullptr, key.pkey()) == 1 &&
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &length,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return std::string();
    sig.resize(length);
    return sig;
}

class RSAWrapperTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_key = new RSAWrapper();
        s_other = new RSAWrapper();
        ASSERT_TRUE(s_key->generateKeys(2048));
        ASSERT_TRUE(s_other->generateKeys(1024));
    }
    static void TearDownTestSuite() {
        delete s_key;
        delete s_other;
    }
    static RSAWrapper* s_key;    // 2048 bits, the size the program uses
    static RSAWrapper* s_other;  // a second, unrelated key
};
RSAWrapper* RSAWrapperTest::s_key = nullptr;
RSAWrapper* RSAWrapperTest::s_other = nullptr;

TEST_F(RSAWrapperTest, GeneratedKeyHasExponent65537AndSignsWithModulusLength) {
    EXPECT_TRUE(s_key->hasPrivate());
    EXPECT_EQ(s_key->bits(), 2048);
    for (const RSAWrapper* key : {s_key, s_other}) {
        BIGNUM* e = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(key->pkey(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
        EXPECT_TRUE(BN_is_word(e, 65537));
        BN_free(e);
    }
    EXPECT_EQ(s_key->sign(kData.data(), kData.size()).size(), 256);
    EXPECT_EQ(s_other->sign(kData.data(), kData.size()).size(), 128);
}

TEST_F(RSAWrapperTest, SignatureOpensToTheSha1NamedBlockCarryingMd5) {
    GUniqueBuf sig = s_key->sign(kData.data(), kData.size());
    const std::string block = openRaw(*s_key, str(sig));
    ASSERT_EQ(block.size(), 256u);
    // 00 01 FF..FF 00, then exactly the 31-byte block.
    const std::size_t padEnd = 256 - 31 - 1;
    EXPECT_EQ(block.substr(0, 2), fromHex("0001"));
    EXPECT_EQ(block.substr(2, padEnd - 2), std::string(padEnd - 2, '\xff'));
    EXPECT_EQ(block[padEnd], '\0');
    EXPECT_EQ(toHex(block.data() + padEnd + 1, 31),
              "301d300906052b0e03021a05000410" + toHex(kDataMd5.data(), 16));
    EXPECT_EQ(RSAWrapper::digestInfoBlock(view(kDataMd5)), block.substr(padEnd + 1));
    EXPECT_TRUE(s_key->verify(kData.data(), kData.size(), sig.data(),
                              static_cast<std::size_t>(sig.size())));
    EXPECT_TRUE(s_key->rawVerify(view(kDataMd5), sig.data(), static_cast<std::size_t>(sig.size())));
}

TEST_F(RSAWrapperTest, VerifyRefusesEverythingButThatBlock) {
    GUniqueBuf good = s_key->sign(kData.data(), kData.size());
    std::string tampered = str(good);
    tampered[100] ^= 0x01;
    struct Case {
        const char* what;
        std::string signature;
        std::string data;
    } cases[] = {
        {"SHA-1 DigestInfo with a 20-byte SHA-1 digest",
         standardSignature(*s_key, EVP_sha1(), kData), kData},
        {"DigestInfo naming MD5", standardSignature(*s_key, EVP_md5(), kData), kData},
        {"other data", str(good), "abd"},
        {"changed signature byte", tampered, kData},
        {"other key's signature", str(s_other->sign(kData.data(), kData.size())), kData},
        {"truncated signature", str(good).substr(0, 255), kData},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.signature.empty()) << c.what;
        EXPECT_FALSE(
            s_key->verify(c.data.data(), c.data.size(), c.signature.data(), c.signature.size()))
            << c.what;
    }
    // The first case really is a well-formed signature: it opens to a 35-byte SHA-1 DigestInfo.
    EXPECT_EQ(openRaw(*s_key, cases[0].signature).substr(256 - 35, 15),
              fromHex("3021300906052b0e03021a05000414"));
}

TEST_F(RSAWrapperTest, SignAndVerifyRefuseMisuse) {
    NS_CORE::AssertCapture checks;
    RSAWrapper publicOnly;
    ASSERT_TRUE(publicOnly.loadPublicKey(GConstBuf(s_key->publicKeyPem())));
    EXPECT_TRUE(publicOnly.sign(kData.data(), kData.size()).empty());
    EXPECT_TRUE(s_key->sign(kData.data(), 0).empty());
    EXPECT_TRUE(
        s_key->rawSign(view(std::string(20, 'd'))).empty());  // only a 16-byte MD5 fits the block
    EXPECT_FALSE(RSAWrapper().verify(kData.data(), kData.size(), "x", 1));
    EXPECT_EQ(checks.count(), 4u);
    // A public key verifies what the private key signed.
    GUniqueBuf sig = s_key->sign(kData.data(), kData.size());
    EXPECT_TRUE(publicOnly.verify(kData.data(), kData.size(), sig.data(),
                                  static_cast<std::size_t>(sig.size())));
}

TEST_F(RSAWrapperTest, PublicKeyPemRoundTrip) {
    const std::string pem = str(s_key->publicKeyPem());
    EXPECT_EQ(pem.rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u) << pem;
    RSAWrapper loaded;
    ASSERT_TRUE(loaded.loadPublicKey(cbuf(pem)));
    EXPECT_FALSE(loaded.hasPrivate());
    EXPECT_EQ(loaded.bits(), 2048);
    EXPECT_EQ(str(loaded.publicKeyPem()), pem);
    EXPECT_EQ(loaded.fingerprint(), s_key->fingerprint());

    // The lower-level forms over a caller's memory BIO.
    Bio out;
    ASSERT_TRUE(out.openWrite());
    ASSERT_TRUE(s_key->writePublicKey(out));
    Bio in;
    ASSERT_TRUE(in.openRead(out.contents()));
    RSAWrapper viaBio;
    ASSERT_TRUE(viaBio.loadPublicKey(in));
    EXPECT_EQ(viaBio.fingerprint(), s_key->fingerprint());
}

TEST_F(RSAWrapperTest, LoadRefusesOtherTextsAndAKeyAlreadyHeld) {
    EVP_PKEY* key = s_key->pkey();
    Bio spki;
    ASSERT_TRUE(spki.openWrite());
    ASSERT_EQ(PEM_write_bio_PUBKEY(spki.bio(), key), 1);
    const std::string pem = str(s_key->publicKeyPem());
    std::string truncated = pem;
    truncated.erase(40, 20);
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"SubjectPublicKeyInfo label", str(spki.contents())},
        {"damaged body", truncated},
        {"no armour", "MIIBCAKCAQEA\n"},
        {"private key text", str(s_other->privateKeyPem("pw"))},
    };
    for (const Case& c : cases) {
        NS_CORE::testing::LogRecorder logs;
        RSAWrapper w;
        EXPECT_FALSE(w.loadPublicKey(cbuf(c.text))) << c.what;
        EXPECT_TRUE(w.empty()) << c.what;
        EXPECT_EQ(logs.count(NS_CORE::LOG_WARN, "CRYPT::RSAWrapper::loadPublicKey - "), 1)
            << c.what;
        std::string fp = "old";
        EXPECT_FALSE(RSAWrapper::publicKeyFingerprint(view(c.text), fp)) << c.what;
        EXPECT_EQ(fp, "");
    }

    NS_CORE::AssertCapture checks;
    RSAWrapper holder;
    ASSERT_TRUE(holder.loadPublicKey(cbuf(pem)));
    EXPECT_FALSE(holder.loadPublicKey(GConstBuf(s_other->publicKeyPem())));
    EXPECT_FALSE(holder.loadPrivateKey(GConstBuf(s_other->privateKeyPem("pw")), "pw"));
    EXPECT_EQ(holder.fingerprint(), s_key->fingerprint());
    EXPECT_EQ(checks.count(), 2u);
    EXPECT_FALSE(RSAWrapper().loadPublicKey(GConstBuf()));  // the BIO's report and the loader's
    EXPECT_EQ(checks.count(), 4u);
}

// The fingerprint of a key text is the peer's to cause at will: each way it fails writes its
// "Log at" line through its own site's limit, a burst and no more however often it comes.
TEST_F(RSAWrapperTest, AFingerprintThatFailsAgainAndAgainWritesABurstPerSite) {
    NS_CORE::RateLimitedLine::resetAll();
    NS_CORE::testing::LogRecorder logs;
    std::string fp;
    for (int i = 0; i < 40; ++i) {
        EXPECT_FALSE(RSAWrapper::publicKeyFingerprint(view(""), fp));
        EXPECT_FALSE(RSAWrapper::publicKeyFingerprint(view("MIIBCAKCAQEA\n"), fp));
    }
    const std::vector<std::string> lines = logs.texts(NS_CORE::LOG_WARN);
    ASSERT_EQ(lines.size(), 2u * NS_CORE::RateLimitedLine::kBurst);
    for (const std::string& line : lines)
        EXPECT_TRUE(line.rfind("Log at crypt_rsawrapper:", 0) == 0) << line;
    // Two sites: the empty text's and the unreadable text's, each its own line.
    EXPECT_NE(lines.front(), lines.back());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), lines.front()),
              NS_CORE::RateLimitedLine::kBurst);
}

TEST_F(RSAWrapperTest, PrivateKeyPemIsTraditionalTripleDesAndRoundTrips) {
    const std::string pem = str(s_key->privateKeyPem("s3cret"));
    EXPECT_EQ(
        pem.rfind(
            "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: DES-EDE3-CBC,", 0),
        0u)
        << pem.substr(0, 120);
    RSAWrapper loaded;
    ASSERT_TRUE(loaded.loadPrivateKey(cbuf(pem), "s3cret"));
    EXPECT_TRUE(loaded.hasPrivate());
    EXPECT_EQ(loaded.fingerprint(), s_key->fingerprint());
    GUniqueBuf sig = loaded.sign(kData.data(), kData.size());
    EXPECT_TRUE(s_key->verify(kData.data(), kData.size(), sig.data(),
                              static_cast<std::size_t>(sig.size())));

    for (const std::string& wrong : {std::string("s3creT"), std::string()}) {
        NS_CORE::testing::LogRecorder logs;
        RSAWrapper w;
        EXPECT_FALSE(w.loadPrivateKey(cbuf(pem), wrong)) << wrong;
        EXPECT_TRUE(w.empty());
        EXPECT_EQ(logs.count(NS_CORE::LOG_WARN, "CRYPT::RSAWrapper::loadPrivateKey - "), 1)
            << wrong;
    }
}

TEST_F(RSAWrapperTest, PrivateKeyNeverLeavesWithoutAPassPhraseOrPrivatePart) {
    NS_CORE::AssertCapture checks;
    EXPECT_TRUE(s_key->privateKeyPem("").empty());
    RSAWrapper publicOnly;
    ASSERT_TRUE(publicOnly.loadPublicKey(GConstBuf(s_key->publicKeyPem())));
    EXPECT_TRUE(publicOnly.privateKeyPem("pw").empty());
    EXPECT_TRUE(RSAWrapper().publicKeyPem().empty());
    EXPECT_EQ(checks.count(), 3u);
}

TEST_F(RSAWrapperTest, FingerprintFormAndAgreementWithThePeersDefinition) {
    const std::string fp = s_key->fingerprint();
    ASSERT_EQ(fp.size(), 47u);
    for (std::size_t i = 0; i < fp.size(); ++i) {
        if (i % 3 == 2)
            EXPECT_EQ(fp[i], ':') << i;
        else
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(fp[i])) &&
                        !std::isupper(static_cast<unsigned char>(fp[i])))
                << i;
    }
    const std::string pem = str(s_key->publicKeyPem());
    EXPECT_EQ(fp, bodyFingerprint(pem));
    std::string fromText;
    ASSERT_TRUE(RSAWrapper::publicKeyFingerprint(view(pem), fromText));
    EXPECT_EQ(fromText, fp);

    std::string crlf;
    for (char ch : pem) {
        if (ch == '\n') crlf += '\r';
        crlf += ch;
    }
    std::string fromCrlf;
    ASSERT_TRUE(RSAWrapper::publicKeyFingerprint(view(crlf), fromCrlf));
    EXPECT_EQ(fromCrlf, fp);
    EXPECT_NE(s_other->fingerprint(), fp);

    NS_CORE::AssertCapture checks;
    EXPECT_EQ(RSAWrapper().fingerprint(), "");
    EXPECT_EQ(checks.count(), 1u);
}

// A text whose Base64 characters, collected line by line, spell one key while the PEM reader
// loads another: the fingerprint must follow the key that is loaded.
TEST_F(RSAWrapperTest, CraftedTextIsFingerprintedByTheKeyItLoads) {
    const std::string trusted = str(s_key->publicKeyPem());
    const std::string attacker = str(s_other->publicKeyPem());
    const std::size_t bodyStart = attacker.find('\n') + 1;
    const std::size_t bodyEnd = attacker.find("-----END");
    std::string crafted = attacker.substr(0, bodyStart);
    for (std::size_t i = bodyStart; i < bodyEnd;) {
        const std::size_t eol = attacker.find('\n', i);
        crafted +=
            " " + attacker.substr(i, eol - i + 1);  // a leading blank hides the line from the walk
        i = eol + 1;
    }
    crafted += attacker.substr(bodyEnd);
    crafted +=
        trusted.substr(trusted.find('\n') + 1, trusted.find("-----END") - trusted.find('\n') - 1);

    // A walk over the characters (drop every line holding a non-Base64 byte) sees the trusted key.
    std::string walked;
    for (std::size_t i = 0; i < crafted.size();) {
        const std::size_t eol = crafted.find('\n', i);
        const std::string line = crafted.substr(i, eol - i);
        if (line.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
            std::string::npos)
            walked += line + "\n";
        i = eol + 1;
    }
    ASSERT_EQ(bodyFingerprint("-\n" + walked + "-----END"), s_key->fingerprint());

    RSAWrapper loaded;
    ASSERT_TRUE(loaded.loadPublicKey(cbuf(crafted)));
    EXPECT_EQ(loaded.fingerprint(), s_other->fingerprint());
    std::string fp;
    ASSERT_TRUE(RSAWrapper::publicKeyFingerprint(view(crafted), fp));
    EXPECT_EQ(fp, s_other->fingerprint());
    EXPECT_NE(fp, s_key->fingerprint());
}

TEST_F(RSAWrapperTest, CloneIsAnIndependentCopy) {
    RSAWrapper source;
    ASSERT_TRUE(source.loadPrivateKey(GConstBuf(s_key->privateKeyPem("pw")), "pw"));
    RSAWrapper copy = source.clone();
    ASSERT_TRUE(copy.hasPrivate());
    GUniqueBuf byCopy = copy.sign(kData.data(), kData.size());
    GUniqueBuf bySource = source.sign(kData.data(), kData.size());
    source.reset();  // the copy owns its own key
    EXPECT_TRUE(s_key->verify(kData.data(), kData.size(), byCopy.data(),
                              static_cast<std::size_t>(byCopy.size())));
    EXPECT_TRUE(copy.verify(kData.data(), kData.size(), bySource.data(),
                            static_cast<std::size_t>(bySource.size())));

    RSAWrapper publicOnly;
    ASSERT_TRUE(publicOnly.loadPublicKey(GConstBuf(s_key->publicKeyPem())));
    RSAWrapper publicCopy = publicOnly.clone();
    EXPECT_FALSE(publicCopy.hasPrivate());
    EXPECT_EQ(publicCopy.fingerprint(), s_key->fingerprint());
    EXPECT_TRUE(RSAWrapper().clone().empty());
}

TEST_F(RSAWrapperTest, MoveAndSwap) {
    RSAWrapper a = s_key->clone();
    RSAWrapper b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_FALSE(a.hasPrivate());
    EXPECT_EQ(b.fingerprint(), s_key->fingerprint());
    RSAWrapper c = s_other->clone();
    b.swap(c);
    EXPECT_EQ(b.fingerprint(), s_other->fingerprint());
    EXPECT_EQ(c.fingerprint(), s_key->fingerprint());
    b = std::move(c);
    EXPECT_EQ(b.fingerprint(), s_key->fingerprint());
    EXPECT_TRUE(c.empty());
}

TEST_F(RSAWrapperTest, GenerateRefusesOtherSizesAndReplacesAHeldKey) {
    NS_CORE::AssertCapture checks;
    RSAWrapper w = s_other->clone();
    EXPECT_FALSE(w.generateKeys(1536));
    EXPECT_EQ(w.fingerprint(), s_other->fingerprint());  // untouched
    ASSERT_EQ(checks.count(), 1u);
    EXPECT_EQ(checks.reports()[0].message, "1536");
    ASSERT_TRUE(w.generateKeys(1024));
    EXPECT_EQ(checks.count(), 2u);  // the held key was reported, then replaced
    EXPECT_TRUE(w.hasPrivate());
    EXPECT_NE(w.fingerprint(), s_other->fingerprint());
}

// A share holds the same OpenSSL key (no copy of its numbers) and works on its own after the
// original is gone; a kept public key text travels with shares and clones and is the text the
// writer makes.
TEST_F(RSAWrapperTest, SharesHoldTheSameKeyAndTheKeptPublicText) {
    const std::string written = str(s_key->publicKeyPem());
    RSAWrapper original = s_key->clone();
    EXPECT_FALSE(original.hasCachedPublicKeyPem());
    ASSERT_TRUE(original.cachePublicKeyPem());
    EXPECT_TRUE(original.hasCachedPublicKeyPem());
    EXPECT_EQ(str(original.publicKeyPem()), written);

    RSAWrapper shared = original.share();
    EXPECT_EQ(shared.pkey(), original.pkey());
    EXPECT_TRUE(shared.hasPrivate());
    EXPECT_TRUE(shared.hasCachedPublicKeyPem());
    const RSAWrapper cloned = original.clone();
    EXPECT_NE(cloned.pkey(), original.pkey());
    EXPECT_TRUE(cloned.hasCachedPublicKeyPem());
    EXPECT_EQ(str(cloned.publicKeyPem()), written);

    original.reset();
    EXPECT_FALSE(original.hasCachedPublicKeyPem());
    const GUniqueBuf sig = shared.sign(kData.data(), kData.size());
    EXPECT_TRUE(s_key->verify(kData.data(), kData.size(), sig.data(),
                              static_cast<std::size_t>(sig.size())));
    EXPECT_EQ(str(shared.publicKeyPem()), written);

    // A new key in a wrapper never answers the text of the key it held before.
    NS_CORE::AssertCapture checks;
    ASSERT_TRUE(shared.generateKeys(1024));
    EXPECT_EQ(checks.count(), 1u);  // the key held was reported, then replaced
    EXPECT_FALSE(shared.hasCachedPublicKeyPem());
    EXPECT_NE(str(shared.publicKeyPem()), written);
    EXPECT_TRUE(RSAWrapper().share().empty());
}

// Keys made elsewhere keep working whatever their public exponent: their private text loads
// and signs, their public text loads and verifies.
TEST(RSAWrapperExponents, KeysOfAnyExponentLoadSignAndVerify) {
    for (unsigned long exponent : {3ul, 17ul, 65537ul}) {
        SCOPED_TRACE(exponent);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        BIGNUM* e = BN_new();
        EVP_PKEY* made = nullptr;
        ASSERT_TRUE(
            ctx != nullptr && e != nullptr && BN_set_word(e, exponent) == 1 &&
            EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024) > 0 &&
            EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) > 0 && EVP_PKEY_keygen(ctx, &made) == 1);
        BN_free(e);
        EVP_PKEY_CTX_free(ctx);
        BIO* bio = BIO_new(BIO_s_mem());
        static const char kPass[] = "pass";
        ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(
                      bio, made, EVP_des_ede3_cbc(), reinterpret_cast<const unsigned char*>(kPass),
                      4, nullptr, nullptr),
                  1);
        EVP_PKEY_free(made);
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        const std::string privatePem(data, static_cast<std::size_t>(n));
        BIO_free(bio);

        RSAWrapper signer;
        ASSERT_TRUE(signer.loadPrivateKey(cbuf(privatePem), kPass));
        RSAWrapper verifier;
        ASSERT_TRUE(verifier.loadPublicKey(GConstBuf(signer.publicKeyPem())));
        const GUniqueBuf sig = signer.sign(kData.data(), kData.size());
        ASSERT_EQ(sig.size(), 128);
        EXPECT_TRUE(verifier.verify(kData.data(), kData.size(), sig.data(),
                                    static_cast<std::size_t>(sig.size())));
        EXPECT_FALSE(verifier.verify("abd", 3, sig.data(), static_cast<std::size_t>(sig.size())));
    }
}

}  // namespace
}  // namespace NS_CRYPT
