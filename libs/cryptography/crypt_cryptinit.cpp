/*
 * Runs libcrypto's initialisation once per process, however many threads call it at the same
 * moment, and turns the oldest queued OpenSSL error of the calling thread into text.
 */
#include "crypt_cryptinit.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <mutex>

#include "core_assert.h"

namespace NS_CRYPT {

void cryptInit() {
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        // OpenSSL 3 registers its own exit-time clean-up; none is added here.
        const int ok =
            OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                                    OPENSSL_INIT_ADD_ALL_DIGESTS,
                                nullptr);
        if (ok != 1) CHECKF("OPENSSL_init_crypto failed");
    });
}

std::string opensslErrorText() {
    const unsigned long code = ERR_get_error();
    if (code == 0) return std::string();
    // ERR_error_string_n cuts the text to fit this buffer and terminates it, so a longer message
    // arrives shortened.
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return std::string(text);
}

}  // namespace NS_CRYPT
