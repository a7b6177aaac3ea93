/*
 * Holds one RSA key as an OpenSSL EVP_PKEY in d_key. d_has_private gates signing and private
 * export, and d_public_pem optionally caches the public key text. A key comes from generateKeys or
 * from loading PKCS #1 public text or encrypted private text. Every load is refused while a key is
 * held, so reset or a fresh object comes first. sign and verify take an MD5 digest of the data and
 * hand it to rawSign and rawVerify. These pad a fixed DigestInfo block with PKCS #1 v1.5. Failures
 * on peer-supplied text clear OpenSSL's error queue and keep their logging limited.
 */
#include "crypt_rsawrapper.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <utility>

#include "core_assert.h"
#include "core_log.h"
#include "core_varargs.h"
#include "core_wrapper.h"
#include "crypt_bio.h"
#include "crypt_cryptinit.h"
#include "crypt_messagedigest.h"
#include "core_sitelimit.h"

namespace NS_CRYPT {

namespace {

// This matches MessageDigest's MD5 output; digestInfoBlock refuses a digest of any other size.
constexpr int kDigestLength = 16;
// DER DigestInfo prefix naming SHA-1 (1.3.14.3.2.26, NULL parameters) with a 16-byte digest.
constexpr unsigned char kDigestInfoPrefix[] = {0x30, 0x1D, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                               0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x10};
constexpr int kBlockLength = sizeof(kDigestInfoPrefix) + kDigestLength;

// Reads the first "RSA PUBLIC KEY" block: a PKCS #1 RSAPublicKey and nothing after it.
EVP_PKEY* readRsaPublicKey(BIO* bio) {
    unsigned char* data = nullptr;
    char* name = nullptr;
    long length = 0;
    if (PEM_bytes_read_bio(&data, &length, &name, PEM_STRING_RSA_PUBLIC, bio,
                           &Bio::refusePassPhrase, nullptr) != 1)
        return nullptr;
    const unsigned char* p = data;
    EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, length);
    // A DER body that parses but leaves bytes unread is refused: p must stop exactly at the end of
    // the block.
    if (key != nullptr && p != data + length) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    OPENSSL_free(data);
    OPENSSL_free(name);
    return key;
}

// Copies the phrase when it fits in size bytes and returns its length. A missing, empty or too
// long phrase returns 0, so an encrypted key cannot be decrypted with it.
int passPhraseCallback(char* buf, int size, int, void* userdata) {
    const auto* phrase = static_cast<const std::string*>(userdata);
    if (phrase == nullptr || phrase->empty() || phrase->size() > static_cast<std::size_t>(size))
        return 0;
    std::memcpy(buf, phrase->data(), phrase->size());
    return static_cast<int>(phrase->size());
}

// Takes the MD5 of the key's PKCS #1 DER encoding as 16 lower-case hex pairs joined by colons, so
// bytes 0xAB 0x01 begin "ab:01". It returns empty if encoding or digesting fails.
std::string keyFingerprint(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int length = i2d_PublicKey(key, &der);
    if (length <= 0) return std::string();
    GUniqueBuf md = MessageDigest::digest(der, static_cast<std::size_t>(length));
    OPENSSL_free(der);
    if (md.size() != kDigestLength) {
        NS_LOG_AT(NS_CORE::LOG_WARN);
        return std::string();
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // The result is 47 characters: 32 hex digits and 15 colons.
    out.reserve(3 * kDigestLength - 1);
    for (int i = 0; i < kDigestLength; ++i) {
        if (i > 0) out.push_back(':');
        out.push_back(kHex[md.data()[i] >> 4]);
        out.push_back(kHex[md.data()[i] & 0x0f]);
    }
    return out;
}

EVP_PKEY_CTX* rsaContext(EVP_PKEY* key) {
    return EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
}

}  // namespace

RSAWrapper::RSAWrapper() { cryptInit(); }

RSAWrapper::~RSAWrapper() { reset(); }

// The moved-from object is left holding no key and no private flag; the cached text moves with the
// key.
RSAWrapper::RSAWrapper(RSAWrapper&& other) noexcept
    : d_key(other.d_key),
      d_has_private(other.d_has_private),
      d_public_pem(std::move(other.d_public_pem)) {
    other.d_key = nullptr;
    other.d_has_private = false;
}

RSAWrapper& RSAWrapper::operator=(RSAWrapper&& other) noexcept {
    if (this != &other) {
        // reset empties this object first, so the swap hands that empty state to other.
        reset();
        swap(other);
    }
    return *this;
}

void RSAWrapper::swap(RSAWrapper& other) noexcept {
    std::swap(d_key, other.d_key);
    std::swap(d_has_private, other.d_has_private);
    std::swap(d_public_pem, other.d_public_pem);
}

void RSAWrapper::reset() {
    EVP_PKEY_free(d_key);
    d_key = nullptr;
    d_has_private = false;
    d_public_pem.reset();
}

int RSAWrapper::bits() const { return d_key == nullptr ? 0 : EVP_PKEY_get_bits(d_key); }

// Both counts are zeroed first and filled in as far as the key allows, even on a false result. The
// exponent may be at most 2^32 inclusive, and the modulus must lie between kMinPeerBits and
// kMaxPeerBits inclusive. For example, e = 65537 has 17 bits and passes.
bool RSAWrapper::withinPeerLimits(int& modulusBits, int& exponentBits) const {
    modulusBits = 0;
    exponentBits = 0;
    if (d_key == nullptr) return false;
    modulusBits = EVP_PKEY_get_bits(d_key);
    BIGNUM* e = nullptr;
    if (EVP_PKEY_get_bn_param(d_key, OSSL_PKEY_PARAM_RSA_E, &e) != 1 || e == nullptr) {
        ERR_clear_error();
        return false;
    }
    exponentBits = BN_num_bits(e);
    BIGNUM* limit = BN_new();
    static_assert(kMaxPeerExponent == std::uint64_t{1} << 32);
    // Setting bit 32 of a zero number builds exactly 2^32, which the static_assert ties to
    // kMaxPeerExponent.
    const bool exponentOk = limit != nullptr && BN_set_bit(limit, 32) == 1 && BN_cmp(e, limit) <= 0;
    BN_free(limit);
    BN_free(e);
    return exponentOk && modulusBits >= kMinPeerBits && modulusBits <= kMaxPeerBits;
}

bool RSAWrapper::generateKeys(int bits) {
    if (bits != 1024 && bits != 2048) {
        CHECKF(NS_CORE::format("%d", bits));
        return false;
    }
    // Generating over a held key counts as a failed check but goes on after dropping the old key.
    if (d_key != nullptr) {
        CHECKF("");
        reset();
    }
    NS_CORE::Wrapper::seedRandom();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    BIGNUM* e = BN_new();
    EVP_PKEY* key = nullptr;
    const bool ok =
        ctx != nullptr && e != nullptr && BN_set_word(e, kPublicExponent) == 1 &&
        EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) > 0 &&
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) > 0 && EVP_PKEY_keygen(ctx, &key) == 1;
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        EVP_PKEY_free(key);
        NS_LOG(NS_CORE::LOG_WARN, "failed to generae RSA key of length %d (%s)", bits,
               opensslErrorText());
        return false;
    }
    d_key = key;
    d_has_private = true;
    // This drops any cached text, so publicKeyPem encodes the new key.
    d_public_pem.reset();
    return true;
}

