#include "crypt_evppkey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core_assert.h"
#include "core_constbuf.h"
#include "core_varargs.h"
#include "crypt_bio.h"

namespace NS_CRYPT {

namespace {
// Whether a finite-field peer key's public value y is a key of own's group: 1 < y < p - 1 and
// y^q = 1 (mod p), the test OpenSSL's own peer check makes. p - 1 has small factors besides q,
// so a value in range may still lie outside the subgroup of order q (2, or a value of order 7
// or 13) and leave the secret in a few guessable values. p and q are own's: the peer's key has
// the same p and g (checked before), and what else it says of its group counts for nothing.
bool peerValueInGroup(const EVP_PKEY* own, const EvpPkey& peer) {
    BIGNUM* p = nullptr;
    BIGNUM* q = nullptr;
    BIGNUM* y = nullptr;
    const bool group = EVP_PKEY_get_bn_param(own, OSSL_PKEY_PARAM_FFC_P, &p) == 1 &&
                       EVP_PKEY_get_bn_param(own, OSSL_PKEY_PARAM_FFC_Q, &q) == 1 && !BN_is_zero(q);
    // This end's own group that names no subgroup lets no peer pass, and no peer is to blame.
    if (!group) CHECKF("");
    BN_CTX* ctx = group ? BN_CTX_new() : nullptr;
    bool ok = false;
    if (ctx != nullptr) {
        BN_CTX_start(ctx);
        BIGNUM* last = BN_CTX_get(ctx);  // p - 1
        BIGNUM* r = BN_CTX_get(ctx);
        ok = r != nullptr && EVP_PKEY_get_bn_param(peer.get(), OSSL_PKEY_PARAM_PUB_KEY, &y) == 1 &&
             BN_sub(last, p, BN_value_one()) == 1 && BN_cmp(y, BN_value_one()) > 0 &&
             BN_cmp(y, last) < 0 && BN_mod_exp(r, y, q, p, ctx) == 1 && BN_is_one(r);
        BN_CTX_end(ctx);
    }
    BN_CTX_free(ctx);
    BN_free(p);
    BN_free(q);
    BN_free(y);
    ERR_clear_error();
    return ok;
}
}  // namespace

EvpPkeyCtx& EvpPkeyCtx::operator=(EvpPkeyCtx&& other) noexcept {
    if (this != &other) {
        reset(other.d_ctx);
        other.d_ctx = nullptr;
    }
    return *this;
}

void EvpPkeyCtx::reset(EVP_PKEY_CTX* ctx) {
    EVP_PKEY_CTX_free(d_ctx);
    d_ctx = ctx;
}

bool EvpPkeyCtx::keygenInit() {
    if (d_ctx == nullptr || EVP_PKEY_keygen_init(d_ctx) != 1) {
        CHECKF("");
        return false;
    }
    return true;
}

bool EvpPkeyCtx::keygen(EvpPkey& out) {
    if (d_ctx == nullptr) {
        CHECKF("");
        return false;
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(d_ctx, &key) != 1) {
        CHECKF("");
        EVP_PKEY_free(key);
        return false;
    }
    out.reset(key);
    return true;
}

bool EvpPkeyCtx::derive(GUniqueBuf& secret, const EvpPkey& peerKey) {
    secret.clear();
    if (d_ctx == nullptr) {
        CHECKF("");
        return false;
    }
    if (peerKey.empty()) {
        CHECKF("");
        return false;
    }
    if (EVP_PKEY_derive_init(d_ctx) <= 0) {
        CHECKF("");
        return false;
    }
    // The peer's public value is tested here, where a refusal is the peer's doing and so is
    // neither reported nor left in OpenSSL's error queue; the derivation then takes it as
    // tested. The test costs about what the derivation costs (an exponent as long as q): a
    // range check alone would do only for a group of a safe prime, which this is not. Refuses a
    // peer key on other group parameters.
    if (!peerValueInGroup(EVP_PKEY_CTX_get0_pkey(d_ctx), peerKey)) return false;
    if (EVP_PKEY_derive_set_peer_ex(d_ctx, peerKey.get(), 0) <= 0) {
        CHECKF("");
        return false;
    }
    std::size_t length = 0;
    if (EVP_PKEY_derive(d_ctx, nullptr, &length) <= 0 || length == 0 || length > 0x7fffffff) {
        CHECKF("");
        return false;
    }
    GUniqueBuf skey(static_cast<std::int32_t>(length), 0, 0);
    std::size_t skeylen = length;
    if (EVP_PKEY_derive(d_ctx, static_cast<unsigned char*>(skey.data()), &skeylen) <= 0) {
        CHECKF("");
        return false;
    }
    if (skeylen != static_cast<std::size_t>(skey.size())) {
        GCHECK_MSG(skeylen > 0 && skeylen < static_cast<std::size_t>(skey.size()),
                   NS_CORE::format("%d != %d", static_cast<std::int64_t>(skeylen), skey.size()));
        if (skeylen == 0 || skeylen > static_cast<std::size_t>(skey.size())) return false;
        skey.resize(static_cast<std::int32_t>(skeylen));
    }
    secret = std::move(skey);
    return true;
}

EvpPkey& EvpPkey::operator=(EvpPkey&& other) noexcept {
    if (this != &other) {
        reset(other.d_key);
        other.d_key = nullptr;
    }
    return *this;
}

void EvpPkey::reset(EVP_PKEY* key) {
    EVP_PKEY_free(d_key);
    d_key = key;
}

EvpPkey EvpPkey::create() {
    EVP_PKEY* pkey = EVP_PKEY_new();
    GCHECK(pkey != nullptr);
    return EvpPkey(pkey);
}

bool EvpPkey::fromPem(const void* data, std::size_t length) {
    reset();
    if (length == 0 || data == nullptr) {
        CHECKF("");
        return false;
    }
    if (length > 0x7fffffff) {
        CHECKF("");
        return false;
    }
    Bio bio;
    if (!bio.openRead(GConstBuf(data, static_cast<std::int32_t>(length)))) {
        CHECKF("");
        return false;
    }
    // The text's DER read by the key type's own reader: OpenSSL 3's PEM key reader sets up its
    // provider decoders afresh for every key, which cost a peer's handshake more than its
    // shared secret. The same block, and nothing after the key within it.
    unsigned char* der = nullptr;
    char* name = nullptr;
    long derLength = 0;
    if (PEM_bytes_read_bio(&der, &derLength, &name, PEM_STRING_PUBLIC, bio.bio(),
                           &Bio::refusePassPhrase, nullptr) == 1) {
        const unsigned char* p = der;
        d_key = d2i_PUBKEY(nullptr, &p, derLength);
        if (d_key != nullptr && p != der + derLength) reset();
    }
    OPENSSL_free(der);
    OPENSSL_free(name);
    if (d_key == nullptr) ERR_clear_error();  // peer text: no stale error for the next error text
    return d_key != nullptr;
}

GUniqueBuf EvpPkey::toPem() const {
    if (d_key == nullptr) {
        CHECKF("");
        return GUniqueBuf();
    }
    Bio bio;
    if (!bio.openWrite()) return GUniqueBuf();
    if (PEM_write_bio_PUBKEY(bio.bio(), d_key) == 0) {
        CHECKF("");
        return GUniqueBuf();
    }
    return bio.contents();
}

EvpPkeyCtx EvpPkey::newCtx() const {
    EVP_PKEY_CTX* ctx =
        d_key == nullptr ? nullptr : EVP_PKEY_CTX_new_from_pkey(nullptr, d_key, nullptr);
    GCHECK(ctx != nullptr);
    return EvpPkeyCtx(ctx);
}

}  // namespace NS_CRYPT
