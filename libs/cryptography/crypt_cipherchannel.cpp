/*
 * Runs a handshake and then an encrypted byte stream between two peers. The constructor builds
 * this end's init message into d_pending: a header, the Diffie-Hellman public key text, an
 * optional RSA public key text, and a truncated SHA-512 trailer. rxPush buffers the peer's bytes
 * and drives handleInit, then handleSignature when the peer sent an RSA key, until setUp makes the
 * channel Up. Plain text given to txPush before Up waits in d_queued and is pushed after the
 * pending handshake bytes. Every failure goes through fail, which leaves the channel Down, and no
 * path leaves Down afterwards.
 */
#include "crypt_cipherchannel.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core_assert.h"
#include "core_littleendian.h"
#include "core_log.h"
#include "core_ratelimitedcheck.h"
#include "core_string.h"
#include "core_varargs.h"
#include "crypt_cryptinit.h"
#include "crypt_diffiehellman.h"
#include "utl_hash.h"
#include "utl_ratelimitedline.h"

namespace NS_CRYPT {

namespace {

// The pinned peer key as last read from a peer's init on this thread.
struct PinnedKey {
    // The peer's RSA public key text exactly as it arrived, compared byte for byte with the key
    // text in later inits.
    std::string text;
    // The key loaded from that text, shared with every channel on this thread that receives the
    // same text.
    RSAWrapper key;
    std::string fingerprint;
};

// Thread-local, so channels on different threads never touch one another's pinned key. There is
// one slot per thread, overwritten whenever a pinned key is read afresh.
PinnedKey& lastPinnedKey() {
    thread_local PinnedKey s_key;
    return s_key;
}

using NS_CORE::getLe16;
using NS_CORE::getLe32;
using NS_CORE::putLe16;
using NS_CORE::putLe32;

// Hashes a alone, or a followed by b after copying both into one buffer. Because an empty b means
// a alone, sha512(x, empty) equals sha512(x).
GUniqueBuf sha512(GBufView a, GBufView b = GBufView()) {
    if (b.empty()) return NS_UTL::Hash::sha512(a.data(), a.size());
    GUniqueBuf joined(0, 0, a.size() + b.size());
    joined.append(a);
    joined.append(b);
    return NS_UTL::Hash::sha512(joined.data(), joined.size());
}

// The first bytes of a peer's text, control characters shown as ".", and how many were left
// out: a peer must not be able to fill the log or forge lines in it.
std::string cappedText(GBufView text) {
    const std::int32_t shown = std::min(text.size(), CipherChannel::kMaxLoggedPeerBytes);
    std::string out(text.chars(), static_cast<std::size_t>(shown));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f) c = '.';
    if (text.size() > shown)
        out += NS_CORE::format("... (%d more bytes not shown)", text.size() - shown);
    return out;
}

// Uses the same cap as cappedText, but as a hex dump, with the count of left-out bytes and the
// total on a line of their own.
std::string cappedHexDump(GBufView bytes) {
    const std::int32_t shown = std::min(bytes.size(), CipherChannel::kMaxLoggedPeerBytes);
    std::string out = NS_CORE::String::hexDump(bytes.data(), shown);
    if (bytes.size() > shown)
        out +=
            NS_CORE::format("\n... %d of %d bytes not shown", bytes.size() - shown, bytes.size());
    return out;
}

}  // namespace

// A value outside the enum is reported and named "?".
std::string CipherChannel::errorName(Error error) {
    switch (error) {
        case ErrorNone:
            return "none";
        case Corrupt:
            return "corrupt";
        case Unsupported:
            return "unsupported";
        case Signature:
            return "signature";
        case Fingerprint:
            return "fingerprint";
    }
    CHECKF(NS_CORE::format("%d", static_cast<int>(error)));
    return "?";
}

// Joins the kind and the detail with a colon, for example "corrupt:init hash failed".
std::string CipherChannel::errorText() const { return errorName(d_error) + ":" + d_error_text; }

