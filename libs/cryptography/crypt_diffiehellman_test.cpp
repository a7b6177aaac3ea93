#include "crypt_diffiehellman.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <functional>
#include <string>
#include <vector>

#include "core_assert.h"
#include "core_sitelimit.h"
#include "core_testlog.h"
#include "crypt_evppeer_testsupport.h"
#include "crypt_testsupport.h"

namespace NS_CRYPT {
namespace {

// RFC 5114 section 2.3: 2048-bit MODP group with 256-bit prime-order subgroup.
constexpr const char* kRfc5114P =
    "87A8E61DB4B6663CFFBBD19C651959998CEEF608660DD0F25D2CEED4435E3B00E00DF8F1D61957D4FAF7DF4561B2AA"
    "30"
    "16C3D91134096FAA3BF4296D830E9A7C209E0C6497517ABD5A8A9D306BCF67ED91F9E6725B4758C022E0B1EF4275BF"
    "7B"
    "6C5BFC11D45F9088B941F54EB1E59BB8BC39A0BF12307F5C4FDB70C581B23F76B63ACAE1CAA6B7902D52526735488A"
    "0E"
    "F13C6D9A51BFA4AB3AD8347796524D8EF6A167B5A41825D967E144E5140564251CCACB83E6B486F6B3CA3F79715060"
    "26"
    "C0B857F689962856DED4010ABD0BE621C3A3960A54E710C375F26375D7014103A4B54330C198AF126116D2276E1171"
    "5F"
    "693877FAD7EF09CADB094AE91E1A1597";
constexpr const char* kRfc5114G =
    "3FB32C9B73134D0B2E77506660EDBD484CA7B18F21EF205407F4793A1A0BA12510DBC15077BE463FFF4FED4AAC0BB5"
    "55"
    "BE3A6C1B0C6B47B1BC3773BF7E8C6F62901228F8C28CBB18A55AE31341000A650196F931C77A57F2DDF463E5E9EC14"
    "4B"
    "777DE62AAAB8A8628AC376D282D6ED3864E67982428EBC831D14348F6F2F9193B5045AF2767164E1DFC967C1FB3F2E"
    "55"
    "A4BD1BFFE83B9C80D052B985D182EA0ADB2A3B7313D3FE14C8484B1E052588B9B7D2BBD2DF016199ECD06E1557CD09"
    "15"
    "B3353BBB64E0EC377FD028370DF92B52C7891428CDC67EB6184B523D1DB246C32F63078490F00EF8D647D148D47954"
    "51"
    "5E2327CFEF98C582664B4C0F6CC41659";

std::string str(const GUniqueBuf& b) {
    return std::string(b.chars(), static_cast<std::size_t>(b.size()));
}

std::string bnParamHex(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return std::string();
    char* hex = BN_bn2hex(bn);
    std::string out(hex);
    OPENSSL_free(hex);
    BN_free(bn);
    return out;
}

// The shared value left-padded to the size of p, straight from OpenSSL, for comparison.
std::string paddedSecret(const EvpPkey& own, const EvpPkey& peer) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr);
    std::string out(256, '\0');
    std::size_t length = out.size();
    const bool ok =
        EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_dh_pad(ctx, 1) == 1 &&
        EVP_PKEY_derive_set_peer(ctx, peer.get()) == 1 &&
        EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &length) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return std::string();
    out.resize(length);
    return out;
}

class DiffieHellmanTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_params = new EvpPkey(DiffieHellman::params()); }
    static void TearDownTestSuite() {
        delete s_params;
        s_params = nullptr;
    }
    static EvpPkey* s_params;
};
EvpPkey* DiffieHellmanTest::s_params = nullptr;