bool RSAWrapper::loadPublicKey(GConstBuf pem) {
    if (d_key != nullptr) {
        CHECKF("");
        return false;
    }
    Bio bio;
    if (!bio.openRead(std::move(pem))) {
        CHECKF("");
        return false;
    }
    return loadPublicKey(bio);
}

bool RSAWrapper::loadPublicKey(Bio& bio) {
    if (d_key != nullptr || bio.bio() == nullptr) {
        CHECKF("");
        return false;
    }
    EVP_PKEY* key = readRsaPublicKey(bio.bio());
    if (key == nullptr) {
        // Public key texts come from peers.
        NS_LOG_LIMITED(NS_CORE::LOG_WARN, "%s", opensslErrorText());
        // The queue is cleared after the text is logged, so the peer's failure does not show up in
        // later error texts.
        ERR_clear_error();
        return false;
    }
    d_key = key;
    d_has_private = false;
    return true;
}

bool RSAWrapper::loadPrivateKey(GConstBuf pem, const std::string& passPhrase) {
    if (d_key != nullptr) {
        CHECKF("");
        return false;
    }
    Bio bio;
    if (!bio.openRead(std::move(pem))) {
        CHECKF("");
        return false;
    }
    return loadPrivateKey(bio, passPhrase);
}

bool RSAWrapper::loadPrivateKey(Bio& bio, const std::string& passPhrase) {
    if (d_key != nullptr || bio.bio() == nullptr) {
        CHECKF("");
        return false;
    }
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.bio(), nullptr, &passPhraseCallback,
                                            const_cast<std::string*>(&passPhrase));
    // Valid text holding a key of another type is refused like unreadable text.
    if (key == nullptr || !EVP_PKEY_is_a(key, "RSA")) {
        EVP_PKEY_free(key);
        NS_LOG(NS_CORE::LOG_WARN, "%s", opensslErrorText());
        ERR_clear_error();
        return false;
    }
    d_key = key;
    d_has_private = true;
    return true;
}

