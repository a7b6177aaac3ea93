/*
 * Holds the process-wide connection policy: the Mode each Kind of connection uses, the RSA key
 * pair for encrypted links, and the peer fingerprint to pin. One instance lives behind a
 * function-local static and a file-scope mutex. set replaces it whole, and the first time mode or
 * privateKey finds nothing set, they install a default built on a freshly generated 1024-bit pair.
 * PeerFingerprint turns an environment value into Unset, Pinned or Malformed, and each state maps
 * to a fingerprint check and a start-up log line.
 */
#include "comif_encryptionpolicy.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "core_assert.h"
#include "core_log.h"

namespace NS_COMIF {

namespace {

// Created before main, so that the first connection of any thread finds it.
std::mutex s_mutex;

EncryptionPolicy& instance() {
    // Every access in this file goes through a caller that holds s_mutex.
    static EncryptionPolicy s_instance;
    return s_instance;
}

// The instance, with a default installed first when nothing was installed yet. Called with the
// mutex held.
EncryptionPolicy& instanceWithDefault() {
    EncryptionPolicy& policy = instance();
    // createDefault clears the flag, so once this default is assigned the generation does not
    // repeat.
    if (policy.isNotSet()) {
        NS_CRYPT::RSAWrapper pair;
        if (!pair.generateKeys(1024)) CHECKF("");
        policy = EncryptionPolicy::createDefault(pair);
        NS_LOG_CTX(NS_CORE::LOG_CRIT, "Policy",
                   "NS_COMIF::EncryptionPolicy - policy not set, setting default (%s)",
                   EncryptionPolicy::modeName(policy.defaultMode()));
    }
    return policy;
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// ---- PeerFingerprint ------------------------------------------------------------------------

PeerFingerprint PeerFingerprint::parse(const char* value) {
    PeerFingerprint out;
    // A missing variable is Unset, which is kept apart from a malformed one.
    if (value == nullptr) return out;
    const std::string text(value);
    // Each failure returns with Malformed and a reason, and d_fingerprint stays empty.
    auto malformed = [&out](std::string reason) {
        out.d_kind = Kind::Malformed;
        out.d_reason = std::move(reason);
        return out;
    };
    // The expected form is pairs of hex digits separated by colons, e.g. "AB:cd", and the total
    // must be exactly kLength characters.
    if (text.size() != kLength)
        return malformed(NS_CORE::format("%u characters, expected %u",
                                         static_cast<std::uint32_t>(text.size()),
                                         static_cast<std::uint32_t>(kLength)));
    std::string lower(text);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Indexes 2, 5, 8 and so on must be ':'; every other index must be a hex digit.
        if (i % 3 == 2) {
            if (c != ':')
                return malformed(NS_CORE::format("':' expected at position %u",
                                                 static_cast<std::uint32_t>(i + 1)));
            continue;
        }
        if (!isHex(c))
            return malformed(NS_CORE::format("hexadecimal digit expected at position %u",
                                             static_cast<std::uint32_t>(i + 1)));
        // Folded to lower case, so "AB:cd" is stored as "ab:cd".
        if (c >= 'A' && c <= 'F') lower[i] = static_cast<char>(c - 'A' + 'a');
    }
    out.d_kind = Kind::Pinned;
    out.d_fingerprint = std::move(lower);
    return out;
}

PeerFingerprint PeerFingerprint::fromEnvironment() { return parse(std::getenv(kVariable)); }

NS_CRYPT::FingerprintCheck PeerFingerprint::check() const {
    NS_CRYPT::FingerprintCheck check;
    switch (d_kind) {
        case Kind::Unset:
            break;
        case Kind::Pinned:
            check.expected = d_fingerprint;
            check.prefixMatch = false;
            check.policy = NS_CRYPT::FingerprintPolicy::Reject;
            break;
        case Kind::Malformed:
            // Fail closed: nothing matches an empty expectation, and Reject refuses the rest.
            check.policy = NS_CRYPT::FingerprintPolicy::Reject;
            break;
    }
    return check;
}

void PeerFingerprint::logStartUp() const {
    switch (d_kind) {
        case Kind::Unset:
            NS_LOG_CTX(NS_CORE::LOG_WARN, "COMIF::PeerFingerprint",
                       "%s is not set - no peer fingerprint pinned, every peer key is accepted",
                       kVariable);
            return;
        case Kind::Pinned:
            NS_LOG_CTX(NS_CORE::LOG_INFO, "COMIF::PeerFingerprint",
                       "%s - accepting only the peer key %s", kVariable, d_fingerprint);
            return;
        case Kind::Malformed:
            NS_LOG_CTX(NS_CORE::LOG_CRIT, "COMIF::PeerFingerprint",
                       "%s is malformed (%s) - refusing every peer", kVariable, d_reason);
            return;
    }
}

// ---- EncryptionPolicy -----------------------------------------------------------------------

EncryptionPolicy::EncryptionPolicy() {
    // Kinds not listed here fall back to d_default_mode in modeFor.
    d_modes[0] = Mode::Legacy;
    d_modes[6] = Mode::Raw;
}

EncryptionPolicy::~EncryptionPolicy() = default;

EncryptionPolicy EncryptionPolicy::createDefault(const NS_CRYPT::RSAWrapper& keyPair) {
    EncryptionPolicy policy;
    policy.d_not_set = false;
    policy.d_default_mode = Mode::Encrypted;
    // Cleared and rebuilt so the constructor's entries play no part: kind 0 is Legacy, 3 through 6
    // are Raw, and every other kind is Encrypted.
    policy.d_modes.clear();
    policy.d_modes[0] = Mode::Legacy;
    for (Kind kind = 3; kind <= 6; ++kind) policy.d_modes[kind] = Mode::Raw;
    // An empty pair gives a policy without a key, and privateKey then returns an empty wrapper.
    if (keyPair.empty()) return policy;
    // A copy, not a share of the caller's pair: the caller may go on changing or freeing its
    // own, and the policy's must never change under the connections that share it.
    auto copy = std::make_shared<NS_CRYPT::RSAWrapper>(keyPair.clone());
    // A clone without the private half, or whose public PEM cannot be cached, is reported, and the
    // policy comes back without a key.
    if (copy->empty() || !copy->hasPrivate() || !copy->cachePublicKeyPem()) {
        CHECKF("");
        return policy;
    }
    policy.d_key = std::move(copy);
    return policy;
}

EncryptionPolicy& EncryptionPolicy::setMode(Kind kind, Mode mode) {
    d_modes[kind] = mode;
    return *this;
}

EncryptionPolicy& EncryptionPolicy::setPeerFingerprint(PeerFingerprint peer) {
    d_peer_fingerprint = std::move(peer);
    return *this;
}

EncryptionPolicy::Mode EncryptionPolicy::modeFor(Kind kind) const {
    const auto it = d_modes.find(kind);
    // With createDefault, modeFor(1) finds no entry and returns Encrypted, while modeFor(4)
    // returns Raw.
    return it == d_modes.end() ? d_default_mode : it->second;
}

void EncryptionPolicy::set(EncryptionPolicy policy) {
    std::lock_guard<std::mutex> lock(s_mutex);
    // Replaces everything at once: modes, default mode, key and fingerprint.
    instance() = std::move(policy);
}

void EncryptionPolicy::setFromKey(const NS_CRYPT::RSAWrapper& keyPair) {
    if (!keyPair.empty()) {
        set(createDefault(keyPair));
        return;
    }
    // An empty key gets a fresh 2048-bit pair instead; the lazy default in instanceWithDefault
    // uses 1024 bits.
    NS_CRYPT::RSAWrapper fresh;
    if (!fresh.generateKeys(2048)) CHECKF("");
    set(createDefault(fresh));
}

EncryptionPolicy::Mode EncryptionPolicy::mode(Kind kind) {
    std::lock_guard<std::mutex> lock(s_mutex);
    return instanceWithDefault().modeFor(kind);
}

NS_CRYPT::RSAWrapper EncryptionPolicy::privateKey() {
    std::shared_ptr<const NS_CRYPT::RSAWrapper> key;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        key = instanceWithDefault().d_key;  // shared: a set() meanwhile leaves this holder alone
    }
    if (!key) return NS_CRYPT::RSAWrapper();
    // share() runs after the lock is released, so the lock is held only while the pointer is
    // copied.
    return key->share();
}

NS_CRYPT::FingerprintCheck EncryptionPolicy::peerFingerprintCheck() {
    std::lock_guard<std::mutex> lock(s_mutex);
    // Unlike mode and privateKey, this installs no default.
    return instance().d_peer_fingerprint.check();
}

const char* EncryptionPolicy::modeName(Mode mode) {
    switch (mode) {
        case Mode::Legacy:
            return "Legacy";
        case Mode::Raw:
            return "Raw";
        case Mode::Encrypted:
            return "Encrypted";
    }
    // Reached only for a value outside the three enumerators.
    CHECKF("");
    return "?";
}

}  // namespace NS_COMIF
