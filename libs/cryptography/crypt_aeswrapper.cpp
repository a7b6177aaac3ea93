/*
 * Drives an AES-128 OpenSSL context through one message at a time. An init step checks the state
 * and lengths and keys the context, optional GCM authenticated data follows, and update and final
 * calls run through process. process grows a GUniqueBuf, writes the result at its end or start,
 * and trims it to the bytes produced. d_direction holds the state: init needs None, process needs
 * Encrypt or Decrypt, and a final step, whether it succeeds or fails, returns it to None. A copy
 * of the last key and its direction lets a repeated init set only the IV.
 */
#include "crypt_aeswrapper.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <utility>

#include "core_assert.h"
#include "core_log.h"
#include "core_varargs.h"
#include "utl_ratelimitedline.h"

namespace NS_CRYPT {

namespace {
// Used to size the output room in process; it is 16 for both key sizes.
constexpr std::int64_t kBlock = 16;  // AES block length, whatever the key size
}

// The key size is fixed at 128 bits and padding is on, so keys must be 16 bytes long.
AESWrapper::AESWrapper(Mode mode) : AESContext(Key128, mode, 1) {}

AESWrapper::~AESWrapper() { forgetKey(); }

// The base move runs first, but it takes only the base members, so this object's own fields can
// still be read from other.
AESWrapper::AESWrapper(AESWrapper&& other) noexcept
    : AESContext(std::move(other)),
      d_direction(other.d_direction),
      d_output_mode(other.d_output_mode),
      d_keyed_direction(other.d_keyed_direction),
      d_keyed_key(other.d_keyed_key) {
    // Wipes the source's key copy so that only one object keeps the bytes.
    other.forgetKey();
}

AESWrapper& AESWrapper::operator=(AESWrapper&& other) noexcept {
    if (this == &other) return *this;
    AESContext::operator=(std::move(other));
    d_direction = other.d_direction;
    d_output_mode = other.d_output_mode;
    d_keyed_direction = other.d_keyed_direction;
    d_keyed_key = other.d_keyed_key;
    // Same as in the move constructor: the moved-from wrapper can no longer take the keyed
    // shortcut and holds no key bytes.
    other.forgetKey();
    return *this;
}

// OPENSSL_cleanse wipes the bytes in a way the compiler cannot drop, and the None direction stops
// any later init from matching the stale copy.
void AESWrapper::forgetKey() {
    d_keyed_direction = None;
    OPENSSL_cleanse(d_keyed_key.data(), d_keyed_key.size());
}

std::string AESWrapper::directionText(Direction direction) {
    switch (direction) {
        case None:
            return "None";
        case Encrypt:
            return "Encrypt";
        case Decrypt:
            return "Decrypt";
    }
    // Unlike the base's text helpers, an unknown value is shown as its number without reporting a
    // check.
    return NS_CORE::format("%d", static_cast<int>(direction));
}

std::string AESWrapper::outputModeText(OutputMode mode) {
    switch (mode) {
        case Truncate:
            return "Truncate";
        case Append:
            return "Append";
    }
    return NS_CORE::format("%d", static_cast<int>(mode));
}

std::string AESWrapper::toString() const {
    return NS_CORE::format("%s (%s,%s)", AESContext::toString(), directionText(d_direction),
                           outputModeText(d_output_mode));
}

// Every refusal happens before the context is touched, so a refused call leaves d_direction None
// and the key copy as it was.
bool AESWrapper::initCommon(Direction direction, GBufView key, GBufView iv) {
    if (d_ctx == nullptr) {
        CHECKF("");
        return false;
    }
    // Blocks a second init before the current message has had its final step.
    if (d_direction != None) {
        CHECKF(NS_CORE::format("%d", static_cast<int>(d_direction)));
        return false;
    }
    if (direction != Encrypt && direction != Decrypt) {
        CHECKF(NS_CORE::format("%d", static_cast<int>(direction)));
        return false;
    }
    if (key.size() != d_key_length) {
        CHECKF(NS_CORE::format("%d", key.size()));
        return false;
    }
    if (iv.size() != d_iv_length) {
        CHECKF(NS_CORE::format("%d", iv.size()));
        return false;
    }
    const auto* k = static_cast<const unsigned char*>(key.data());
    // Modes without an IV (ECB) get a null IV pointer instead of a pointer to an empty view.
    const auto* v = d_iv_length == 0 ? nullptr : static_cast<const unsigned char*>(iv.data());
    const auto keyLength = static_cast<std::size_t>(key.size());
    // The shortcut applies only when the last successful init used this direction and these exact
    // key bytes; comparing bytes, not pointers, means a key in a new buffer still matches.
    const bool keyed = d_keyed_direction == direction && keyLength <= d_keyed_key.size() &&
                       std::memcmp(d_keyed_key.data(), k, keyLength) == 0;
    // With a cipher and key of nullptr, OpenSSL keeps the key schedule it already has and only
    // takes the new IV.
    const int ok = direction == Encrypt
                       ? (keyed ? EVP_EncryptInit_ex(d_ctx, nullptr, nullptr, nullptr, v)
                                : EVP_EncryptInit_ex(d_ctx, d_cipher, nullptr, k, v))
                       : (keyed ? EVP_DecryptInit_ex(d_ctx, nullptr, nullptr, nullptr, v)
                                : EVP_DecryptInit_ex(d_ctx, d_cipher, nullptr, k, v));
    // A failed init may leave the context half keyed, so the stored key is dropped and the next
    // init must rekey in full.
    if (ok != 1) {
        forgetKey();
        CHECKF("");
        return false;
    }
    if (!keyed) {
        // Re-initialising with a cipher resets the context, so the padding choice is applied
        // again.
        if (d_padding == 0) EVP_CIPHER_CTX_set_padding(d_ctx, 0);
        forgetKey();
        // The key is always 16 bytes here, so it always fits the 32-byte copy.
        if (keyLength <= d_keyed_key.size()) {
            std::memcpy(d_keyed_key.data(), k, keyLength);
            d_keyed_direction = direction;
        }
    }
    d_direction = direction;
    // Each message starts in Append; a Truncate choice must be set again after every init.
    d_output_mode = Append;
    return true;
}

bool AESWrapper::init(Direction direction, GBufView key, GBufView iv) {
    if (d_mode == GCM && direction == Decrypt) {
        CHECKF("AES:GCM Decrypt requires tag");
        return false;
    }
    return initCommon(direction, key, iv);
}

bool AESWrapper::initGCMDecrypt(GBufView key, GBufView iv, GBufView tag) {
    if (d_mode != GCM) {
        CHECKF(toString());
        return false;
    }
    // The tag is checked before initialising, so that a refusal leaves the direction None.
    if (tag.size() != kTagLength) {
        CHECKF(NS_CORE::format("%d", tag.size()));
        return false;
    }
    if (!initCommon(Decrypt, key, iv)) return false;
    // The expected tag is set before any ciphertext, so the final step can compare against it.
    if (EVP_CIPHER_CTX_ctrl(d_ctx, EVP_CTRL_GCM_SET_TAG, kTagLength,
                            const_cast<std::uint8_t*>(tag.data())) == 0) {
        CHECKF("");
        // The context is keyed but has no tag, so the state goes back to None and a new init is
        // required.
        d_direction = None;
        return false;
    }
    return true;
}

bool AESWrapper::addAuthData(GBufView aad) {
    if (d_mode != GCM || (d_direction != Encrypt && d_direction != Decrypt) || d_ctx == nullptr) {
        CHECKF(toString());
        return false;
    }
    // An empty AAD needs no OpenSSL call and is accepted without one.
    if (aad.size() == 0) return true;
    int n = 0;
    // A null output buffer makes this update count as authenticated data instead of cipher input.
    if (EVP_CipherUpdate(d_ctx, nullptr, &n, static_cast<const unsigned char*>(aad.data()),
                         aad.size()) != 1) {
        CHECKF("");
        return false;
    }
    return true;
}

bool AESWrapper::update(const void* input, std::size_t length, GUniqueBuf& output) {
    return process(output, false, input, length);
}

bool AESWrapper::finish(const void* input, std::size_t length, GUniqueBuf& output) {
    if (d_mode == GCM && d_direction == Encrypt) {
        CHECKF("AES:GCM Encrypt returns tag");
        return false;
    }
    return process(output, true, input, length);
}

bool AESWrapper::finishGCMEncrypt(GUniqueBuf& output, GUniqueBuf& tag, const void* input,
                                  std::size_t length) {
    if (d_direction != Encrypt || d_mode != GCM) {
        CHECKF(toString());
        return false;
    }
    // The final step already sets the direction to None; the context still holds the tag, so it
    // can be read afterwards.
    if (!process(output, true, input, length)) return false;
    // The tag buffer is sized before OpenSSL writes into it.
    tag.resize(kTagLength);
    if (EVP_CIPHER_CTX_ctrl(d_ctx, EVP_CTRL_GCM_GET_TAG, kTagLength, tag.data()) == 0) {
        CHECKF("");
        return false;
    }
    return true;
}

// Shared by update and the final calls; final also runs the OpenSSL Final step and ends the
// message.
bool AESWrapper::process(GUniqueBuf& output, bool final, const void* input, std::size_t length) {
    if (d_direction != Encrypt && d_direction != Decrypt) {
        CHECKF(NS_CORE::format("%d", static_cast<int>(d_direction)));
        return false;
    }
    if (d_ctx == nullptr) {
        CHECKF("");
        return false;
    }
    // With the 100 MiB limit, the size arithmetic below stays within the int32 sizes GUniqueBuf
    // takes.
    if (length > kMaxInput) {
        CHECKF(NS_CORE::format("%u", static_cast<std::uint64_t>(length)));
        return false;
    }
    const std::int64_t len = static_cast<std::int64_t>(length);
    // One block more than the input, plus a padding block on the final step: 17 bytes with final
    // gives 16*(1+1+1)=48.
    const std::int64_t room = kBlock * (len / kBlock + (final ? 1 : 0) + 1);
    const std::int32_t before = output.size();
    // Example: Append on a 32-byte buffer with 8 bytes of GCM input writes at offset 32, room 32,
    // grows the buffer to 64, then trims it to 40; Truncate writes at 0 and trims to 8.
    const std::int64_t offset = d_output_mode == Append ? before : 0;
    if (output.size() < offset + room)
        output.adjust(0, static_cast<std::int32_t>(offset + room - output.size()));
    auto* out = static_cast<unsigned char*>(output.data()) + offset;
    const auto* in = static_cast<const unsigned char*>(input);
    const bool encrypt = d_direction == Encrypt;
    std::int64_t produced = 0;

    if (len > 0) {
        int n = 0;
        const int r = encrypt ? EVP_EncryptUpdate(d_ctx, out, &n, in, static_cast<int>(len))
                              : EVP_DecryptUpdate(d_ctx, out, &n, in, static_cast<int>(len));
        if (r != 1) {
            CHECKF("");
            // A failed update shrinks the output back to its size before the call.
            output.adjust(0, before - output.size());
            return false;
        }
        produced += n;
    }
    if (final) {
        int n = 0;
        const int r = encrypt ? EVP_EncryptFinal_ex(d_ctx, out + produced, &n)
                              : EVP_DecryptFinal_ex(d_ctx, out + produced, &n);
        if (r != 1) {
            // A failure while encrypting points to a local fault and reports a check; a failure
            // while decrypting comes from the received data.
            if (encrypt) {
                CHECKF("");
            } else {
                // A record that does not authenticate is the peer's doing, at will.
                static NS_UTL::RateLimitedLine s_line;
                // One static limiter is shared by all wrappers in the process, so a stream of bad
                // records cannot flood the log.
                if (s_line.admit())
                    NS_LOG(NS_CORE::LOG_WARN, "failed decrypt final (%s)", toString());
            }
            // A failed final still ends the message, so the next init is accepted.
            d_direction = None;
            // Plaintext that failed authentication never reaches the caller.
            output.adjust(0, before - output.size());
            return false;
        }
        d_direction = None;
        produced += n;
    }
    // Drops the unused room: the output ends right after the bytes actually produced.
    output.adjust(0, static_cast<std::int32_t>(offset + produced - output.size()));
    return true;
}

}  // namespace NS_CRYPT