bool RSAWrapper::writePublicKey(Bio& bio) const {
    if (d_key == nullptr || bio.bio() == nullptr) {
        CHECKF("");
        return false;
    }
    unsigned char* der = nullptr;
    const int length = i2d_PublicKey(d_key, &der);
    if (length <= 0) {
        CHECKF(opensslErrorText());
        return false;
    }
    // Writes an "RSA PUBLIC KEY" block of PKCS #1 DER with no headers, the same form
    // readRsaPublicKey accepts, so written texts load back.
    const int written = PEM_write_bio(bio.bio(), PEM_STRING_RSA_PUBLIC, "", der, length);
    OPENSSL_free(der);
    if (written <= 0) {
        CHECKF(opensslErrorText());
        return false;
    }
    return true;
}

GUniqueBuf RSAWrapper::publicKeyPem() const {
    if (d_key == nullptr) {
        CHECKF("");
        return GUniqueBuf();
    }
    // The cached text is copied into a new buffer on every call.
    if (d_public_pem)
        return GUniqueBuf(d_public_pem->data(), static_cast<std::int32_t>(d_public_pem->size()));
    Bio bio;
    if (!bio.openWrite()) {
        NS_LOG_AT(NS_CORE::LOG_WARN);
        return GUniqueBuf();
    }
    if (!writePublicKey(bio)) return GUniqueBuf();
    return bio.contents();
}

// The text is stored once as a shared const string, and clone and share pass the same pointer on.
// The cache stays valid because a held key is never replaced by a load, and generateKeys clears
// the cache.
bool RSAWrapper::cachePublicKeyPem() {
    if (d_key == nullptr) {
        CHECKF("");
        return false;
    }
    if (d_public_pem) return true;
    const GUniqueBuf pem = publicKeyPem();
    if (pem.empty()) return false;
    d_public_pem =
        std::make_shared<const std::string>(pem.chars(), static_cast<std::size_t>(pem.size()));
    return true;
}