TEST_F(DiffieHellmanTest, ParamsAreTheRfc5114Group) {
    ASSERT_FALSE(s_params->empty());
    EXPECT_EQ(DiffieHellman::groupPem().size(), 768u);
    EXPECT_EQ(bnParamHex(s_params->get(), OSSL_PKEY_PARAM_FFC_P), kRfc5114P);
    EXPECT_EQ(bnParamHex(s_params->get(), OSSL_PKEY_PARAM_FFC_G), kRfc5114G);
    // The order of the subgroup, which the text does not carry: OpenSSL knows the group by its
    // numbers, and the test of a peer's value relies on it.
    const test::Pkey named = test::evpDhKey("dh_2048_256");
    EXPECT_EQ(bnParamHex(s_params->get(), OSSL_PKEY_PARAM_FFC_Q),
              bnParamHex(named.get(), OSSL_PKEY_PARAM_FFC_Q));
    EXPECT_EQ(bnParamHex(s_params->get(), OSSL_PKEY_PARAM_FFC_Q).size(), 64u);
    EXPECT_EQ(EVP_PKEY_get_bits(s_params->get()), 2048);
}

// The group read once per process is the same group, and each key made from it is a new one.
TEST_F(DiffieHellmanTest, SharedParamsAreTheGroupAndEveryKeyIsFresh) {
    const EvpPkey& shared = DiffieHellman::sharedParams();
    ASSERT_FALSE(shared.empty());
    EXPECT_EQ(&DiffieHellman::sharedParams(), &shared);
    EXPECT_TRUE(DiffieHellman::sameGroup(shared, *s_params));
    EvpPkey a = DiffieHellman::generateKey(shared);
    EvpPkey b = DiffieHellman::generateKey(shared);
    const EvpPkey fromFresh = DiffieHellman::generateKey(*s_params);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    const std::string textA = str(a.toPem());
    EXPECT_NE(textA, str(b.toPem()));
    GUniqueBuf ab, ba;
    ASSERT_TRUE(DiffieHellman::makeSecret(ab, a, fromFresh));
    ASSERT_TRUE(DiffieHellman::makeSecret(ba, fromFresh, a));
    EXPECT_EQ(str(ab), str(ba));
}

TEST_F(DiffieHellmanTest, BothSidesDeriveTheSameSecretAlsoThroughPem) {
    EvpPkey a = DiffieHellman::generateKey(*s_params);
    EvpPkey b = DiffieHellman::generateKey(*s_params);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());

    GUniqueBuf ab, ba;
    ASSERT_TRUE(DiffieHellman::makeSecret(ab, a, b));
    ASSERT_TRUE(DiffieHellman::makeSecret(ba, b, a));
    EXPECT_EQ(str(ab), str(ba));
    EXPECT_GE(ab.size(), 200);

    // Public keys travel as "PUBLIC KEY" text; the key read back derives the same secret.
    GUniqueBuf pem = b.toPem();
    const std::string text = str(pem);
    EXPECT_EQ(text.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u) << text;
    EvpPkey peer;
    ASSERT_TRUE(peer.fromPem(pem.data(), static_cast<std::size_t>(pem.size())));
    GUniqueBuf viaPem;
    ASSERT_TRUE(DiffieHellman::makeSecret(viaPem, a, peer));
    EXPECT_EQ(str(viaPem), str(ab));

    // A third key gives another secret.
    EvpPkey c = DiffieHellman::generateKey(*s_params);
    GUniqueBuf ac;
    ASSERT_TRUE(DiffieHellman::makeSecret(ac, a, c));
    EXPECT_NE(str(ac), str(ab));
}

TEST_F(DiffieHellmanTest, LeadingZeroBytesAreStripped) {
    // About one pair in 256 has a shared value whose top byte is zero.
    for (int attempt = 0; attempt < 20000; ++attempt) {
        EvpPkey a = DiffieHellman::generateKey(*s_params);
        EvpPkey b = DiffieHellman::generateKey(*s_params);
        GUniqueBuf ab;
        ASSERT_TRUE(DiffieHellman::makeSecret(ab, a, b));
        if (ab.size() == 256) continue;
        const std::string padded = paddedSecret(a, b);
        ASSERT_EQ(padded.size(), 256u);
        const std::size_t zeros = padded.find_first_not_of('\0');
        EXPECT_GE(zeros, 1u);
        EXPECT_EQ(str(ab), padded.substr(zeros));
        GUniqueBuf ba;
        ASSERT_TRUE(DiffieHellman::makeSecret(ba, b, a));
        EXPECT_EQ(str(ba), str(ab));
        return;
    }
    FAIL() << "no short secret in 20000 agreements";
}

