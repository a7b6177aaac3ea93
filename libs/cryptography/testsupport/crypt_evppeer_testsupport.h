// Test support (header only): an independent peer of the cipher channel, written against
// OpenSSL EVP calls and the byte layouts alone, never against the channel's own classes, so
// that one misreading of the format cannot hide on both ends. Shared by the channel tests and
// the tests of the streams and connections built on the channel.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core_constbuf.h"
#include "core_uniquebuf.h"
#include "crypt_testsupport.h"

namespace NS_CRYPT::test {

// Cipher ids as they travel in the handshake.
inline constexpr int kPeerGcm128 = 1;
inline constexpr int kPeerRaw = 2;

// ---------------------------------------------------------------------------------------------
// Byte helpers

inline std::string str(const GUniqueBuf& b) {
    return std::string(b.chars(), static_cast<std::size_t>(b.size()));
}
inline GConstBuf buf(const std::string& s) {
    return GConstBuf(s.data(), static_cast<std::int32_t>(s.size()));
}
inline const unsigned char* u8(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

inline std::string le16(std::uint32_t v) {
    return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)};
}
inline std::string le32(std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}
inline std::uint32_t getLe(const std::string& s, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | static_cast<std::uint8_t>(s.at(at + static_cast<std::size_t>(i)));
    return v;
}

inline std::string patterned(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed) * 17) >> 1);
    return s;
}

inline std::string evpDigest(const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}
inline std::string sha512(const std::string& data) { return evpDigest(EVP_sha512(), data); }

// ---------------------------------------------------------------------------------------------
// An independent peer: the wire format written against OpenSSL EVP calls and byte layouts only.

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline std::string pemOf(const std::function<int(BIO*)>& write) {
    BIO* bio = BIO_new(BIO_s_mem());
    EXPECT_EQ(write(bio), 1);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

// A DH key pair in the group of RFC 5114 section 2.3, taken from OpenSSL's own table, reduced
// to the prime and generator that travel in the key text.
inline Pkey evpDhKey(const char* group = "dh_2048_256") {
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* params = nullptr;
    OSSL_PARAM named[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
        OSSL_PARAM_construct_end()};
    EXPECT_EQ(EVP_PKEY_paramgen_init(pctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_params(pctx, named), 1);
    EXPECT_EQ(EVP_PKEY_paramgen(pctx, &params), 1);
    EVP_PKEY_CTX_free(pctx);
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen_init(kctx), 1);
    EXPECT_EQ(EVP_PKEY_keygen(kctx, &key), 1);
    EVP_PKEY_CTX_free(kctx);
    EVP_PKEY_free(params);
    return Pkey(key);
}

// A public key of `algorithm` ("RSA", "DH") made from its numbers alone, named by their
// OSSL_PKEY_PARAM_* names, with no private part behind them: what a peer can send at no cost
// of its own.
inline Pkey publicKeyFromNumbers(
    const char* algorithm, std::initializer_list<std::pair<const char*, const BIGNUM*>> numbers) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    for (const auto& [name, value] : numbers)
        EXPECT_EQ(OSSL_PARAM_BLD_push_BN(bld, name, value), 1);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr);
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params), 1);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return Pkey(key);
}

inline std::string bnParam(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return "";
    std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
}

inline std::string dhPem(EVP_PKEY* key) {
    return pemOf([key](BIO* b) { return PEM_write_bio_PUBKEY(b, key); });
}

struct BignumFree {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
using Bignum = std::unique_ptr<BIGNUM, BignumFree>;

inline Bignum bnOf(EVP_PKEY* key, const char* name) {
    BIGNUM* n = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &n), 1) << name;
    return Bignum(n);
}

// A Diffie-Hellman public key of the group of RFC 5114 section 2.3 (its prime and generator, as
// they travel) whose public value is y, whatever y is.
inline Pkey dhKeyWithValue(const BIGNUM* y) {
    const Pkey group = evpDhKey();
    const Bignum p = bnOf(group.get(), OSSL_PKEY_PARAM_FFC_P);
    const Bignum g = bnOf(group.get(), OSSL_PKEY_PARAM_FFC_G);
    return publicKeyFromNumbers("DH", {{OSSL_PKEY_PARAM_FFC_P, p.get()},
                                       {OSSL_PKEY_PARAM_FFC_G, g.get()},
                                       {OSSL_PKEY_PARAM_PUB_KEY, y}});
}