CipherChannel::CipherChannel(Config config) : d_config(std::move(config)) {
    cryptInit();
    GCHECK(d_config.cipherPolicy().isValid());

    {
        // The group is read once per process; only the key pair is made afresh.
        const EvpPkey& params = DiffieHellman::sharedParams();
        GCHECK(!params.empty());
        d_own_dh = DiffieHellman::generateKey(params);
    }
    // If key generation failed, the init carries an empty DH text, and the peer's handleInit
    // refuses a zero DH length.
    GUniqueBuf dhText = d_own_dh.empty() ? GUniqueBuf() : d_own_dh.toPem();

    GUniqueBuf rsaText;
    if (!d_config.rsaKey().empty()) {
        if (d_config.rsaKey().hasPrivate()) {
            rsaText = d_config.rsaKey().publicKeyPem();
        } else {
            // A key that cannot sign would promise a signature block that never comes.
            CHECKF("local key without private part");
            d_config.rsaKey() = RSAWrapper();
        }
    }
    // Both lengths travel as 16-bit fields, so neither text may exceed 0xffff bytes.
    GCHECK(dhText.size() <= 0xffff && rsaText.size() <= 0xffff);

    // Little-endian layout: magic at 0, DH method at 4, DH text length at 6, RSA text length at 8,
    // extra length at 10 (always 0 from this end), cipher mask at 12, and the policy's bytes
    // written from 16. Byte 5 stays zero.
    std::uint8_t header[kInitHeaderSize] = {};
    putLe32(header, kInitMagic);
    header[4] = 1;  // Diffie-Hellman method
    putLe16(header + 6, static_cast<std::uint16_t>(dhText.size()));
    putLe16(header + 8, static_cast<std::uint16_t>(rsaText.size()));
    putLe16(header + 10, 0);
    std::uint32_t mask = 0;
    d_config.cipherPolicy().toHeader(mask, header + 16);
    putLe32(header + 12, mask);

    d_pending = GUniqueBuf(0, 0, kInitHeaderSize + dhText.size() + rsaText.size() + kTrailerSize);
    d_pending.append(GBufView(header, sizeof(header)));
    d_pending.append(dhText.view());
    d_pending.append(rsaText.view());
    // d_own_hash is kept whole for handleInit's key derivation. Only its first kTrailerSize bytes
    // go on the wire, and the peer compares them with its own hash of the same bytes.
    d_own_hash = sha512(d_pending.view());
    if (d_own_hash.size() >= kTrailerSize) {
        d_pending.append(GBufView(d_own_hash.data(), kTrailerSize));
    } else {
        CHECKF("no init hash");
        static const std::uint8_t kNoHash[kTrailerSize] = {};
        d_pending.append(GBufView(kNoHash, kTrailerSize));
    }
}

CipherChannel::~CipherChannel() = default;

// Records the error kind and text and makes the channel Down. It returns false so that callers can
// return its result directly.
bool CipherChannel::fail(Error error, const char* text) {
    d_error = error;
    d_error_text = text;
    d_state = Down;
    return false;
}

// Drops n handled bytes from the front of d_received, so the next part of the handshake starts at
// d_received.data().
void CipherChannel::dropReceived(std::int32_t n) { d_received.adjust(n, 0); }

// plainText is set to how many plain bytes this push made readable. While Up, bytes go straight to
// the rx stream. During the handshake they are buffered and the current state's handler runs; that
// handler may finish the handshake and pass any bytes after it to the rx stream.
bool CipherChannel::rxPush(GConstBuf data, std::int32_t& plainText) {
    plainText = 0;
    switch (d_state) {
        case Up: {
            const std::uint64_t before = d_rx->plainTextProduced();
            if (!d_rx->pushCipherText(std::move(data))) {
                // The peer's bytes caused it: reported, but one peer must not flood the log.
                CHECKF_RATELIMITED("");
                return fail(Corrupt, "failed pushing ciphertext");
            }
            plainText = static_cast<std::int32_t>(d_rx->plainTextProduced() - before);
            return true;
        }
        case Down:
            CHECKF("");
            return false;
        case AwaitInit:
        case AwaitSignature:
            break;
    }
    if (!data.empty()) {
        // Grow geometrically: a peer sending its handshake in small pieces must not cost a
        // reallocation per piece.
        if (d_received.tailroom() < data.size())
            d_received.reserve(0, std::max(data.size(), std::min(d_received.size(), 1 << 20)));
        d_received.append(data.view());
    }
    const bool ok = d_state == AwaitInit ? handleInit() : handleSignature();
    if (!ok) {
        GCHECK(isDown());
        return false;
    }
    // The rx stream only receives bytes in setUp, so its whole total is what this push made
    // readable. While the channel still awaits the signature, that total is zero.
    if (d_rx) plainText = static_cast<std::int32_t>(d_rx->plainTextProduced());
    return true;
}