bool RSAWrapper::writePrivateKey(Bio& bio, const std::string& passPhrase) const {
    if (d_key == nullptr || !d_has_private || bio.bio() == nullptr) {
        CHECKF("");
        return false;
    }
    // An empty pass phrase would make OpenSSL ask on the terminal; the key never leaves in clear.
    if (passPhrase.empty() || passPhrase.size() > 1024) {
        CHECKF("pass phrase");
        return false;
    }
    // Writes the traditional PKCS #1 form encrypted with triple DES in CBC mode under the phrase.
    // loadPrivateKey reads it back given the same phrase.
    if (PEM_write_bio_PrivateKey_traditional(
            bio.bio(), d_key, EVP_des_ede3_cbc(),
            reinterpret_cast<const unsigned char*>(passPhrase.data()),
            static_cast<int>(passPhrase.size()), nullptr, nullptr) != 1) {
        CHECKF(opensslErrorText());
        CHECKF("");
        return false;
    }
    return true;
}

GUniqueBuf RSAWrapper::privateKeyPem(const std::string& passPhrase) const {
    if (d_key == nullptr || !d_has_private) {
        CHECKF("");
        return GUniqueBuf();
    }
    Bio bio;
    if (!bio.openWrite()) {
        NS_LOG_AT(NS_CORE::LOG_WARN);
        return GUniqueBuf();
    }
    if (!writePrivateKey(bio, passPhrase)) return GUniqueBuf();
    return bio.contents();
}

std::string RSAWrapper::fingerprint() const {
    if (d_key == nullptr) {
        CHECKF("");
        return std::string();
    }
    std::string out = keyFingerprint(d_key);
    if (out.empty()) CHECKF("");
    return out;
}

bool RSAWrapper::publicKeyFingerprint(GBufView pem, std::string& fingerprint) {
    // The output is cleared first, so every false result leaves it empty. Each failure site has
    // its own static line limiter.
    fingerprint.clear();
    cryptInit();
    // The text is the peer's: every line here goes through its site's limit.
    if (pem.empty()) {
        static NS_CORE::RateLimitedLine s_empty;
        if (s_empty.admit()) NS_LOG_AT(NS_CORE::LOG_WARN);
        return false;
    }
    Bio bio;
    if (!bio.openRead(GConstBuf(pem.data(), pem.size()))) {
        static NS_CORE::RateLimitedLine s_unopened;
        if (s_unopened.admit()) NS_LOG_AT(NS_CORE::LOG_WARN);
        return false;
    }
    EVP_PKEY* key = readRsaPublicKey(bio.bio());
    if (key == nullptr) {
        ERR_clear_error();
        static NS_CORE::RateLimitedLine s_unreadable;
        if (s_unreadable.admit()) NS_LOG_AT(NS_CORE::LOG_WARN);
        return false;
    }
    fingerprint = keyFingerprint(key);
    EVP_PKEY_free(key);
    return !fingerprint.empty();
}

std::string RSAWrapper::digestInfoBlock(GBufView digest) {
    // The block is 15 prefix bytes plus 16 digest bytes, 31 in all. Any other digest size gives an
    // empty string, which both raw callers report as a failed check.
    if (digest.size() != kDigestLength) return std::string();
    std::string block(reinterpret_cast<const char*>(kDigestInfoPrefix), sizeof(kDigestInfoPrefix));
    block.append(digest.chars(), kDigestLength);
    return block;
}

GUniqueBuf RSAWrapper::sign(const void* data, std::size_t length) const {
    // Empty input is refused before digesting: only data with a length is signed.
    if (d_key == nullptr || !d_has_private || data == nullptr || length == 0) {
        CHECKF("");
        return GUniqueBuf();
    }
    GUniqueBuf md = MessageDigest::digest(data, length);
    if (md.empty()) {
        CHECKF("");
        return GUniqueBuf();
    }
    return rawSign(md.view());
}

