/*
 * Turns plaintext into the sending byte stream described in the header. The constructor checks the
 * type and key, then opens the first record in a buffer that already holds the 32-byte initial
 * header, so that header leaves with the first record. pushPlainText feeds the open record and
 * closes it at d_max_plain bytes, queueing each closed record. pullCipherText hands out queued
 * blocks first, then closes whatever record is open. A record is always open while the stream is
 * usable, because finishRecord begins the next one straight away.
 */
#include "crypt_cipherstream.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "core_assert.h"
#include "core_littleendian.h"
#include "core_varargs.h"
#include "crypt_diffiehellman.h"

namespace NS_CRYPT {

namespace {

using NS_CORE::putLe16;
using NS_CORE::putLe32;

// Room for the initial header, the largest record header, a full record's body, the
// counter and a block of padding, so that a record never reallocates while it is built.
constexpr std::int32_t kRecordRoom = CipherStream::kInitialHeaderSize +
                                     CipherStream::kGcmHeaderSize + CipherStream::kMaxPlainText +
                                     CipherStream::kCounterSize + 64;

// Writes the 32-byte initial header: magic at bytes 0-3, size 32 at byte 4, type at byte 5, record
// header size at byte 6, and zeros after. For Raw this gives hex 99997777 20 01 04 followed by 25
// zero bytes.
void appendInitialHeader(GUniqueBuf& buf, CipherStream::Type type) {
    std::uint8_t header[CipherStream::kInitialHeaderSize] = {};
    putLe32(header, CipherStream::kInitialMagic);
    header[4] = static_cast<std::uint8_t>(CipherStream::kInitialHeaderSize);
    header[5] = static_cast<std::uint8_t>(type);
    header[6] = static_cast<std::uint8_t>(CipherStream::recordHeaderSize(type));
    buf.append(GBufView(header, sizeof(header)));
}

}  // namespace

// Any value outside the four named types is reported with its number and named "?".
std::string CipherStream::typeName(Type type) {
    switch (type) {
        case None:
            return "None";
        case Raw:
            return "Raw";
        case GCM_128:
            return "GCM_128";
        case CBC_128:
            return "CBC_128";
    }
    CHECKF(NS_CORE::format("%d", static_cast<int>(type)));
    return "?";
}

std::int32_t CipherStream::recordHeaderSize(Type type) {
    switch (type) {
        case Raw:
            return kRawHeaderSize;
        case GCM_128:
            return kGcmHeaderSize;
        case CBC_128:
            return kCbcHeaderSize;
        default:
            return 0;
    }
}

// The record buffer is made first because appendInitialHeader writes into it. Every failure path
// reports and leaves the type None, including exceptions, which are caught here so construction
// does not throw them. For None, no record is begun at all.
CipherStream::CipherStream(Type type, GConstBuf key) : d_type(type), d_key(std::move(key)) {
    try {
        freshRecordBuffer();
        switch (d_type) {
            case None:
                CHECKF("");
                return;
            case Raw:
                appendInitialHeader(d_record, Raw);
                break;
            case GCM_128:
            case CBC_128: {
                const bool gcm = d_type == GCM_128;
                d_aes = AESWrapper(gcm ? AESContext::GCM : AESContext::CBC);
                // Only 16-byte keys are accepted for either AES mode; any other length makes the
                // stream unusable.
                if (d_key.size() != kKeySize) {
                    CHECKF(NS_CORE::format("%d", d_key.size()));
                    d_type = None;
                    // Resets the cipher object to the CBC mode that the member initializer uses
                    // for an unused stream.
                    d_aes = AESWrapper(AESContext::CBC);
                    return;
                }
                appendInitialHeader(d_record, d_type);
                break;
            }
            default:
                CHECKF(NS_CORE::format("%d", static_cast<int>(d_type)));
                d_type = None;
                return;
        }
        // Opens record 1 right after the initial header, so its header offset is 32.
        if (!beginRecord()) {
            CHECKF("");
            d_type = None;
        }
    } catch (const std::exception& e) {
        CHECKF(e.what());
        d_type = None;
    }
}

CipherStream::~CipherStream() = default;

void CipherStream::freshRecordBuffer() { d_record = GUniqueBuf(0, 0, kRecordRoom); }

// Only allowed while nothing is queued, so the block leaves ahead of every record. Plaintext
// sitting in the still-open record does not count as queued. An empty block is accepted as a
// no-op.
bool CipherStream::pushHeader(GConstBuf block) {
    if (!d_queue.empty()) {
        CHECKF(NS_CORE::format("%d", d_queued_bytes));
        return false;
    }
    if (block.empty()) return true;
    // Assigned, not added, because the queue is known to be empty here.
    d_queued_bytes = block.size();
    // Plain count 0, so pulling this block does not advance plainTextPulled.
    d_queue.push_back(Entry{block.toUnique(), 0});
    return true;
}

// Hands out IVs as slices of a pool of 64 IVs, refilling it when a slice would run past its end. A
// 12-byte GCM IV means one 768-byte draw covers 64 records. The returned view points into the pool
// and is only valid until the next refill, so callers copy it at once.
GBufView CipherStream::nextIV() {
    const std::int32_t n = d_aes.ivLength();
    if (d_iv_used + n > d_iv_pool.size()) {
        d_iv_pool = randomBytes(n * kIVsPerDraw);
        d_iv_used = 0;
        if (d_iv_pool.size() < n) return GBufView();
    }
    const GBufView iv(d_iv_pool.data() + d_iv_used, n);
    d_iv_used += n;
    return iv;
}

// Writes the record header with a zero length placeholder and, for GCM, a zero tag placeholder;
// finishRecord patches both. Each encrypted record starts the cipher again with its own fresh IV.
// d_header_offset is 32 in the first record and 0 afterwards.
bool CipherStream::beginRecord() {
    d_header_offset = d_record.size();
    d_open_plain = 0;
    std::uint8_t start[4];
    putLe16(start, kRecordMarker);
    putLe16(start + 2, 0);
    switch (d_type) {
        case Raw:
            d_record.append(GBufView(start, sizeof(start)));
            break;
        case GCM_128:
        case CBC_128: {
            const GBufView iv = nextIV();
            if (iv.empty()) {
                CHECKF("no IV");
                return false;
            }
            d_record.append(GBufView(start, sizeof(start)));
            d_record.append(iv);
            if (d_type == GCM_128) {
                static const std::uint8_t kZeroTag[AESWrapper::kTagLength] = {};
                d_record.append(GBufView(kZeroTag, sizeof(kZeroTag)));
            }
            if (!d_aes.init(AESWrapper::Encrypt, d_key.view(), iv)) {
                CHECKF(typeName(d_type));
                return false;
            }
            break;
        }
        default:
            CHECKF(NS_CORE::format("%d", static_cast<int>(d_type)));
            return false;
    }
    // The body starts here; the length patched later counts bytes from this offset.
    d_body_offset = d_record.size();
    return true;
}

// Plaintext is cut so the open record never holds more than d_max_plain bytes. Pushing 4097 bytes,
// for example, fills and closes record 1 with 4096 and leaves 1 byte open in record 2. Empty input
// returns true and changes nothing.
bool CipherStream::pushPlainText(GBufView plain) {
    if (d_type == None) {
        CHECKF("");
        return false;
    }
    const std::uint8_t* p = plain.data();
    std::int32_t left = plain.size();
    while (left > 0) {
        const std::int32_t c = std::min(d_max_plain - d_open_plain, left);
        if (d_type == Raw) {
            d_record.append(GBufView(p, c));
        } else if (!d_aes.update(p, static_cast<std::size_t>(c), d_record)) {
            CHECKF(typeName(d_type));
            return false;
        }
        d_open_plain += c;
        p += c;
        left -= c;
        if (d_open_plain >= d_max_plain) {
            // Taken before finishRecord, because beginning the next record resets d_open_plain to
            // 0.
            const std::int32_t carried = d_open_plain;
            GUniqueBuf record = finishRecord();
            if (record.empty()) {
                CHECKF("");
                return false;
            }
            d_queued_bytes += record.size();
            d_queue.push_back(Entry{std::move(record), carried});
        }
    }
    return true;
}

// An empty record is refused, so the length field is never 0. The counter is bumped first, so the
// first record is numbered 1. The counter follows the plaintext as the last body bytes, in clear
// for Raw and enciphered for GCM and CBC.
GUniqueBuf CipherStream::finishRecord() {
    if (d_open_plain == 0) {
        CHECKF("");
        return GUniqueBuf();
    }
    ++d_counter;
    std::uint8_t counter[kCounterSize];
    putLe32(counter, d_counter);
    switch (d_type) {
        case Raw:
            d_record.append(GBufView(counter, sizeof(counter)));
            break;
        case GCM_128: {
            GUniqueBuf tag;
            if (!d_aes.finishGCMEncrypt(d_record, tag, counter, sizeof(counter)) ||
                tag.size() != AESWrapper::kTagLength) {
                CHECKF("");
                return GUniqueBuf();
            }
            // The tag slot starts 16 bytes into the record header: 2 marker bytes, 2 length bytes
            // and the 12-byte IV.
            d_record.copyFrom(tag.data(), AESWrapper::kTagLength,
                              static_cast<std::uint32_t>(d_header_offset + 16));
            break;
        }
        case CBC_128:
            if (!d_aes.finish(counter, sizeof(counter), d_record)) {
                CHECKF("");
                return GUniqueBuf();
            }
            break;
        default:
            CHECKF(NS_CORE::format("%d", static_cast<int>(d_type)));
            return GUniqueBuf();
    }
    std::uint8_t length[2];
    // Body length covers the plaintext, the counter and any CBC padding. For example, Raw "hello"
    // gives 5 + 4 = 9, and CBC with 4096 bytes gives 4112.
    putLe16(length, static_cast<std::uint16_t>(d_record.size() - d_body_offset));
    d_record.copyFrom(length, sizeof(length), static_cast<std::uint32_t>(d_header_offset + 2));

    // The finished bytes are moved out and a new buffer takes their place. If the next record
    // cannot begin, the finished one is dropped as well.
    GUniqueBuf result = std::move(d_record);
    freshRecordBuffer();
    if (!beginRecord()) {
        CHECKF("");
        return GUniqueBuf();
    }
    return result;
}

GUniqueBuf CipherStream::pullCipherText() {
    if (!d_queue.empty()) {
        Entry entry = std::move(d_queue.front());
        d_queue.pop_front();
        d_queued_bytes -= entry.bytes.size();
        // Plaintext is counted when it is pulled, not when it is pushed.
        d_plain_pulled += static_cast<std::uint64_t>(entry.plain);
        return std::move(entry.bytes);
    }
    // With nothing queued, the open record is closed early, so a short message does not wait for
    // 4096 bytes.
    if (d_open_plain > 0) {
        const std::int32_t carried = d_open_plain;
        GUniqueBuf record = finishRecord();
        if (record.empty()) {
            CHECKF("");
            return GUniqueBuf();
        }
        d_plain_pulled += static_cast<std::uint64_t>(carried);
        return record;
    }
    return GUniqueBuf();
}

}  // namespace NS_CRYPT
