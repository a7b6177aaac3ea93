// One OpenSSL cipher context with a fixed AES key size, mode and padding.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>

#include "core_uniquebuf.h"

namespace NS_CRYPT {

class AESContext {
public:
    enum KeySize : std::int32_t { Key128 = 0, Key256 = 1 };
    enum Mode : std::int32_t { CBC = 0, ECB = 1, CFB = 2, CTR = 3, GCM = 4 };

    // Throws std::exception (after a failed check) for an unknown key size or mode, or when
    // no cipher context can be made.
    AESContext(KeySize keySize, Mode mode, std::int32_t padding = 1);
    ~AESContext();
    AESContext(const AESContext&) = delete;
    AESContext& operator=(const AESContext&) = delete;
    AESContext(AESContext&& other) noexcept;
    AESContext& operator=(AESContext&& other) noexcept;

    void releaseContext();

    // "AES:128:GCM:PAD"
    std::string toString() const;
    // IV-length random bytes from OpenSSL's generator; empty when the mode takes no IV.
    GUniqueBuf makeIV() const;

    static std::int32_t ivLength(Mode mode);
    static std::string keySizeText(KeySize keySize);
    static std::string modeText(Mode mode);

    KeySize keySize() const { return d_key_size; }
    Mode mode() const { return d_mode; }
    std::int32_t padding() const { return d_padding; }
    std::int32_t keyLength() const { return d_key_length; }
    std::int32_t ivLength() const { return d_iv_length; }
    bool hasContext() const { return d_ctx != nullptr; }

protected:
    EVP_CIPHER_CTX* d_ctx = nullptr;
    const EVP_CIPHER* d_cipher = nullptr;  // process-wide, not owned
    KeySize d_key_size;
    Mode d_mode;
    std::int32_t d_padding;
    std::int32_t d_key_length;
    std::int32_t d_iv_length;
};

}  // namespace NS_CRYPT
