#include "crypt_diffiehellman.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "core_assert.h"
#include "core_constbuf.h"
#include "core_log.h"
#include "crypt_bio.h"
#include "crypt_cryptinit.h"
#include "utl_ratelimitedline.h"

namespace NS_CRYPT {

namespace {
// PKCS #3 parameters (p, g) of RFC 5114 section 2.3.
constexpr std::string_view kGroupPem =
    "-----BEGIN DH PARAMETERS-----\n"
    "MIICCQKCAQEAh6jmHbS2Zjz/u9GcZRlZmYzu9ghmDdDyXSzu1ENeOwDgDfjx1hlX\n"
    "1Pr330VhsqowFsPZETQJb6o79Cltgw6afCCeDGSXUXq9WoqdMGvPZ+2R+eZyW0dY\n"
    "wCLgse9Cdb97bFv8EdRfkIi5QfVOseWbuLw5oL8SMH9cT9twxYGyP3a2Osrhyqa3\n"
    "kC1SUmc1SIoO8TxtmlG/pKs62DR3llJNjvahZ7WkGCXZZ+FE5RQFZCUcysuD5rSG\n"
    "9rPKP3lxUGAmwLhX9omWKFbe1AEKvQvmIcOjlgpU5xDDdfJjddcBQQOktUMwwZiv\n"
    "EmEW0iduEXFfaTh3+tfvCcrbCUrpHhoVlwKCAQA/syybcxNNCy53UGZg7b1ITKex\n"
    "jyHvIFQH9Hk6GguhJRDbwVB3vkY//0/tSqwLtVW+OmwbDGtHsbw3c79+jG9ikBIo\n"
    "+MKMuxilWuMTQQAKZQGW+THHelfy3fRj5ensFEt3feYqqrioYorDdtKC1u04ZOZ5\n"
    "gkKOvIMdFDSPby+Rk7UEWvJ2cWTh38lnwfs/LlWkvRv/6DucgNBSuYXRguoK2yo7\n"
    "cxPT/hTISEseBSWIubfSu9LfAWGZ7NBuFVfNCRWzNTu7ZODsN3/QKDcN+StSx4kU\n"
    "KM3GfrYYS1I9HbJGwy9jB4SQ8A741kfRSNR5VFFeIyfP75jFgmZLTA9sxBZZ\n"
    "-----END DH PARAMETERS-----";
}  // namespace

std::string_view DiffieHellman::groupPem() { return kGroupPem; }

EvpPkey DiffieHellman::params() {
    cryptInit();
    Bio bio;
    if (!bio.openRead(GConstBuf(kGroupPem.data(), static_cast<std::int32_t>(kGroupPem.size())))) {
        CHECKF("");
        return EvpPkey();
    }
    EvpPkey params(PEM_read_bio_Parameters_ex(bio.bio(), nullptr, nullptr, nullptr));
    if (params.empty() || !EVP_PKEY_is_a(params.get(), "DH")) {
        CHECKF("");
        return EvpPkey();
    }
    return params;
}

const EvpPkey& DiffieHellman::sharedParams() {
    // Never destroyed: connections on other threads may still make keys during exit.
    static const EvpPkey* s_params = new EvpPkey(params());
    return *s_params;
}

EvpPkey DiffieHellman::generateKey(const EvpPkey& params) {
    if (params.empty()) {
        CHECKF("");
        return EvpPkey();
    }
    EvpPkeyCtx ctx = params.newCtx();
    if (ctx.empty()) {
        CHECKF("");
        return EvpPkey();
    }
    if (!ctx.keygenInit()) {
        CHECKF("");
        return EvpPkey();
    }
    EvpPkey key;
    if (!ctx.keygen(key)) {
        CHECKF("");
        return EvpPkey();
    }
    return key;
}

bool DiffieHellman::sameGroup(const EvpPkey& a, const EvpPkey& b) {
    if (a.empty() || b.empty() || EVP_PKEY_get_id(a.get()) != EVP_PKEY_get_id(b.get()))
        return false;
    bool same = true;
    for (const char* name : {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_G}) {
        BIGNUM* x = nullptr;
        BIGNUM* y = nullptr;
        same = same && EVP_PKEY_get_bn_param(a.get(), name, &x) == 1 &&
               EVP_PKEY_get_bn_param(b.get(), name, &y) == 1 && BN_cmp(x, y) == 0;
        BN_free(x);
        BN_free(y);
    }
    // A key that is no Diffie-Hellman key at all leaves errors behind.
    ERR_clear_error();
    return same;
}

bool DiffieHellman::makeSecret(GUniqueBuf& secret, const EvpPkey& ownKey, const EvpPkey& peerKey) {
    secret.clear();
    if (ownKey.empty() || peerKey.empty()) {
        CHECKF("");
        return false;
    }
    // Before any arithmetic: a peer key that brings a group of its own (a huge one costs a
    // lot of CPU to check and to use) is refused for the price of two comparisons.
    if (!sameGroup(ownKey, peerKey)) {
        NS_LOG_LIMITED(NS_CORE::LOG_WARN, "peer key not in the group");
        return false;
    }
    EvpPkeyCtx ctx = ownKey.newCtx();
    if (ctx.empty()) {
        NS_LOG(NS_CORE::LOG_WARN, "failed making ctx");
        return false;
    }
    if (!ctx.derive(secret, peerKey)) {
        // The peer's key caused it: leave no stale error for the next error text.
        ERR_clear_error();
        NS_LOG_LIMITED(NS_CORE::LOG_WARN, "failed deriving from peer");
        return false;
    }
    GCHECK(!secret.empty());
    return true;
}

GUniqueBuf randomBytes(std::int32_t n) {
    if (n <= 0) {
        CHECKF("");
        return GUniqueBuf();
    }
    cryptInit();
    GUniqueBuf out(n, 0, 0);
    if (RAND_bytes(static_cast<unsigned char*>(out.data()), n) != 1) {
        CHECKF(opensslErrorText());
        return GUniqueBuf();
    }
    return out;
}

}  // namespace NS_CRYPT
