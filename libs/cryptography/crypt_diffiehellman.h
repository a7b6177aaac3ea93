// Diffie-Hellman key agreement on one fixed published group, and protective random bytes.
#pragma once

#include <cstdint>
#include <string_view>

#include "core_uniquebuf.h"
#include "crypt_evppkey.h"

namespace NS_CRYPT {

// The 2048-bit MODP group with 256-bit prime-order subgroup of RFC 5114 section 2.3.
// No state of its own: each operation stands alone.
class DiffieHellman {
public:
    // The group parameters read from their text now, or an empty holder.
    static EvpPkey params();
    // The group parameters read once per process (the first call reads them; any thread may
    // call it). OpenSSL keys are safe to share for reading, and a key pair is only ever made
    // from them, so every connection can use this one object instead of reading the text again.
    // Empty when the text could not be read (reported on the first call).
    static const EvpPkey& sharedParams();
    // A fresh key pair in the group of params, or an empty holder.
    static EvpPkey generateKey(const EvpPkey& params);
    // Whether two keys are of the same kind and group (equal p and g).
    static bool sameGroup(const EvpPkey& a, const EvpPkey& b);
    // The shared secret (big-endian, no leading zero bytes); secret is emptied first. A peer
    // key of another group (or kind) is refused before any arithmetic, one whose public value
    // is out of range or outside the subgroup of order q before the derivation.
    static bool makeSecret(GUniqueBuf& secret, const EvpPkey& ownKey, const EvpPkey& peerKey);
    // The group as PEM text of the PKCS #3 parameters (768 characters).
    static std::string_view groupPem();
};

// n bytes from OpenSSL's generator (IVs, key material); an empty buffer for n == 0 or when
// the generator fails, after a failed check.
GUniqueBuf randomBytes(std::int32_t n);

}  // namespace NS_CRYPT