// A key of a named group, generated by OpenSSL.
EvpPkey namedGroupKey(const char* group) {
    EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* raw = nullptr;
    const bool ok = EVP_PKEY_keygen_init(gen) == 1 && EVP_PKEY_CTX_set_params(gen, params) == 1 &&
                    EVP_PKEY_keygen(gen, &raw) == 1;
    EVP_PKEY_CTX_free(gen);
    EXPECT_TRUE(ok) << group;
    return EvpPkey(raw);
}

// A DH public key with the group's p, another generator and a public value below p.
EvpPkey otherGeneratorKey(const EvpPkey& params) {
    BIGNUM* p = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(params.get(), OSSL_PKEY_PARAM_FFC_P, &p), 1);
    BIGNUM* g = BN_new();
    BN_set_word(g, 2);
    BIGNUM* pub = BN_new();
    BN_rshift1(pub, p);
    test::Pkey key = test::publicKeyFromNumbers(
        "DH",
        {{OSSL_PKEY_PARAM_FFC_P, p}, {OSSL_PKEY_PARAM_FFC_G, g}, {OSSL_PKEY_PARAM_PUB_KEY, pub}});
    BN_free(p);
    BN_free(g);
    BN_free(pub);
    return EvpPkey(key.release());
}

EvpPkey rsaKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* raw = nullptr;
    EXPECT_TRUE(EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024) > 0 &&
                EVP_PKEY_keygen(ctx, &raw) == 1);
    EVP_PKEY_CTX_free(ctx);
    return EvpPkey(raw);
}

// A peer key that brings its own group is refused before any arithmetic: no derivation is
// tried (so no failure from inside it is reported), only the refusal is logged.
TEST_F(DiffieHellmanTest, PeerKeyOfAnotherGroupIsRefusedBeforeAnyArithmetic) {
    struct Case {
        const char* what;
        EvpPkey key;
    };
    Case cases[] = {
        {"another 2048-bit group", namedGroupKey("ffdhe2048")},
        {"a 8192-bit group", namedGroupKey("ffdhe8192")},
        {"the group's p with another generator", otherGeneratorKey(*s_params)},
        {"no Diffie-Hellman key", rsaKey()},
    };
    EvpPkey own = DiffieHellman::generateKey(*s_params);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.key.empty());
        // Travels as text like any peer key.
        GUniqueBuf pem = c.key.toPem();
        EvpPkey peer;
        ASSERT_TRUE(peer.fromPem(pem.data(), static_cast<std::size_t>(pem.size())));

        NS_CORE::AssertCapture checks;
        NS_CORE::testing::LogRecorder logs;
        EXPECT_FALSE(DiffieHellman::sameGroup(own, peer));
        GUniqueBuf secret(std::string("stale").data(), 5);
        EXPECT_FALSE(DiffieHellman::makeSecret(secret, own, peer));
        EXPECT_TRUE(secret.empty());
        EXPECT_EQ(checks.count(), 0u);
        EXPECT_EQ(logs.texts(NS_CORE::LOG_WARN),
                  std::vector<std::string>{
                      "CRYPT::DiffieHellman::makeSecret - peer key not in the group"});
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
    EvpPkey same = DiffieHellman::generateKey(*s_params);
    EXPECT_TRUE(DiffieHellman::sameGroup(own, same));
}