// Fills peerFingerprint: copied from known when one is given, otherwise computed from keyText, and
// empty when there is no key text. It then accepts a match with check.expected, either whole or as
// a prefix. On a mismatch the policy decides, and an empty expected value never counts as a match.
bool CipherChannel::checkRemotePublicKey(const FingerprintCheck& check, GBufView keyText,
                                         std::string& peerFingerprint, const std::string* known) {
    if (known != nullptr) {
        // known may point at peerFingerprint itself, in which case the copy is skipped.
        if (known != &peerFingerprint) peerFingerprint = *known;
    } else if (peerFingerprint.clear();
               !keyText.empty() && !RSAWrapper::publicKeyFingerprint(keyText, peerFingerprint)) {
        NS_LOG_LIMITED(NS_CORE::LOG_WARN, "failed generating public key string from '%s'",
                       cappedText(keyText));
        CHECKF_RATELIMITED("");
        return false;
    }
    // With prefixMatch, an expected "ab12" matches a fingerprint "ab12cd..."; without it, only an
    // equal string matches.
    const bool match =
        !check.expected.empty() &&
        (check.prefixMatch ? peerFingerprint.compare(0, check.expected.size(), check.expected) == 0
                           : peerFingerprint == check.expected);
    if (match) return true;
    switch (check.policy) {
        case FingerprintPolicy::Ignore:
            return true;
        case FingerprintPolicy::Reject:
            NS_LOG_LIMITED(NS_CORE::LOG_WARN,
                           "rejecting mismatched fingerprint (expected '%s', got '%s')",
                           check.expected, peerFingerprint);
            return false;
        case FingerprintPolicy::Ask:
            if (!check.verifier) {
                CHECKF("no verifier");
                return false;
            }
            // The verifier sees the peer's fingerprint and the expected one, and its answer is
            // final.
            return check.verifier(peerFingerprint, check.expected);
        case FingerprintPolicy::Warn:
            NS_LOG_LIMITED(NS_CORE::LOG_WARN,
                           "accepting mismatched fingerprint (expected '%s', got '%s')",
                           check.expected, peerFingerprint);
            return true;
    }
    // A policy value outside the enum is reported and refused.
    CHECKF(NS_CORE::format("%d", static_cast<int>(check.policy)));
    return false;
}

// Each of the kKeySize bytes is hash[i] XOR secret[i], or hash[i] alone past the end of the
// secret. For example, secret 0x0f 0xf0 with hash 0xff 0x00 0x11 gives 0xf0 0xf0 0x11 for a
// three-byte key. It returns empty when the hash is shorter than the key.
GUniqueBuf CipherChannel::deriveKey(GBufView secret, GBufView hash) {
    GUniqueBuf key(CipherStream::kKeySize);
    if (hash.size() < CipherStream::kKeySize) {
        CHECKF(NS_CORE::format("%d", hash.size()));
        return GUniqueBuf();
    }
    for (std::int32_t i = 0; i < CipherStream::kKeySize; ++i) {
        const std::uint8_t h = hash.data()[i];
        key.data()[i] = i < secret.size() ? static_cast<std::uint8_t>(secret.data()[i] ^ h) : h;
    }
    return key;
}