// A public value of the group that is no key of it, and whether it lies in 1 < y < p - 1.
struct ForeignDhValue {
    std::string what;
    Bignum value;
    bool inRange;
};

// Public values a peer can send in the group's key text that are no key of the group: out of
// range (0, 1, p - 1, p, p + 1), or in range but outside the subgroup of order q, where p - 1's
// small factors besides q leave room (2; h^((p - 1) / k), of order k, for k = 7 and 13; and g
// times the value of order 7, which hides the small part behind a key of the group). Each
// small order is checked here against OpenSSL's own table of the group: k divides p - 1, the
// value is not 1 and its k-th power is (k being prime, its order is k), and no value in range
// has a q-th power of 1.
inline std::vector<ForeignDhValue> foreignDhValues() {
    const Pkey group = evpDhKey();
    const Bignum p = bnOf(group.get(), OSSL_PKEY_PARAM_FFC_P);
    const Bignum g = bnOf(group.get(), OSSL_PKEY_PARAM_FFC_G);
    const Bignum q = bnOf(group.get(), OSSL_PKEY_PARAM_FFC_Q);
    BN_CTX* ctx = BN_CTX_new();
    const auto number = [](BN_ULONG word) {
        Bignum n(BN_new());
        BN_set_word(n.get(), word);
        return n;
    };
    const auto plus = [&](BN_ULONG add, bool negative) {
        Bignum n(BN_dup(p.get()));
        EXPECT_EQ(negative ? BN_sub_word(n.get(), add) : BN_add_word(n.get(), add), 1);
        return n;
    };
    const auto ofOrder = [&](BN_ULONG k) {
        Bignum e = plus(1, true);
        EXPECT_EQ(BN_div_word(e.get(), k), 0u) << k << " does not divide p - 1";
        Bignum y(BN_new());
        for (BN_ULONG h = 2; h < 100; ++h) {
            const Bignum base = number(h);
            EXPECT_EQ(BN_mod_exp(y.get(), base.get(), e.get(), p.get(), ctx), 1);
            if (!BN_is_one(y.get())) break;
        }
        Bignum power(BN_new());
        const Bignum order = number(k);
        EXPECT_FALSE(BN_is_one(y.get())) << k;
        EXPECT_EQ(BN_mod_exp(power.get(), y.get(), order.get(), p.get(), ctx), 1);
        EXPECT_TRUE(BN_is_one(power.get())) << "no value of order " << k;
        return y;
    };
    std::vector<ForeignDhValue> values;
    values.push_back({"0", number(0), false});
    values.push_back({"1", number(1), false});
    values.push_back({"p - 1", plus(1, true), false});
    values.push_back({"p", plus(0, false), false});
    values.push_back({"p + 1", plus(1, false), false});
    values.push_back({"2", number(2), true});
    Bignum seventh = ofOrder(7);
    Bignum hidden(BN_new());
    EXPECT_EQ(BN_mod_mul(hidden.get(), g.get(), seventh.get(), p.get(), ctx), 1);
    values.push_back({"a value of order 7", std::move(seventh), true});
    values.push_back({"a value of order 13", ofOrder(13), true});
    values.push_back({"g times the value of order 7", std::move(hidden), true});
    for (const ForeignDhValue& v : values) {
        if (!v.inRange) continue;
        Bignum power(BN_new());
        EXPECT_EQ(BN_mod_exp(power.get(), v.value.get(), q.get(), p.get(), ctx), 1);
        EXPECT_FALSE(BN_is_one(power.get())) << v.what << " lies in the subgroup";
    }
    BN_CTX_free(ctx);
    return values;
}

