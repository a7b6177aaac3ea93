// One RSA key pair or public key: generation, PEM texts, fingerprint, signatures.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core_bufview.h"
#include "core_constbuf.h"
#include "core_uniquebuf.h"

namespace NS_CRYPT {

class Bio;

// Move-only; a copy is made only by clone().
class RSAWrapper {
public:
    RSAWrapper();
    ~RSAWrapper();
    RSAWrapper(const RSAWrapper&) = delete;
    RSAWrapper& operator=(const RSAWrapper&) = delete;
    RSAWrapper(RSAWrapper&& other) noexcept;
    RSAWrapper& operator=(RSAWrapper&& other) noexcept;
    void swap(RSAWrapper& other) noexcept;
    void reset();

    bool empty() const { return d_key == nullptr; }
    bool hasPrivate() const { return d_has_private; }
    int bits() const;
    EVP_PKEY* pkey() const { return d_key; }

    // The public exponent of generated keys. It travels inside the public key text, so a peer
    // reads it from there; 65537 rules out the forged signatures that exponent 3 allows against
    // a lenient PKCS #1 v1.5 verifier. Keys read from text may have any exponent.
    static constexpr unsigned long kPublicExponent = 65537;

    // The keys a peer may use (65537 and 2048 bits in practice). Below 1024 bits a key proves
    // nothing; above the limits it buys its sender far more of this end's work than a real peer
    // ever needs, since checking a signature costs in proportion to the exponent's size and
    // grows steeply with the modulus'.
    static constexpr int kMinPeerBits = 1024;
    static constexpr int kMaxPeerBits = 4096;
    static constexpr std::uint64_t kMaxPeerExponent = std::uint64_t{1} << 32;
    // Whether the key held is within those limits; gives its modulus and exponent sizes in
    // bits either way (0 and 0 without a key). Cheap: it only reads the key's numbers.
    bool withinPeerLimits(int& modulusBits, int& exponentBits) const;

    // bits is 1024 or 2048; public exponent kPublicExponent. A key already held is reported
    // and replaced.
    bool generateKeys(int bits);

    // PKCS #1 "RSA PUBLIC KEY" text.
    bool loadPublicKey(GConstBuf pem);
    bool loadPublicKey(Bio& bio);
    // "RSA PRIVATE KEY" text in OpenSSL's traditional form, decrypted with passPhrase.
    bool loadPrivateKey(GConstBuf pem, const std::string& passPhrase);
    bool loadPrivateKey(Bio& bio, const std::string& passPhrase);

    // Written now, or copied from the text kept by cachePublicKeyPem().
    GUniqueBuf publicKeyPem() const;
    // Writes the public key text once and keeps it with the key, so that publicKeyPem() of this
    // wrapper and of its shares and clones is a copy; false (after a report) when it cannot be
    // written. Loading, generating and reset drop the kept text.
    bool cachePublicKeyPem();
    bool hasCachedPublicKeyPem() const { return d_public_pem != nullptr; }
    bool writePublicKey(Bio& bio) const;
    // Encrypted with DES-EDE3-CBC under passPhrase, which must not be empty.
    GUniqueBuf privateKeyPem(const std::string& passPhrase) const;
    bool writePrivateKey(Bio& bio, const std::string& passPhrase) const;

    // MD5 of the public key's PKCS #1 DER encoding as 16 "%02x" pairs joined by ":" (47
    // characters); the empty text on failure.
    std::string fingerprint() const;
    // The fingerprint of the key that a public key text actually loads as (never of other
    // characters in the text).
    static bool publicKeyFingerprint(GBufView pem, std::string& fingerprint);

    // PKCS #1 v1.5 signature of the 31-byte DigestInfo block naming SHA-1 and carrying the
    // 16-byte MD5 of the data (the peer's format).
    GUniqueBuf sign(const void* data, std::size_t length) const;
    // True only when the signature opens to exactly that block for the MD5 of the data.
    bool verify(const void* data, std::size_t length, const void* signature,
                std::size_t signatureLength) const;
    // The same on an MD5 digest (16 bytes) that the caller computed.
    GUniqueBuf rawSign(GBufView digest) const;
    bool rawVerify(GBufView digest, const void* signature, std::size_t signatureLength) const;

    // The 31-byte block that sign() encrypts for a 16-byte digest; empty for another length.
    static std::string digestInfoBlock(GBufView digest);

    // An independent in-memory copy of the key (private part included when present).
    RSAWrapper clone() const;
    // A second holder of the same key (OpenSSL's reference count), for a key that nobody
    // changes any more: signing and writing texts only read it, from any thread. Much cheaper
    // than clone(), which copies the key's numbers. pkey() of both is the same object.
    RSAWrapper share() const;

private:
    EVP_PKEY* d_key = nullptr;
    bool d_has_private = false;
    std::shared_ptr<const std::string> d_public_pem;  // the public key text, when kept
};

}  // namespace NS_CRYPT
