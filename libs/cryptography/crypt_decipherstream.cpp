/*
 * Reassembles a record stream from ciphertext that arrives in pieces of any size. pushCipherText
 * queues bytes and calls process only once at least bytesWanted have arrived. process checks the
 * initial header once, then peeks at each record's marker and length and passes each complete
 * record to processRecord. processRecord strips or decrypts the body, checks the trailing counter
 * and queues the plaintext for pullPlainText. Any failure goes through markCorrupt, which is
 * final, but plaintext already produced stays readable.
 */
#include "crypt_decipherstream.h"

#include <exception>
#include <utility>

#include "core_assert.h"
#include "core_littleendian.h"
#include "core_log.h"
#include "core_ratelimitedcheck.h"
#include "core_varargs.h"
#include "utl_ratelimitedline.h"

namespace NS_CRYPT {

namespace {

using NS_CORE::getLe16;
using NS_CORE::getLe32;

constexpr std::string_view kContext = "CRYPT::DecipherStream::process";

}  // namespace

// Sets the record header size that the initial header must announce for the chosen type; the key
// is checked only for the AES types.
DecipherStream::DecipherStream(Type type, GConstBuf key) : d_type(type), d_key(std::move(key)) {
    try {
        switch (d_type) {
            case CipherStream::Raw:
                d_record_header_size = CipherStream::kRawHeaderSize;
                break;
            case CipherStream::GCM_128:
            case CipherStream::CBC_128: {
                const bool gcm = d_type == CipherStream::GCM_128;
                d_aes = AESWrapper(gcm ? AESContext::GCM : AESContext::CBC);
                // A wrong key length turns the stream into type None, so every later call refuses
                // work.
                if (d_key.size() != CipherStream::kKeySize) {
                    CHECKF(NS_CORE::format("%d", d_key.size()));
                    d_type = CipherStream::None;
                    d_aes = AESWrapper(AESContext::CBC);
                    return;
                }
                d_record_header_size =
                    gcm ? CipherStream::kGcmHeaderSize : CipherStream::kCbcHeaderSize;
                break;
            }
            default:
                // None and unknown types refuse all work.
                CHECKF(NS_CORE::format("%d", static_cast<int>(d_type)));
                d_type = CipherStream::None;
                break;
        }
    } catch (const std::exception&) {
        CHECKF(NS_CORE::format("%d", static_cast<int>(d_type)));
        d_type = CipherStream::None;
    }
    // Whatever the type, the reader first waits for a whole initial header.
    d_bytes_wanted = CipherStream::kInitialHeaderSize;
}

DecipherStream::~DecipherStream() = default;

bool DecipherStream::pushCipherText(GConstBuf&& data) {
    if (d_type == CipherStream::None || d_corrupt) {
        // Nothing after a failed parse (or without a usable type) is ever read: keeping it
        // would only let a peer grow the buffer, and answering true would hide the failure.
        CHECKF(NS_CORE::format("%d", static_cast<int>(d_type)));
        return false;
    }
    // Below bytesWanted the bytes are only queued and the count is reduced. For example, wanting
    // 32 and receiving 10 leaves 22 wanted, with no parse.
    const std::int32_t n = data.size();
    d_input.push(std::move(data));
    if (n < d_bytes_wanted) {
        d_bytes_wanted -= n;
        return true;
    }
    return process();
}

bool DecipherStream::pullPlainText(GUniqueBuf& dest) {
    // Refuses rather than filling part of the buffer: the size of the caller's buffer is exactly
    // the amount taken.
    if (dest.size() > d_output.size()) {
        CHECKF(NS_CORE::format("%d>%d", dest.size(), d_output.size()));
        return false;
    }
    if (dest.empty()) return true;
    return d_output.read(dest.data(), static_cast<std::uint32_t>(dest.size()));
}

bool DecipherStream::process() {
    if (d_type == CipherStream::None || d_corrupt) {
        CHECKF(NS_CORE::format("%d", static_cast<int>(d_type)));
        return false;
    }
    // The initial header is parsed once per stream; after that, every call goes straight to the
    // record loop.
    if (d_await_initial) {
        if (d_input.size() < CipherStream::kInitialHeaderSize) {
            d_bytes_wanted = CipherStream::kInitialHeaderSize - d_input.size();
            return true;
        }
        std::uint8_t h[CipherStream::kInitialHeaderSize];
        if (!d_input.read(h, sizeof(h))) {
            CHECKF("");
            return markCorrupt();
        }
        const std::uint32_t magic = getLe32(h);
        // The type byte and the reserved bytes are not checked: the peer may leave them as it
        // likes.
        if (magic != CipherStream::kInitialMagic || h[4] != CipherStream::kInitialHeaderSize ||
            h[6] != d_record_header_size) {
            // The peer's bytes: one line per corrupt stream would let one peer fill the log.
            NS_LOG_CTX_LIMITED(NS_CORE::LOG_WARN, kContext, "invalid initial (%s)",
                               NS_CORE::format("%x:%d:%d:%d", magic, static_cast<int>(h[4]),
                                               static_cast<int>(h[5]), static_cast<int>(h[6])));
            return markCorrupt();
        }
        d_await_initial = false;
    }
    // Each pass handles one record. The loop ends only by asking for more bytes or by failing, so
    // one push can yield many records.
    for (;;) {
        if (d_input.size() < 4) {
            d_bytes_wanted = 4 - d_input.size();
            return true;
        }
        std::uint8_t start[4];
        // The four bytes are peeked, not read: if the record is still incomplete, they stay queued
        // and are examined again on the next call.
        if (!d_input.peek(start, sizeof(start))) {
            CHECKF("");
            return markCorrupt();
        }
        const std::uint16_t marker = getLe16(start);
        const std::uint16_t length = getLe16(start + 2);
        if (marker != CipherStream::kRecordMarker || length == 0) {
            // The peer's bytes: reported, through the per-site limit of log lines.
            CHECKF_RATELIMITED(NS_CORE::format("%04x:%d", marker, static_cast<int>(length)));
            return markCorrupt();
        }
        // need counts the header and the body, computed in 64 bits. For example, a Raw record of
        // length 9 with a 4-byte header needs 13 bytes.
        const std::int64_t need = static_cast<std::int64_t>(d_record_header_size) + length;
        if (d_input.size() < need) {
            // The reader waits only for the rest of this record, so smaller pushes skip parsing.
            d_bytes_wanted = static_cast<std::int32_t>(need - d_input.size());
            return true;
        }
        if (!processRecord(length)) {
            return markCorrupt();
        }
    }
}

// Clearing the input makes cipherTextHeld zero and stops refused data from piling up.
bool DecipherStream::markCorrupt() {
    d_corrupt = true;
    d_input.clear();
    return false;
}

// Consumes exactly one complete record, whose presence process has already checked. It turns the
// body into plaintext and compares the record's number with the next expected counter.
bool DecipherStream::processRecord(std::int32_t length) {
    const auto len = static_cast<std::uint32_t>(length);
    GConstBuf plain;
    std::uint32_t received = 0;
    switch (d_type) {
        case CipherStream::Raw: {
            d_input.consume(CipherStream::kRawHeaderSize);
            GConstBuf body = d_input.pop(len);
            // The body must hold at least one byte besides the trailing counter; a length of 4 is
            // only a counter and is refused.
            if (body.size() <= CipherStream::kCounterSize) {
                CHECKF_RATELIMITED(NS_CORE::format("%d", body.size()));
                return false;
            }
            const std::int32_t n = body.size() - CipherStream::kCounterSize;
            received = getLe32(body.data() + n);
            body.truncated(static_cast<std::uint32_t>(n));
            // A body that was exactly one received buffer is delivered in that buffer's memory.
            plain = std::move(body);
            break;
        }
        case CipherStream::GCM_128:
        case CipherStream::CBC_128: {
            const bool gcm = d_type == CipherStream::GCM_128;
            std::uint8_t h[CipherStream::kGcmHeaderSize];
            // Copies the header out so the IV and tag can be addressed. The IV starts after the
            // marker and length; for GCM the 12-byte IV is followed by the tag at offset 16.
            if (!d_input.read(h, static_cast<std::uint32_t>(d_record_header_size))) {
                CHECKF("");
                return false;
            }
            GConstBuf body = d_input.pop(len);
            if (body.empty()) {
                CHECKF("");
                return false;
            }
            if (gcm) {
                if (!d_aes.initGCMDecrypt(d_key.view(), GBufView(h + 4, 12),
                                          GBufView(h + 16, AESWrapper::kTagLength))) {
                    CHECKF("GCM_128 - failed initGCMDecrypt");
                    return false;
                }
            } else if (!d_aes.init(AESWrapper::Decrypt, d_key.view(), GBufView(h + 4, 16))) {
                CHECKF("CBC_128 - failed init");
                return false;
            }
            GUniqueBuf out(0, 0, body.size() + 32);
            // A wrong tag is logged by the wrapper.
            if (!d_aes.finish(body.data(), static_cast<std::size_t>(body.size()), out))
                return false;
            // Decrypted text must also be longer than the counter; this is checked after
            // decryption because only then is its length known.
            if (out.size() <= CipherStream::kCounterSize) {
                CHECKF_RATELIMITED(NS_CORE::format("%d", out.size()));
                return false;
            }
            const std::int32_t n = out.size() - CipherStream::kCounterSize;
            received = getLe32(out.data() + n);
            out.adjust(0, -CipherStream::kCounterSize);
            plain = GConstBuf(std::move(out));
            break;
        }
        default:
            CHECKF(NS_CORE::format("%d", static_cast<int>(d_type)));
            return false;
    }
    // Counters start at 1 and rise by one per record, so a repeated, skipped or reordered record
    // fails here. For example, after record 1, a record carrying 3 is compared with 2.
    ++d_counter;
    if (received != d_counter) {
        NS_LOG_CTX_LIMITED(NS_CORE::LOG_WARN, kContext,
                           " - block counter mismatch for %s: %d != %d",
                           CipherStream::typeName(d_type), received, d_counter);
        return false;
    }
    // Only records that pass every check add to the produced count and the output queue.
    d_plain_produced += static_cast<std::uint64_t>(plain.size());
    d_output.push(std::move(plain));
    return true;
}

}  // namespace NS_CRYPT