GUniqueBuf RSAWrapper::rawSign(GBufView digest) const {
    if (d_key == nullptr || !d_has_private) {
        CHECKF("");
        return GUniqueBuf();
    }
    const std::string block = digestInfoBlock(digest);
    if (block.empty()) {
        CHECKF(NS_CORE::format("%d", digest.size()));
        return GUniqueBuf();
    }
    // The block is padded and signed as it is (no digest set on the context): OpenSSL's own
    // DigestInfo encoding would insist on a 20-byte SHA-1 value.
    EVP_PKEY_CTX* ctx = rsaContext(d_key);
    // The buffer is the modulus size in bytes (128 for a 1024-bit key) and is shrunk to the length
    // OpenSSL reports.
    GUniqueBuf signature(EVP_PKEY_get_size(d_key), 0, 0);
    std::size_t length = static_cast<std::size_t>(signature.size());
    const bool ok =
        ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
        EVP_PKEY_sign(ctx, signature.data(), &length,
                      reinterpret_cast<const unsigned char*>(block.data()), block.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        NS_LOG(NS_CORE::LOG_WARN, "%s", opensslErrorText());
        ERR_clear_error();
        return GUniqueBuf();
    }
    signature.resize(static_cast<std::int32_t>(length));
    return signature;
}

bool RSAWrapper::verify(const void* data, std::size_t length, const void* signature,
                        std::size_t signatureLength) const {
    if (d_key == nullptr || data == nullptr || length == 0) {
        CHECKF("");
        return false;
    }
    GUniqueBuf md = MessageDigest::digest(data, length);
    if (md.empty()) {
        CHECKF("");
        return false;
    }
    return rawVerify(md.view(), signature, signatureLength);
}

bool RSAWrapper::rawVerify(GBufView digest, const void* signature,
                           std::size_t signatureLength) const {
    if (d_key == nullptr) {
        CHECKF("");
        return false;
    }
    const std::string block = digestInfoBlock(digest);
    if (block.empty()) {
        CHECKF(NS_CORE::format("%d", digest.size()));
        return false;
    }
    // A missing signature comes from the peer, so it is a plain false with no check.
    if (signature == nullptr || signatureLength == 0) return false;
    EVP_PKEY_CTX* ctx = rsaContext(d_key);
    // Recovery strips the padding and returns the signed bytes.
    GUniqueBuf opened(EVP_PKEY_get_size(d_key), 0, 0);
    std::size_t length = static_cast<std::size_t>(opened.size());
    const bool ok =
        ctx != nullptr && EVP_PKEY_verify_recover_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
        EVP_PKEY_verify_recover(ctx, opened.data(), &length,
                                static_cast<const unsigned char*>(signature), signatureLength) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        // A refused signature is peer data, not a fault: leave no stale error behind.
        ERR_clear_error();
        return false;
    }
    // The signature holds only if the recovered bytes are exactly the 31-byte block, equal in
    // length and in content.
    return length == block.size() && std::memcmp(opened.data(), block.data(), block.size()) == 0;
}

// EVP_PKEY_dup gives an independent key object, so the copy can be reset without touching this
// one. An empty source gives an empty copy without a check.
RSAWrapper RSAWrapper::clone() const {
    cryptInit();
    RSAWrapper copy;
    if (d_key == nullptr) return copy;
    EVP_PKEY* key = EVP_PKEY_dup(d_key);
    if (key == nullptr) {
        CHECKF(opensslErrorText());
        return RSAWrapper();
    }
    copy.d_key = key;
    copy.d_has_private = d_has_private;
    // The cached text is const, so both wrappers can point at it.
    copy.d_public_pem = d_public_pem;
    return copy;
}

RSAWrapper RSAWrapper::share() const {
    RSAWrapper copy;
    if (d_key == nullptr) return copy;
    // Both wrappers now hold a reference to one EVP_PKEY; each reset frees its own reference, and
    // the last one frees the key.
    if (EVP_PKEY_up_ref(d_key) != 1) {
        CHECKF(opensslErrorText());
        return RSAWrapper();
    }
    copy.d_key = d_key;
    copy.d_has_private = d_has_private;
    copy.d_public_pem = d_public_pem;
    return copy;
}

}  // namespace NS_CRYPT
