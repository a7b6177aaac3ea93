/*
 * Builds and owns an OpenSSL cipher context for one AES key size and mode, using a cipher object
 * looked up once per process. The constructor turns the two enum values into indexes of a table of
 * ten cipher names and takes the fetched cipher from a shared cache. It then allocates a context
 * and turns padding off when asked; a failed lookup or allocation reports a check and throws.
 * Moves hand the context over and leave the source without one. The text helpers serve toString,
 * and ivLength also serves the constructor.
 */
#include "crypt_aescontext.h"

#include <openssl/evp.h>

#include <exception>
#include <mutex>

#include "core_assert.h"
#include "core_varargs.h"
#include "crypt_diffiehellman.h"
#include "crypt_cryptinit.h"

namespace NS_CRYPT {

namespace {

// Row length of the name table; Mode values 0 to 4 index its columns directly.
constexpr int kModes = 5;
// Row 0 is Key128 and row 1 is Key256, so the KeySize value is the row index.
constexpr const char* kCipherNames[2][kModes] = {
    {"AES-128-CBC", "AES-128-ECB", "AES-128-CFB", "AES-128-CTR", "AES-128-GCM"},
    {"AES-256-CBC", "AES-256-ECB", "AES-256-CFB", "AES-256-CTR", "AES-256-GCM"},
};

// Fetched once and kept for the life of the process, so that initialising a context per
// record does not search the provider tables each time.
const EVP_CIPHER* fetchCipher(int keySize, int mode) {
    // An entry stays nullptr when its fetch fails, and the constructor turns that into a throw.
    static const EVP_CIPHER* s_ciphers[2][kModes] = {};
    static std::once_flag s_once;
    // call_once fills all ten entries on the first call, even if threads race to construct
    // contexts.
    std::call_once(s_once, [] {
        for (int k = 0; k < 2; ++k)
            for (int m = 0; m < kModes; ++m)
                s_ciphers[k][m] = EVP_CIPHER_fetch(nullptr, kCipherNames[k][m], nullptr);
    });
    // Out-of-range enum values, such as a Mode cast from 7, give nullptr instead of reading
    // outside the table.
    if (keySize < 0 || keySize > 1 || mode < 0 || mode >= kModes) return nullptr;
    return s_ciphers[keySize][mode];
}

}  // namespace

// d_iv_length is set in the initialiser list, so an unknown mode already reports a check in
// ivLength before the cipher lookup fails and throws.
AESContext::AESContext(KeySize keySize, Mode mode, std::int32_t padding)
    : d_key_size(keySize),
      d_mode(mode),
      d_padding(padding),
      d_key_length(keySize == Key256 ? 32 : 16),
      d_iv_length(ivLength(mode)) {
    cryptInit();
    d_cipher = fetchCipher(keySize, mode);
    if (d_cipher == nullptr) {
        CHECKF(NS_CORE::format("length=%d,mode=%d", static_cast<int>(keySize),
                               static_cast<int>(mode)));
        throw std::exception();
    }
    d_ctx = EVP_CIPHER_CTX_new();
    if (d_ctx == nullptr) {
        CHECKF("");
        throw std::exception();
    }
    // OpenSSL pads by default, so only a padding of 0 needs a call.
    if (d_padding == 0) EVP_CIPHER_CTX_set_padding(d_ctx, 0);
}

AESContext::~AESContext() { releaseContext(); }

AESContext::AESContext(AESContext&& other) noexcept
    : d_ctx(other.d_ctx),
      d_cipher(other.d_cipher),
      d_key_size(other.d_key_size),
      d_mode(other.d_mode),
      d_padding(other.d_padding),
      d_key_length(other.d_key_length),
      d_iv_length(other.d_iv_length) {
    // Nulling the source's pointers keeps its destructor from freeing the context that now belongs
    // here.
    other.d_ctx = nullptr;
    other.d_cipher = nullptr;
}

AESContext& AESContext::operator=(AESContext&& other) noexcept {
    if (this == &other) return *this;
    // The context held so far is freed before the source's is taken, so it cannot leak.
    releaseContext();
    d_ctx = other.d_ctx;
    d_cipher = other.d_cipher;
    other.d_ctx = nullptr;
    other.d_cipher = nullptr;
    d_key_size = other.d_key_size;
    d_mode = other.d_mode;
    d_padding = other.d_padding;
    d_key_length = other.d_key_length;
    d_iv_length = other.d_iv_length;
    return *this;
}

// Safe to call more than once; a moved-from or released object just has nothing to free.
void AESContext::releaseContext() {
    if (d_ctx != nullptr) {
        EVP_CIPHER_CTX_free(d_ctx);
        d_ctx = nullptr;
    }
}

std::string AESContext::toString() const {
    return NS_CORE::format("AES:%s:%s%s", keySizeText(d_key_size), modeText(d_mode),
                           d_padding ? ":PAD" : "");
}

// ECB has an IV length of 0, so it gets an empty buffer and no random draw.
GUniqueBuf AESContext::makeIV() const {
    if (d_iv_length == 0) return GUniqueBuf();
    return randomBytes(d_iv_length);
}

std::int32_t AESContext::ivLength(Mode mode) {
    switch (mode) {
        case GCM:
            return 12;
        case ECB:
            return 0;
        case CBC:
        case CFB:
        case CTR:
            return 16;
    }
    // Reached only for a value outside the enum, which the switch does not name.
    CHECKF(NS_CORE::format("%d", static_cast<int>(mode)));
    return 0;
}

std::string AESContext::keySizeText(KeySize keySize) {
    switch (keySize) {
        case Key128:
            return "128";
        case Key256:
            return "256";
    }
    CHECKF(NS_CORE::format("%d", static_cast<int>(keySize)));
    return std::string();
}

std::string AESContext::modeText(Mode mode) {
    switch (mode) {
        case CBC:
            return "CBC";
        case ECB:
            return "ECB";
        case CFB:
            return "CFB";
        case CTR:
            return "CTR";
        case GCM:
            return "GCM";
    }
    CHECKF(NS_CORE::format("%d", static_cast<int>(mode)));
    return std::string();
}

}  // namespace NS_CRYPT
