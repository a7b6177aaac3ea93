/*
 * Computes MD5 digests through an OpenSSL digest context. init creates the context, update feeds
 * bytes into it, and finalise writes the digest and clears d_initialised. The context itself is
 * kept until destruction, so init refuses a second start and each object yields at most one
 * digest. digest runs the same three calls on a local object for a one-shot result.
 */
#include "crypt_messagedigest.h"

#include <openssl/evp.h>

#include "core_assert.h"
#include "core_log.h"
#include "crypt_cryptinit.h"

namespace NS_CRYPT {

// Library setup runs before init makes any OpenSSL call.
MessageDigest::MessageDigest() { cryptInit(); }

MessageDigest::~MessageDigest() { EVP_MD_CTX_free(d_ctx); }

bool MessageDigest::init() {
    // d_ctx stays set after finalise, so this test is what stops a finished object from starting a
    // second digest.
    if (d_ctx != nullptr) {
        CHECKF("");
        return false;
    }
    if (d_initialised) {
        CHECKF("");
        return false;
    }
    const EVP_MD* md = EVP_md5();
    if (md == nullptr) {
        CHECKF("");
        return false;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) {
        CHECKF("");
        return false;
    }
    // The new context is freed and d_ctx stays null, so init can be called again after this
    // failure.
    if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
        NS_LOG(NS_CORE::LOG_WARN, "%s", opensslErrorText());
        EVP_MD_CTX_free(ctx);
        return false;
    }
    d_ctx = ctx;
    d_initialised = true;
    return true;
}

bool MessageDigest::update(const void* data, std::size_t length) {
    if (d_ctx == nullptr) {
        CHECKF("");
        return false;
    }
    if (!d_initialised) {
        CHECKF("");
        return false;
    }
    if (EVP_DigestUpdate(d_ctx, data, length) != 1) {
        NS_LOG(NS_CORE::LOG_WARN, "%s", opensslErrorText());
        return false;
    }
    return true;
}

GUniqueBuf MessageDigest::finalise() {
    if (d_ctx == nullptr) {
        CHECKF("");
        return GUniqueBuf();
    }
    if (!d_initialised) {
        CHECKF("");
        return GUniqueBuf();
    }
    // The flag is cleared before the final call, so a failed finalise also leaves the object
    // finished.
    d_initialised = false;
    // The buffer is sized for OpenSSL's largest digest and then shrunk to the length written,
    // which is 16 for MD5.
    GUniqueBuf out(EVP_MAX_MD_SIZE, 0, 0);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(d_ctx, static_cast<unsigned char*>(out.data()), &length) != 1) {
        NS_LOG(NS_CORE::LOG_WARN, "%s", opensslErrorText());
        return GUniqueBuf();
    }
    out.resize(static_cast<std::int32_t>(length));
    return out;
}

GUniqueBuf MessageDigest::digest(const void* data, std::size_t length) {
    cryptInit();
    MessageDigest md;
    if (!md.init()) {
        CHECKF("");
        return GUniqueBuf();
    }
    if (!md.update(data, length)) {
        CHECKF("");
        return GUniqueBuf();
    }
    return md.finalise();
}

}  // namespace NS_CRYPT