// A public value that is no key of the group, out of range (0, 1, p - 1, p and beyond) or outside
// the subgroup of order q (2, small orders, g times one of them), gives no secret: the peer chose
// it, so it is refused with a limited line and no report, as OpenSSL's own check of the key
// refuses it. A good one in the same form gives the secret that the other end finds too.
TEST_F(DiffieHellmanTest, PeerPublicValuesOutsideTheGroupAreRefused) {
    BIGNUM* g = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(s_params->get(), OSSL_PKEY_PARAM_FFC_G, &g), 1);
    EvpPkey own = DiffieHellman::generateKey(*s_params);
    const auto readBack = [](const BIGNUM* y) {
        GUniqueBuf pem = EvpPkey(test::dhKeyWithValue(y).release()).toPem();
        EvpPkey peer;
        EXPECT_TRUE(peer.fromPem(pem.data(), static_cast<std::size_t>(pem.size())));
        return peer;
    };
    const auto opensslAccepts = [](const EvpPkey& key) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
        const bool ok = EVP_PKEY_public_check(ctx) == 1;
        EVP_PKEY_CTX_free(ctx);
        ERR_clear_error();
        return ok;
    };
    for (const test::ForeignDhValue& v : test::foreignDhValues()) {
        SCOPED_TRACE(v.what);
        EvpPkey peer = readBack(v.value.get());
        ASSERT_FALSE(peer.empty());
        EXPECT_TRUE(DiffieHellman::sameGroup(own, peer));
        EXPECT_FALSE(opensslAccepts(peer));
        NS_CORE::RateLimitedLine::resetAll();  // each row's lines counted
        NS_CORE::AssertCapture checks;
        NS_CORE::testing::LogRecorder logs;
        GUniqueBuf secret(std::string("stale").data(), 5);
        EXPECT_FALSE(DiffieHellman::makeSecret(secret, own, peer));
        EXPECT_TRUE(secret.empty());
        EXPECT_EQ(checks.count(), 0u);
        EXPECT_EQ(logs.count(NS_CORE::LOG_WARN,
                             "CRYPT::DiffieHellman::makeSecret - failed deriving from peer"),
                  1);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
    // g itself is a key (of the private value 1): both ends find the same secret.
    EvpPkey peer = readBack(g);
    ASSERT_FALSE(peer.empty());
    EXPECT_TRUE(opensslAccepts(peer));
    GUniqueBuf secret;
    EXPECT_TRUE(DiffieHellman::makeSecret(secret, own, peer));
    GUniqueBuf ownText = own.toPem();
    EvpPkey ownAgain;
    ASSERT_TRUE(ownAgain.fromPem(ownText.data(), static_cast<std::size_t>(ownText.size())));
    EXPECT_EQ(EVP_PKEY_get_bn_param(ownAgain.get(), OSSL_PKEY_PARAM_PUB_KEY, &g), 1);
    // The secret of g with own private x is g^x: own public value.
    std::vector<unsigned char> publicValue(static_cast<std::size_t>(BN_num_bytes(g)));
    ASSERT_GT(BN_bn2bin(g, publicValue.data()), 0);
    EXPECT_EQ(std::string(secret.chars(), static_cast<std::size_t>(secret.size())),
              std::string(reinterpret_cast<const char*>(publicValue.data()), publicValue.size()));
    BN_free(g);
}

TEST_F(DiffieHellmanTest, EmptyKeysAndTextsAreRefused) {
    NS_CORE::AssertCapture checks;
    EvpPkey own = DiffieHellman::generateKey(*s_params);
    GUniqueBuf secret(std::string("stale").data(), 5);
    EXPECT_FALSE(DiffieHellman::makeSecret(secret, own, EvpPkey()));
    EXPECT_TRUE(secret.empty());
    EXPECT_TRUE(DiffieHellman::generateKey(EvpPkey()).empty());
    EXPECT_TRUE(EvpPkey().toPem().empty());
    EvpPkey key;
    EXPECT_FALSE(key.fromPem("", 0));
    const std::string junk = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
    EXPECT_FALSE(key.fromPem(junk.data(), junk.size()));
    EXPECT_TRUE(key.empty());
    EXPECT_EQ(checks.count(), 4u);
}

TEST(RandomBytes, LengthsAndFreshness) {
    GUniqueBuf a = randomBytes(12);
    GUniqueBuf b = randomBytes(12);
    EXPECT_EQ(a.size(), 12);
    EXPECT_NE(str(a), str(b));
    NS_CORE::AssertCapture checks;
    EXPECT_TRUE(randomBytes(0).empty());
    EXPECT_EQ(checks.count(), 1u);
}

}  // namespace
}  // namespace NS_CRYPT