// PKCS #1 "RSA PUBLIC KEY" text.
inline std::string rsaPublicPem(EVP_PKEY* key) {
    OSSL_ENCODER_CTX* ctx =
        OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr);
    unsigned char* data = nullptr;
    size_t len = 0;
    EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &data, &len), 1);
    OSSL_ENCODER_CTX_free(ctx);
    std::string out(reinterpret_cast<char*>(data), len);
    OPENSSL_free(data);
    return out;
}

inline Pkey readRsaPublicPem(const std::string& pem) {
    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", "type-specific", "RSA",
                                                          EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
    const unsigned char* p = u8(pem);
    size_t len = pem.size();
    EXPECT_EQ(OSSL_DECODER_from_data(ctx, &p, &len), 1);
    OSSL_DECODER_CTX_free(ctx);
    return Pkey(key);
}

// MD5 of the Base64 body of a key text, as "%02x" pairs joined by ":".
inline std::string fingerprintOf(const std::string& pem) {
    std::string b64;
    std::size_t at = 0;
    while (at < pem.size()) {
        std::size_t end = pem.find('\n', at);
        if (end == std::string::npos) end = pem.size();
        const std::string line = pem.substr(at, end - at);
        if (line.rfind("-----", 0) != 0) b64 += line;
        at = end + 1;
    }
    std::string der(b64.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()), u8(b64),
                                  static_cast<int>(b64.size()));
    der.resize(static_cast<std::size_t>(n) -
               static_cast<std::size_t>(std::count(b64.end() - 2, b64.end(), '=')));
    const std::string md5 = evpDigest(EVP_md5(), der);
    std::string out;
    for (std::size_t i = 0; i < md5.size(); ++i) out += (i ? ":" : "") + toHex(md5.data() + i, 1);
    return out;
}

// DigestInfo naming SHA-1 (1.3.14.3.2.26) that carries an MD5 digest: the peer's signature format.
inline std::string digestInfo(const std::string& data) {
    return fromHex("301d300906052b0e03021a05000410") + evpDigest(EVP_md5(), data);
}

inline std::string rsaSign(EVP_PKEY* key, const std::string& data) {
    const std::string block = digestInfo(data);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EXPECT_EQ(EVP_PKEY_sign_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    size_t len = 0;
    EXPECT_EQ(EVP_PKEY_sign(ctx, nullptr, &len, u8(block), block.size()), 1);
    std::string sig(len, '\0');
    EXPECT_EQ(EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, u8(block),
                            block.size()),
              1);
    sig.resize(len);
    EVP_PKEY_CTX_free(ctx);
    return sig;
}

// The block the signature opens to with the public key (PKCS #1 type 1 padding removed).
inline std::string rsaOpen(EVP_PKEY* key, const std::string& sig) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EXPECT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    std::string out(static_cast<std::size_t>(EVP_PKEY_get_size(key)), '\0');
    size_t len = out.size();
    const int r = EVP_PKEY_verify_recover(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                                          u8(sig), sig.size());
    EVP_PKEY_CTX_free(ctx);
    out.resize(r == 1 ? len : 0);
    return out;
}

inline std::string gcm(bool encrypt, const std::string& key, const std::string& iv,
                       const std::string& in, std::string& tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(in.size() + 16, '\0');
    int n = 0, m = 0;
    bool ok =
        EVP_CipherInit_ex(ctx, EVP_aes_128_gcm(), nullptr, u8(key), u8(iv), encrypt ? 1 : 0) == 1;
    if (!encrypt) ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1;
    ok = ok && EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, u8(in),
                                static_cast<int>(in.size())) == 1;
    ok = ok && EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m) == 1;
    if (encrypt) {
        tag.assign(16, '\0');
        ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
    }
    EVP_CIPHER_CTX_free(ctx);
    out.resize(ok ? static_cast<std::size_t>(n + m) : 0);
    return ok ? out : std::string("<refused>");
}

// The init message layout, field by field; bytes() writes it with a correct trailer unless
// one is forced.
struct InitMessage {
    std::uint32_t magic = 0x32132100;
    std::uint8_t method = 1;
    std::optional<std::uint32_t> dhLen, pubLen, extraLen;  // the parts' sizes when unset
    std::uint32_t mask = 0;
    std::string priority = std::string(4, '\0');
    std::string dh, rsa, extra;
    std::optional<std::string> trailer;