// Returns true without consuming anything until the whole init has arrived. On success it appends
// this end's signature block to d_pending when this end has an RSA key. It then moves to
// AwaitSignature if the peer sent a key, or goes straight to setUp otherwise.
bool CipherChannel::handleInit() {
    if (d_received.size() < kInitHeaderSize) return true;
    const std::uint8_t* h = d_received.data();
    const std::uint32_t magic = getLe32(h);
    const std::int32_t dhLen = getLe16(h + 6);
    const std::int32_t pubLen = getLe16(h + 8);
    const std::int32_t extraLen = getLe16(h + 10);
    // Each length is at most 0xffff, so the 64-bit sum cannot overflow. A header promising a body
    // of kMaxInitBody or more fails at once instead of being waited for.
    const std::int64_t body = static_cast<std::int64_t>(dhLen) + pubLen + extraLen;
    if (magic != kInitMagic || dhLen == 0 || body >= kMaxInitBody)
        return fail(Corrupt, "Init validation failed");
    // For example, dhLen 500, pubLen 300 and extraLen 0 give kInitHeaderSize + 800 signed bytes,
    // followed by the kTrailerSize trailer.
    const auto signedSize = static_cast<std::int32_t>(kInitHeaderSize + body);
    const std::int32_t messageSize = signedSize + kTrailerSize;
    if (d_received.size() < messageSize) return true;

    // The hash covers the header and the whole body. Its full value is kept for h1 and d_h2 below.
    GUniqueBuf peerHash = sha512(GBufView(h, signedSize));
    if (peerHash.size() < kTrailerSize ||
        std::memcmp(peerHash.data(), h + signedSize, kTrailerSize) != 0)
        return fail(Corrupt, "init hash failed");

    const CipherPolicy remote = CipherPolicy::fromHeader(getLe32(h + 12), h + 16);
    if (!remote.isValid()) {
        CHECKF_RATELIMITED("invalid cipher policy");
        return fail(Corrupt, "invalid cipher policy");
    }
    int selected = CipherNone;
    if (!CipherPolicy::selectCipher(selected, d_config.cipherPolicy(), remote)) {
        // Any peer can cause this at will: the dump and the report's line share one limit.
        static NS_CORE::RateLimitedCheck s_noMatch(NS_FILE_STEM, __LINE__);
        const bool loud = s_noMatch.admit();
        if (loud) NS_LOG(NS_CORE::LOG_CRIT, "%s", cappedHexDump(d_received.view()));
        s_noMatch.report(loud, "CHECKF", 0,
                         NS_CORE::format("no cipher match - local=(%s), remote=(%s)",
                                         d_config.cipherPolicy().toString(), remote.toString()));
        return fail(Unsupported, "no cipher match");
    }
    // Streams are built below only for these two ciphers; any other selection is reported and
    // refused.
    if (selected != CipherGcm128 && selected != CipherRaw) {
        CHECKF(cipherName(selected));
        return fail(Unsupported, "unhandled cipher");
    }

    const GBufView dhText(h + kInitHeaderSize, dhLen);
    if (dhText.empty()) return fail(Corrupt, "dh_buf is empty");
    // The RSA text follows the DH text. Any extraLen bytes after it are hashed but otherwise
    // skipped.
    const GBufView rsaText(h + kInitHeaderSize + dhLen, pubLen);

    // The pinned peer's key text, once read, is not read again: the same text brings the same
    // key, shared, with its fingerprint (each thread keeps its own).
    PinnedKey& pinned = lastPinnedKey();
    // A match lets the stored fingerprint and key stand in for parsing and fingerprinting this
    // text again.
    const bool known = pubLen != 0 && !pinned.key.empty() &&
                       pinned.text.size() == static_cast<std::size_t>(pubLen) &&
                       std::memcmp(pinned.text.data(), rsaText.data(), pinned.text.size()) == 0;
    std::string fingerprint;
    // A peer that sends no key has an empty fingerprint, which never matches, so the policy
    // decides for that peer too.
    if (!checkRemotePublicKey(d_config.fingerprintCheck(), rsaText, fingerprint,
                              known ? &pinned.fingerprint : nullptr))
        return fail(Fingerprint, "fingerprint mismatch");
    // The peer's key is read and its size checked before anything costly is done for this peer
    // (the key agreement, this end's signature, the check of the peer's).
    if (known) {
        d_peer_key = pinned.key.share();
    } else if (pubLen != 0) {
        if (!d_peer_key.loadPublicKey(GConstBuf(rsaText))) {
            CHECKF_RATELIMITED("");
            return fail(Corrupt, "failed loading public key");
        }
        int modulusBits = 0;
        int exponentBits = 0;
        // withinPeerLimits reports the sizes it found, so the refusal can log them.
        if (!d_peer_key.withinPeerLimits(modulusBits, exponentBits)) {
            NS_LOG_LIMITED(NS_CORE::LOG_WARN,
                           "refusing peer key (modulus %d bits, exponent %d bits)", modulusBits,
                           exponentBits);
            return fail(Unsupported, "unsupported public key");
        }
        // Only the key this end pins is kept: any other may be anyone's, once.
        const FingerprintCheck& check = d_config.fingerprintCheck();
        // Only an exact match is pinned, not a prefix match.
        if (!check.expected.empty() && fingerprint == check.expected) {
            pinned.text.assign(rsaText.chars(), static_cast<std::size_t>(pubLen));
            pinned.key = d_peer_key.share();
            pinned.fingerprint = fingerprint;
        }
    }

    // Byte 4 must be 1, the only method the constructor writes.
    if (h[4] != 1) {
        NS_LOG_LIMITED(NS_CORE::LOG_WARN, "unhandled dh_method (%d)", static_cast<int>(h[4]));
        return fail(Unsupported, "unhandled dh method");
    }

    EvpPkey peerDh;
    if (!peerDh.fromPem(dhText.data(), static_cast<std::size_t>(dhText.size()))) {
        NS_LOG_LIMITED(NS_CORE::LOG_WARN, "failed loading peer_key");
        return fail(Corrupt, "bad peer key");
    }
    GUniqueBuf secret;
    if (!DiffieHellman::makeSecret(secret, d_own_dh, peerDh)) {
        NS_LOG_LIMITED(NS_CORE::LOG_WARN, "failed making DH secret");
        return fail(Corrupt, "could not construct secret");
    }

    // h1 hashes own-then-peer and d_h2 hashes peer-then-own, so the peer's h1 equals this end's
    // d_h2 and the reverse. This end's tx key therefore matches the peer's rx key, and the
    // signature each end makes over its h1 is checked by the other end over its d_h2.
    GUniqueBuf h1 = sha512(d_own_hash.view(), peerHash.view());
    d_h2 = sha512(peerHash.view(), d_own_hash.view());

    if (selected == CipherRaw) {
        d_tx = std::make_unique<CipherStream>(CipherStream::Raw, GConstBuf());
        d_rx = std::make_unique<DecipherStream>(CipherStream::Raw, GConstBuf());
    } else {
        d_tx = std::make_unique<CipherStream>(CipherStream::GCM_128,
                                              GConstBuf(deriveKey(secret.view(), h1.view())));
        d_rx = std::make_unique<DecipherStream>(CipherStream::GCM_128,
                                                GConstBuf(deriveKey(secret.view(), d_h2.view())));
    }
    const bool streamsMade =
        d_tx->type() != CipherStream::None && d_rx->type() != CipherStream::None;
    GCHECK_MSG(streamsMade, cipherName(selected));

    // h1 depends on the peer's hash, so the signature cannot be made before the peer's init
    // arrives. The signature block is appended to whatever part of d_pending has not yet been
    // pulled.
    if (!d_config.rsaKey().empty()) {
        GUniqueBuf signature =
            d_config.rsaKey().sign(h1.data(), static_cast<std::size_t>(h1.size()));
        if (signature.empty()) {
            CHECKF("");
            return fail(Corrupt, "failed generating signature");
        }
        std::uint8_t sigHeader[kSignatureHeaderSize];
        putLe32(sigHeader, kSignatureMagic);
        putLe32(sigHeader + 4, static_cast<std::uint32_t>(signature.size()));
        d_pending.append(GBufView(sigHeader, sizeof(sigHeader)));
        d_pending.append(signature.view());
    }
    d_cipher = selected;

    // The init is dropped first so that handleSignature reads the signature block from the front
    // of d_received, which may already hold it.
    if (pubLen != 0) {
        d_remote_fingerprint = fingerprint;
        d_state = AwaitSignature;
        dropReceived(messageSize);
        return handleSignature();
    }
    // A peer without an RSA key sends no signature block, so the channel goes Up at once.
    dropReceived(messageSize);
    return setUp();
}

