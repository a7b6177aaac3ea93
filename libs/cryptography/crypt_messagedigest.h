// MD5 digest context over OpenSSL's generic digest interface.
#pragma once

#include <openssl/types.h>

#include <cstddef>

#include "core_uniquebuf.h"

namespace NS_CRYPT {

// One object computes one digest: init, update..., finalise. A second init is refused.
class MessageDigest {
public:
    MessageDigest();
    ~MessageDigest();
    MessageDigest(const MessageDigest&) = delete;
    MessageDigest& operator=(const MessageDigest&) = delete;

    bool init();
    bool update(const void* data, std::size_t length);
    // The digest (16 bytes); afterwards the object is no longer initialised.
    GUniqueBuf finalise();

    bool hasContext() const { return d_ctx != nullptr; }
    bool isInitialised() const { return d_initialised; }

    // One-shot MD5 of a byte range; an empty buffer on failure.
    static GUniqueBuf digest(const void* data, std::size_t length);

private:
    EVP_MD_CTX* d_ctx = nullptr;
    bool d_initialised = false;
};

}  // namespace NS_CRYPT