    std::string signedPart() const {
        return le32(magic) + std::string{static_cast<char>(method), 0} +
               le16(dhLen.value_or(static_cast<std::uint32_t>(dh.size()))) +
               le16(pubLen.value_or(static_cast<std::uint32_t>(rsa.size()))) +
               le16(extraLen.value_or(static_cast<std::uint32_t>(extra.size()))) + le32(mask) +
               priority + std::string(12, '\0') + dh + rsa + extra;
    }
    std::string bytes() const {
        const std::string part = signedPart();
        return part + trailer.value_or(sha512(part).substr(0, 4));
    }
    static InitMessage parse(const std::string& wire) {
        InitMessage m;
        m.magic = getLe(wire, 0, 4);
        m.method = static_cast<std::uint8_t>(wire[4]);
        const std::size_t dh = getLe(wire, 6, 2), pub = getLe(wire, 8, 2),
                          extra = getLe(wire, 10, 2);
        m.mask = getLe(wire, 12, 4);
        m.priority = wire.substr(16, 4);
        m.dh = wire.substr(32, dh);
        m.rsa = wire.substr(32 + dh, pub);
        m.extra = wire.substr(32 + dh + pub, extra);
        EXPECT_EQ(wire.substr(20, 12), std::string(12, '\0'));
        EXPECT_EQ(wire.size(), 32 + dh + pub + extra + 4);
        EXPECT_EQ(wire.substr(wire.size() - 4),
                  sha512(wire.substr(0, wire.size() - 4)).substr(0, 4));
        return m;
    }
};

// The peer's side of the handshake and records, independent of the classes under test.
class EvpPeer {
public:
    explicit EvpPeer(EVP_PKEY* rsa, std::uint32_t mask = 0x6) : d_rsa(rsa), d_dh(evpDhKey()) {
        d_init.mask = mask;
        d_init.dh = dhPem(d_dh.get());
        if (d_rsa != nullptr) d_init.rsa = rsaPublicPem(d_rsa);
    }
    // Signs with another key than the one announced in the init message (a forged peer).
    void signWith(EVP_PKEY* other) { d_signer = other; }
    std::string init() const { return d_init.bytes(); }
    const InitMessage& initFields() const { return d_init; }
    std::string fingerprint() const { return fingerprintOf(d_init.rsa); }

    // Reads the channel's init message: checks it, agrees the key, selects the cipher.
    void accept(const std::string& wire) {
        const InitMessage m = InitMessage::parse(wire);
        EXPECT_EQ(m.magic, 0x32132100u);
        EXPECT_EQ(m.method, 1);
        EXPECT_TRUE(m.extra.empty());
        EXPECT_EQ(m.dh.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
        d_cipher = static_cast<std::uint8_t>(m.priority[0]);

        BIO* bio = BIO_new_mem_buf(m.dh.data(), static_cast<int>(m.dh.size()));
        Pkey channelDh(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
        BIO_free(bio);
        ASSERT_TRUE(channelDh);
        EXPECT_EQ(bnParam(channelDh.get(), OSSL_PKEY_PARAM_FFC_P),
                  bnParam(d_dh.get(), OSSL_PKEY_PARAM_FFC_P));
        EXPECT_EQ(bnParam(channelDh.get(), OSSL_PKEY_PARAM_FFC_G),
                  bnParam(d_dh.get(), OSSL_PKEY_PARAM_FFC_G));

        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(d_dh.get(), nullptr);
        ASSERT_EQ(EVP_PKEY_derive_init(ctx), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_dh_pad(ctx, 0), 1);  // leading zero bytes dropped
        ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx, channelDh.get()), 1);
        size_t len = 0;
        ASSERT_EQ(EVP_PKEY_derive(ctx, nullptr, &len), 1);
        std::string secret(len, '\0');
        ASSERT_EQ(EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(secret.data()), &len), 1);
        secret.resize(len);
        EVP_PKEY_CTX_free(ctx);

