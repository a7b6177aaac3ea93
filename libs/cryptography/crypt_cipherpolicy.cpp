/*
 * Cipher policies pair an ordered priority list with a supported set, and setPriority and
 * setSupported each put every priority id back into the set, whichever of them runs last.
 * selectCipher intersects two policies' supported sets and picks an id from their priority lists.
 * toHeader and fromHeader convert a policy to and from a 32-bit mask plus four priority bytes; on
 * read, only gcm128 and raw are kept. CipherChannelConfig holds a policy with an RSA key and a
 * fingerprint check, and calls cryptInit when built from a policy.
 */
#include "crypt_cipherpolicy.h"

#include <algorithm>
#include <utility>

#include "core_assert.h"
#include "core_log.h"
#include "core_ratelimitedcheck.h"
#include "core_varargs.h"
#include "crypt_cryptinit.h"
#include "utl_ratelimitedline.h"

namespace NS_CRYPT {

std::string cipherName(int id) {
    switch (id) {
        case CipherNone:
            return "none";
        case CipherGcm128:
            return "gcm128";
        case CipherRaw:
            return "raw";
        default:
            // Unknown ids come back as decimal text, so 7 gives "7".
            return NS_CORE::format("%d", id);
    }
}

CipherPolicy::CipherPolicy(std::vector<int> priority, std::unordered_set<int> supported) {
    setPriority(std::move(priority));
    setSupported(std::move(supported));
}

void CipherPolicy::setPriority(std::vector<int> priority) {
    d_priority = std::move(priority);
    // setSupported re-adds these ids as well, because it replaces the whole set; this keeps
    // isValid's rule that every priority id is supported.
    for (int id : d_priority) d_supported.insert(id);
}

void CipherPolicy::setSupported(std::unordered_set<int> supported) {
    d_supported = std::move(supported);
    for (int id : d_priority) d_supported.insert(id);
}

bool CipherPolicy::isValid() const {
    // An empty priority list passes all_of, so a policy with only a supported set is valid.
    if (d_supported.empty()) return false;
    return std::all_of(d_priority.begin(), d_priority.end(),
                       [this](int id) { return d_supported.count(id) != 0; });
}

// A client sends no priority list, which leaves the choice to a server's list in selectCipher.
bool CipherPolicy::isValidForClient() const { return !d_supported.empty() && d_priority.empty(); }

bool CipherPolicy::isValidForServer() const {
    return !d_supported.empty() && !d_priority.empty() && isValid();
}

std::string CipherPolicy::toString() const {
    std::string out;
    bool first = true;
    // The set's iteration order is unspecified, so the same policy can print in different orders.
    for (int id : d_supported) {
        out += first ? "supported:" : ",";
        out += cipherName(id);
        first = false;
    }
    if (d_priority.empty()) {
        out += ", priority:-";
    } else {
        out += ", priority:";
        for (int id : d_priority) {
            out += cipherName(id);
            out += ",";
        }
    }
    return out;
}

bool CipherPolicy::selectCipher(int& id, const CipherPolicy& local, const CipherPolicy& remote) {
    if (!local.isValid() || !remote.isValid()) {
        CHECKF(NS_CORE::format("local=(%s), remote=(%s)", local.toString(), remote.toString()));
        return false;
    }
    std::unordered_set<int> common;
    for (int c : local.d_supported)
        if (remote.d_supported.count(c) != 0) common.insert(c);
    if (common.empty()) return false;

    // Points into local.d_priority, which stays alive because local is held by const reference for
    // the whole call.
    const int* localChoice = nullptr;
    for (const int& c : local.d_priority) {
        if (common.count(c) != 0) {
            localChoice = &c;
            break;
        }
    }
    for (int c : remote.d_priority) {
        if (common.count(c) == 0) continue;
        // Example: local priority [raw], remote [gcm128, raw], both supported by both sides.
        // gcm128 differs from raw and logs a warning, then raw matches. With no local list, the
        // first common remote id wins.
        if (localChoice == nullptr || c == *localChoice) {
            id = c;
            return true;
        }
        // The remote policy is the peer's to choose, on every connect.
        static NS_UTL::RateLimitedLine s_line;
        // The static limiter is shared by every call, so repeated mismatches across connects are
        // throttled together.
        if (NS_CORE::isLogEnabled(NS_CORE::LOG_WARN) && s_line.admit())
            NS_LOG_CTX(NS_CORE::LOG_WARN, "CRYPT::CipherChannel::CipherPolicy::selectCipher",
                       "cipher priority mismatch (%s) vs (%s)", local.toString(),
                       remote.toString());
    }
    // Reached when no remote entry matches. The local choice wins; with neither list giving a
    // common id, it returns false and leaves id untouched.
    if (localChoice != nullptr) {
        id = *localChoice;
        return true;
    }
    return false;
}

void CipherPolicy::toHeader(std::uint32_t& mask, std::uint8_t priority[4]) const {
    mask = 0;
    // The bit is the id modulo 32, so {1, 2} gives mask 6, and id 33 would share bit 1.
    for (int c : d_supported) mask |= 1u << (static_cast<std::uint32_t>(c) % 32u);
    for (std::size_t i = 0; i < 4; ++i)
        priority[i] = i < d_priority.size() ? static_cast<std::uint8_t>(d_priority[i]) : 0;
}

CipherPolicy CipherPolicy::fromHeader(std::uint32_t mask, const std::uint8_t priority[4]) {
    std::vector<int> list;
    for (int i = 0; i < 4; ++i) {
        const int c = priority[i];
        if (c == 0) continue;
        // The header comes from the peer, which can send any id at will: reported, but
        // through the per-site limit of log lines.
        if (c == CipherGcm128 || c == CipherRaw)
            list.push_back(c);
        else
            CHECKF_RATELIMITED(NS_CORE::format("%d", c));
    }
    std::unordered_set<int> set;
    for (int bit = 0; bit < 32; ++bit) {
        if ((mask & (1u << bit)) == 0) continue;
        if (bit == CipherGcm128 || bit == CipherRaw)
            set.insert(bit);
        else
            CHECKF_RATELIMITED(NS_CORE::format("%d", bit));
    }
    CipherPolicy policy;
    policy.setPriority(std::move(list));
    // Runs after setPriority, so a priority id missing from the mask still ends up supported.
    policy.setSupported(std::move(set));
    return policy;
}

CipherChannelConfig::CipherChannelConfig(CipherPolicy policy) : d_policy(std::move(policy)) {
    cryptInit();
}

CipherChannelConfig::~CipherChannelConfig() = default;

CipherChannelConfig::CipherChannelConfig(const CipherChannelConfig& other)
    : d_policy(other.d_policy), d_key(other.d_key.clone()), d_fingerprint(other.d_fingerprint) {}

CipherChannelConfig& CipherChannelConfig::operator=(const CipherChannelConfig& other) {
    if (this != &other) {
        d_policy = other.d_policy;
        d_key = other.d_key.clone();
        d_fingerprint = other.d_fingerprint;
    }
    return *this;
}

CipherChannelConfig::CipherChannelConfig(CipherChannelConfig&& other) noexcept = default;
CipherChannelConfig& CipherChannelConfig::operator=(CipherChannelConfig&& other) noexcept = default;

bool CipherChannelConfig::setRsaKey(RSAWrapper key) {
    // A policy that supports nothing refuses the key, and d_key is left unchanged.
    if (d_policy.supported().empty()) {
        CHECKF("");
        return false;
    }
    d_key = std::move(key);
    return true;
}

bool CipherChannelConfig::setFingerprint(FingerprintCheck check) {
    if (d_policy.supported().empty()) {
        CHECKF("");
        return false;
    }
    d_fingerprint = std::move(check);
    return true;
}

}  // namespace NS_CRYPT
