// The process-wide answer to what every connection asks when it starts: which connection mode
// (Legacy, Raw, Encrypted) a connection of a given kind uses, which RSA key pair it signs with in
// the Encrypted mode, and which peer key it accepts.
//
// What a policy value holds of the key pair: one private copy of the key (not the caller's
// pair), made when the value is built, with its public key text written once beside it. Every
// connection gets a share of that copy by reference; nothing ever changes it, and it lives as
// long as the policy values and connections that hold it (in the bridge: the whole process).
// No PEM text of the private key and no pass phrase are kept: each connection used to decrypt
// and parse such a text when it started (about a millisecond of the loop per connect, even for
// one that never sends a byte), and since the decoded key is kept instead nothing reads it.
//
// The expected peer key comes from the deployment setting VESSMAR_PEER_FINGERPRINT (the
// 47-character fingerprint form, "0f:1e:..."): PeerFingerprint reads and checks it, the program
// refuses to start when it is malformed, and the installed policy carries it into every
// Encrypted connection. Unset, every peer key is accepted.
//
// All static functions take one process-wide mutex; any thread may call them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "crypt_cipherpolicy.h"
#include "crypt_rsawrapper.h"

namespace NS_COMIF {

// The deployment setting for the peer's key fingerprint.
class PeerFingerprint {
public:
    enum class Kind : std::int32_t { Unset = 0, Pinned = 1, Malformed = 2 };

    static constexpr const char* kVariable = "VESSMAR_PEER_FINGERPRINT";
    static constexpr std::size_t kLength = 47;  // 16 hex pairs joined by ':'

    PeerFingerprint() = default;  // Unset
    // null: Unset. 16 pairs of hex digits joined by ':' (either case; kept lower-case, as key
    // fingerprints are written): Pinned. Anything else, the empty text included: Malformed,
    // with the reason.
    static PeerFingerprint parse(const char* value);
    // parse() of the environment variable.
    static PeerFingerprint fromEnvironment();

    Kind kind() const { return d_kind; }
    bool isUnset() const { return d_kind == Kind::Unset; }
    bool isPinned() const { return d_kind == Kind::Pinned; }
    bool isMalformed() const { return d_kind == Kind::Malformed; }
    // Pinned: the expected fingerprint.
    const std::string& fingerprint() const { return d_fingerprint; }
    // Malformed: why, for the start-up line.
    const std::string& reason() const { return d_reason; }

    // What the cipher channel checks. Pinned: that exact fingerprint, no prefix match, Reject.
    // Malformed: Reject with no fingerprint that could match, so no peer is ever accepted.
    // Unset: the channel's defaults (Ignore), every peer key accepted.
    NS_CRYPT::FingerprintCheck check() const;

    // The start-up line: Unset one WARN line that no fingerprint is pinned, Pinned one INFO
    // line with the fingerprint, Malformed one CRIT line with the reason.
    void logStartUp() const;

private:
    Kind d_kind = Kind::Unset;
    std::string d_fingerprint;
    std::string d_reason;
};

class EncryptionPolicy {
public:
    enum class Mode : std::int32_t { Legacy = 0, Raw = 1, Encrypted = 2 };
    using Kind = std::int32_t;
    // The kind that payload connections ask for.
    static constexpr Kind PayloadConnectionKind = 1;

    // The process-wide instance's starting value: not set, default Encrypted, {0: Legacy,
    // 6: Raw}, no key, no pinned peer.
    EncryptionPolicy();
    ~EncryptionPolicy();
    EncryptionPolicy(const EncryptionPolicy&) = default;
    EncryptionPolicy& operator=(const EncryptionPolicy&) = default;
    EncryptionPolicy(EncryptionPolicy&&) = default;
    EncryptionPolicy& operator=(EncryptionPolicy&&) = default;

    // Default Encrypted, {0: Legacy, 3 to 6: Raw}, and a private copy of the key pair with its
    // public key text (none for an empty wrapper).
    static EncryptionPolicy createDefault(const NS_CRYPT::RSAWrapper& keyPair);

    // Adds or replaces one kind's mode; for chaining.
    EncryptionPolicy& setMode(Kind kind, Mode mode);
    // The expected peer key that every Encrypted connection checks; for chaining.
    EncryptionPolicy& setPeerFingerprint(PeerFingerprint peer);

    Mode modeFor(Kind kind) const;
    bool isNotSet() const { return d_not_set; }
    Mode defaultMode() const { return d_default_mode; }
    bool hasPrivateKey() const { return d_key != nullptr; }
    const PeerFingerprint& peerFingerprint() const { return d_peer_fingerprint; }

    // Replaces the process-wide instance with the value, not-set flag included.
    static void set(EncryptionPolicy policy);
    // set(createDefault(keyPair)); an empty wrapper: a fresh 2048-bit pair instead.
    static void setFromKey(const NS_CRYPT::RSAWrapper& keyPair);
    // The installed mode for the kind. Before anything was installed, a default from a fresh
    // 1024-bit pair is installed first, with one CRIT line.
    static Mode mode(Kind kind);
    // The installed key pair: a share of the copy made when the policy value was built, its
    // public key text kept with it. An empty wrapper when the policy holds no key.
    static NS_CRYPT::RSAWrapper privateKey();
    // The installed policy's peer check (see PeerFingerprint::check).
    static NS_CRYPT::FingerprintCheck peerFingerprintCheck();

    // "Legacy", "Raw", "Encrypted"; any other value "?" after a report.
    static const char* modeName(Mode mode);

private:
    friend struct EncryptionPolicyTestAccess;

    bool d_not_set = true;
    Mode d_default_mode = Mode::Encrypted;
    std::map<Kind, Mode> d_modes;
    // Made when the value was built; shared by the copies of the value and by every connection.
    std::shared_ptr<const NS_CRYPT::RSAWrapper> d_key;
    PeerFingerprint d_peer_fingerprint;
};

}  // namespace NS_COMIF