        const std::string own = sha512(d_init.signedPart());
        const std::string theirs = sha512(wire.substr(0, wire.size() - 4));
        d_h1 = sha512(own + theirs);
        d_h2 = sha512(theirs + own);
        auto key = [&secret](const std::string& h) {
            std::string k = h.substr(0, 16);
            for (std::size_t i = 0; i < k.size() && i < secret.size(); ++i)
                k[i] = static_cast<char>(k[i] ^ secret[i]);
            return k;
        };
        d_txKey = key(d_h1);
        d_rxKey = key(d_h2);
        if (!m.rsa.empty()) {
            EXPECT_EQ(m.rsa.rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u);
            d_channelRsa = readRsaPublicPem(m.rsa);
        }
    }

    // Empty for a peer without a key: such a peer sends no signature block.
    std::string signatureBlock() const {
        EVP_PKEY* signer = d_signer != nullptr ? d_signer : d_rsa;
        if (signer == nullptr) return std::string();
        const std::string sig = rsaSign(signer, d_h1);
        return le32(0x3213210f) + le32(static_cast<std::uint32_t>(sig.size())) + sig;
    }
    // Takes the channel's signature block off the front of its output.
    bool takeSignature(std::string& in) const {
        if (in.size() < 8 || getLe(in, 0, 4) != 0x3213210f) return false;
        const std::size_t len = getLe(in, 4, 4);
        const std::string sig = in.substr(8, len);
        in.erase(0, 8 + len);
        EXPECT_EQ(sig.size(), static_cast<std::size_t>(EVP_PKEY_get_size(d_channelRsa.get())));
        return rsaOpen(d_channelRsa.get(), sig) == digestInfo(d_h2);
    }

    std::string seal(const std::string& plain) {
        std::string out;
        if (d_sent == 0) {
            const int headerSize = d_cipher == kPeerGcm128 ? 32 : 4;
            out = le32(0x77779999) +
                  std::string{32, static_cast<char>(d_cipher == kPeerGcm128 ? 2 : 1),
                              static_cast<char>(headerSize)} +
                  std::string(25, '\0');
        }
        const std::string body = plain + le32(++d_sent);
        if (d_cipher == kPeerRaw)
            return out + le16(0xBBBB) + le16(static_cast<std::uint32_t>(body.size())) + body;
        std::string iv(12, '\0'), tag;
        RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), 12);
        const std::string enc = gcm(true, d_txKey, iv, body, tag);
        return out + le16(0xBBBB) + le16(static_cast<std::uint32_t>(enc.size())) + iv + tag + enc;
    }
    // Opens the channel's record stream (initial header first); false on any fault.
    bool open(const std::string& stream, std::string& plain) {
        std::size_t at = 0;
        if (d_received == 0) {
            if (stream.size() < 32 || getLe(stream, 0, 4) != 0x77779999 || stream[4] != 32)
                return false;
            const int type = stream[5], headerSize = stream[6];
            if (d_cipher == kPeerGcm128 ? (type != 2 || headerSize != 32)
                                        : (type != 1 || headerSize != 4))
                return false;
            if (stream.substr(7, 25) != std::string(25, '\0')) return false;
            at = 32;
        }
        while (at < stream.size()) {
            if (getLe(stream, at, 2) != 0xBBBB) return false;
            const std::size_t len = getLe(stream, at + 2, 2);
            std::string body;
            if (d_cipher == kPeerRaw) {
                body = stream.substr(at + 4, len);
                at += 4 + len;
            } else {
                std::string tag = stream.substr(at + 16, 16);
                body = gcm(false, d_rxKey, stream.substr(at + 4, 12), stream.substr(at + 32, len),
                           tag);
                at += 32 + len;
            }
            if (body.size() < 5 || getLe(body, body.size() - 4, 4) != ++d_received) return false;
            plain += body.substr(0, body.size() - 4);
        }
        return true;
    }

private:
    EVP_PKEY* d_rsa;
    EVP_PKEY* d_signer = nullptr;
    Pkey d_dh;
    InitMessage d_init;
    int d_cipher = 0;
    std::string d_h1, d_h2, d_txKey, d_rxKey;
    Pkey d_channelRsa;
    std::uint32_t d_sent = 0, d_received = 0;
};

}  // namespace NS_CRYPT::test
