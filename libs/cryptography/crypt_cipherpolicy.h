// What a cipher channel is told before it starts: the ciphers it accepts and prefers, the RSA
// key it signs with, and how it checks the peer's key fingerprint. The channel names these
// NS_CRYPT::CipherChannel::CipherPolicy, ::FingerprintPolicy, ::FingerprintCheck and ::Config.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "crypt_rsawrapper.h"

namespace NS_CRYPT {

// Cipher ids as they travel in the handshake.
enum CipherId : int { CipherNone = 0, CipherGcm128 = 1, CipherRaw = 2 };

// "none", "gcm128", "raw", or the number as text.
std::string cipherName(int id);

class CipherPolicy {
public:
    CipherPolicy() = default;
    CipherPolicy(std::vector<int> priority, std::unordered_set<int> supported);

    // Replaces the priority list, then adds each of its ids to the supported set.
    void setPriority(std::vector<int> priority);
    // Replaces the supported set, then adds every priority id back to it.
    void setSupported(std::unordered_set<int> supported);

    const std::vector<int>& priority() const { return d_priority; }
    const std::unordered_set<int>& supported() const { return d_supported; }

    bool isValid() const;
    bool isValidForClient() const;
    bool isValidForServer() const;
    // "supported:gcm128,raw, priority:gcm128," (supported ids in the set's order).
    std::string toString() const;

    // The end with a priority list decides; when both have one the local choice wins.
    static bool selectCipher(int& id, const CipherPolicy& local, const CipherPolicy& remote);

    // Handshake header form: a 32-bit mask of supported ids and the first four priority ids.
    void toHeader(std::uint32_t& mask, std::uint8_t priority[4]) const;
    // Ids other than 1 and 2 are reported and dropped.
    static CipherPolicy fromHeader(std::uint32_t mask, const std::uint8_t priority[4]);

private:
    std::vector<int> d_priority;
    std::unordered_set<int> d_supported;
};

// What to do when the peer's key fingerprint does not match the expected one.
enum class FingerprintPolicy : std::int32_t { Ignore = 0, Reject = 1, Ask = 2, Warn = 3 };

struct FingerprintCheck {
    std::string expected;
    bool prefixMatch = false;
    FingerprintPolicy policy = FingerprintPolicy::Ignore;
    // (peer fingerprint, expected fingerprint) -> accept; consulted under policy Ask.
    std::function<bool(const std::string&, const std::string&)> verifier;
};

class CipherChannelConfig {
public:
    explicit CipherChannelConfig(CipherPolicy policy);
    ~CipherChannelConfig();
    // Copies clone the local key.
    CipherChannelConfig(const CipherChannelConfig& other);
    CipherChannelConfig& operator=(const CipherChannelConfig& other);
    CipherChannelConfig(CipherChannelConfig&& other) noexcept;
    CipherChannelConfig& operator=(CipherChannelConfig&& other) noexcept;

    CipherPolicy& cipherPolicy() { return d_policy; }
    const CipherPolicy& cipherPolicy() const { return d_policy; }
    RSAWrapper& rsaKey() { return d_key; }
    const RSAWrapper& rsaKey() const { return d_key; }
    FingerprintCheck& fingerprintCheck() { return d_fingerprint; }
    const FingerprintCheck& fingerprintCheck() const { return d_fingerprint; }

    // Both are refused (reported, nothing changed) while the policy supports nothing.
    bool setRsaKey(RSAWrapper key);
    bool setFingerprint(FingerprintCheck check);

private:
    CipherPolicy d_policy;
    RSAWrapper d_key;
    FingerprintCheck d_fingerprint;
};

}  // namespace NS_CRYPT
