// Owning holders of an OpenSSL generic key (or parameter set) and of an operation context on one.
#pragma once

#include <openssl/types.h>

#include <cstddef>

#include "core_uniquebuf.h"

namespace NS_CRYPT {

class EvpPkey;

class EvpPkeyCtx {
public:
    EvpPkeyCtx() = default;
    explicit EvpPkeyCtx(EVP_PKEY_CTX* ctx) : d_ctx(ctx) {}
    ~EvpPkeyCtx() { reset(); }
    EvpPkeyCtx(const EvpPkeyCtx&) = delete;
    EvpPkeyCtx& operator=(const EvpPkeyCtx&) = delete;
    EvpPkeyCtx(EvpPkeyCtx&& other) noexcept : d_ctx(other.d_ctx) { other.d_ctx = nullptr; }
    EvpPkeyCtx& operator=(EvpPkeyCtx&& other) noexcept;

    void reset(EVP_PKEY_CTX* ctx = nullptr);
    EVP_PKEY_CTX* get() const { return d_ctx; }
    bool empty() const { return d_ctx == nullptr; }

    bool keygenInit();
    // Puts a generated key into out (its previous key freed).
    bool keygen(EvpPkey& out);
    // The shared secret with peerKey, big-endian without leading zero bytes. A finite-field
    // peer value that is no key of this key's group (out of range, or outside the subgroup of
    // order q) gives none, quietly: the peer chose it.
    bool derive(GUniqueBuf& secret, const EvpPkey& peerKey);

private:
    EVP_PKEY_CTX* d_ctx = nullptr;
};

class EvpPkey {
public:
    EvpPkey() = default;
    explicit EvpPkey(EVP_PKEY* key) : d_key(key) {}
    ~EvpPkey() { reset(); }
    EvpPkey(const EvpPkey&) = delete;
    EvpPkey& operator=(const EvpPkey&) = delete;
    EvpPkey(EvpPkey&& other) noexcept : d_key(other.d_key) { other.d_key = nullptr; }
    EvpPkey& operator=(EvpPkey&& other) noexcept;

    void reset(EVP_PKEY* key = nullptr);
    EVP_PKEY* get() const { return d_key; }
    bool empty() const { return d_key == nullptr; }

    // A new, empty OpenSSL key.
    static EvpPkey create();
    // Frees the key held, then reads a public key text ("PUBLIC KEY").
    bool fromPem(const void* data, std::size_t length);
    // The public key text of the key held (of its public part for a key pair).
    GUniqueBuf toPem() const;
    EvpPkeyCtx newCtx() const;

private:
    EVP_PKEY* d_key = nullptr;
};

}  // namespace NS_CRYPT