bool CipherChannel::handleSignature() {
    // Waits without consuming until the header has arrived and then the whole block. The length is
    // bounded before any waiting, so a bad length fails at once.
    if (d_received.size() < kSignatureHeaderSize) return true;
    const std::uint8_t* h = d_received.data();
    const std::uint32_t length = getLe32(h + 4);
    if (getLe32(h) != kSignatureMagic || length < 1 || length > kMaxSignature)
        return fail(Signature, "Signature validation failed");
    const auto blockSize = static_cast<std::int32_t>(kSignatureHeaderSize + length);
    if (d_received.size() < blockSize) return true;
    // The peer signed its own h1, which is this end's d_h2.
    if (!d_peer_key.verify(d_h2.data(), static_cast<std::size_t>(d_h2.size()),
                           h + kSignatureHeaderSize, length)) {
        // Anyone who has seen the peer's key can send it with a signature that fails.
        CHECKF_RATELIMITED("");
        return fail(Signature, "Verification failed");
    }
    dropReceived(blockSize);
    return setUp();
}

// The order matters. Leftover handshake bytes go into the tx stream before the queued plain text,
// so the peer sees them first. Handshake-only state is then released, and bytes received after the
// handshake go to the rx stream.
bool CipherChannel::setUp() {
    if (!d_pending.empty() && !d_tx->pushHeader(GConstBuf(std::move(d_pending)))) {
        CHECKF("");
        return fail(Corrupt, "internal error in setUp (tx.pushHeader)");
    }
    for (const GUniqueBuf& plain : d_queued) {
        if (!d_tx->pushPlainText(plain.view())) {
            CHECKF("");
            return fail(Corrupt, "internal error in setUp (tx.pushPlainText)");
        }
    }
    // The DH key, this end's hash and the queue are not needed once the channel is Up.
    d_own_dh.reset();
    d_own_hash = GUniqueBuf();
    d_queued.clear();
    d_queued_bytes = 0;
    d_pending = GUniqueBuf();

    // What follows the handshake in the same push is the start of the peer's record stream.
    if (!d_received.empty() && !d_rx->pushCipherText(GConstBuf(std::move(d_received)))) {
        // The peer's bytes: reported, through the site's limit of lines.
        CHECKF_RATELIMITED("");
        return fail(Corrupt, "internal error in setUp (rx.pushCipherText)");
    }
    d_received = GUniqueBuf();
    d_h2 = GUniqueBuf();
    d_peer_key.reset();
    cryptInit();
    d_state = Up;
    return true;
}

// Reports zero until Up, because the rx stream has received nothing before setUp.
std::int32_t CipherChannel::rxPlainTextSize() const {
    return d_state == Up ? d_rx->plainTextSize() : 0;
}

// out's size on entry is the most to pull, and it is cut to what is available. For example, an out
// of 100 bytes with 40 available pulls 40. An empty out, or nothing available, pulls nothing.
void CipherChannel::rxPull(GUniqueBuf& out) {
    if (d_state != Up) {
        CHECKF("");
        out.resize(0);
        return;
    }
    const std::int32_t available = d_rx->plainTextSize();
    if (out.size() > available) out.resize(available);
    if (out.empty()) return;
    if (!d_rx->pullPlainText(out)) {
        CHECKF("");
        return;
    }
    // Counts only the bytes actually handed out.
    d_rx_delivered += static_cast<std::uint64_t>(out.size());
}

// Before Up, plain text is copied into d_queued, up to kMaxQueuedPlainText bytes in all. A push
// that would pass that limit is refused whole and leaves the queue as it was.
bool CipherChannel::txPush(const void* data, std::int32_t length) {
    switch (d_state) {
        case Up:
            if (!d_tx->pushPlainText(GBufView(data, length)))
                return fail(Corrupt, "failed in txPush");
            return true;
        case Down:
            // Accepting bytes that can never be sent would report a failure as success.
            return false;
        case AwaitInit:
        case AwaitSignature:
            break;
    }
    if (length <= 0) return true;
    if (d_queued_bytes + length > kMaxQueuedPlainText) return false;
    d_queued.emplace_back(data, length);
    d_queued_bytes += length;
    return true;
}

// Before Up, only the pending handshake bytes count. Once Up, what counts is what the tx stream
// holds, either queued or as open plain text.
bool CipherChannel::hasTxCipherText() const {
    switch (d_state) {
        case Up:
            return d_tx->queuedBytes() > 0 || d_tx->openPlainText() > 0;
        case Down:
            CHECKF("");
            return false;
        default:
            return !d_pending.empty();
    }
}

std::int32_t CipherChannel::txCipherTextSize() const {
    switch (d_state) {
        case Up:
            return d_tx->queuedBytes() + d_tx->openPlainText();
        case Down:
            CHECKF("");
            return 0;
        default:
            return d_pending.size();
    }
}

// For callers that do not need the plain-text count.
GUniqueBuf CipherChannel::txPull() {
    std::int32_t ignored = 0;
    return txPull(ignored);
}

// Before Up, hands over all of d_pending at once. When Up, plainTextPulled is the number of plain
// bytes the returned cipher text carries, taken from the stream's running total.
GUniqueBuf CipherChannel::txPull(std::int32_t& plainTextPulled) {
    plainTextPulled = 0;
    switch (d_state) {
        case Up: {
            const std::uint64_t before = d_tx->plainTextPulled();
            GUniqueBuf piece = d_tx->pullCipherText();
            plainTextPulled = static_cast<std::int32_t>(d_tx->plainTextPulled() - before);
            return piece;
        }
        case Down:
            CHECKF("");
            return GUniqueBuf();
        default:
            return std::move(d_pending);
    }
}

}  // namespace NS_CRYPT
