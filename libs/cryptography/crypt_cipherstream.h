// The sending half of a record stream: plaintext in, a byte stream out that starts with one
// initial header and continues with numbered records (framed cleartext, AES-128-GCM or
// AES-128-CBC) of at most 4096 plaintext bytes each.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "core_bufview.h"
#include "core_constbuf.h"
#include "core_uniquebuf.h"
#include "crypt_aeswrapper.h"

namespace NS_CRYPT {

// Wire layout shared by both halves (all integers little-endian):
//   initial header (32): magic 0x77779999, header size 32, type, record header size, 25 zeros
//   record header: marker 0xBBBB, body length (uint16, never 0), then by type
//     Raw (4 bytes in all), GCM_128 (+ 12-byte IV + 16-byte tag), CBC_128 (+ 16-byte IV)
//   record body: the plaintext followed by the record number (uint32), enciphered by type.
// Marker, length and IV are not authenticated: that is the format the peer speaks.
class CipherStream {
public:
    enum Type : std::int32_t { None = 0, Raw = 1, GCM_128 = 2, CBC_128 = 3 };

    static constexpr std::uint32_t kInitialMagic = 0x77779999;
    static constexpr std::int32_t kInitialHeaderSize = 32;
    static constexpr std::uint16_t kRecordMarker = 0xBBBB;
    static constexpr std::int32_t kRawHeaderSize = 4;
    static constexpr std::int32_t kGcmHeaderSize = 32;
    static constexpr std::int32_t kCbcHeaderSize = 20;
    static constexpr std::int32_t kMaxPlainText = 4096;
    static constexpr std::int32_t kCounterSize = 4;
    static constexpr std::int32_t kKeySize = 16;

    // key is taken over; Raw needs none (an empty one). A key that is not 16 bytes for
    // GCM_128 or CBC_128, or type None, leaves a stream of type None that refuses all work.
    CipherStream(Type type, GConstBuf key);
    ~CipherStream();
    CipherStream(const CipherStream&) = delete;
    CipherStream& operator=(const CipherStream&) = delete;

    // Queues a ready-made block that leaves before any record; only while nothing is queued.
    bool pushHeader(GConstBuf block);
    // Adds plaintext; records close at 4096 bytes. False after a failure (reported).
    bool pushPlainText(GBufView plain);
    // The next bytes to send: the oldest queued block, else the open record closed now;
    // empty when there is nothing.
    GUniqueBuf pullCipherText();

    Type type() const { return d_type; }
    std::int32_t queuedBytes() const { return d_queued_bytes; }
    std::int32_t openPlainText() const { return d_open_plain; }
    std::uint64_t plainTextPulled() const { return d_plain_pulled; }
    std::uint32_t counter() const { return d_counter; }

    static std::string typeName(Type type);
    // 4, 32 or 20 by type; 0 for any other.
    static std::int32_t recordHeaderSize(Type type);

private:
    struct Entry {
        GUniqueBuf bytes;
        std::int32_t plain;  // plaintext bytes the entry carries (0 for a header block)
    };

    // The next record's IV: fresh random bytes from OpenSSL's generator, drawn for many records
    // at once because one draw costs about as much as encrypting a whole record.
    GBufView nextIV();
    bool beginRecord();
    GUniqueBuf finishRecord();
    void freshRecordBuffer();

    Type d_type;
    GConstBuf d_key;
    AESWrapper d_aes{AESContext::CBC};
    std::int32_t d_max_plain = kMaxPlainText;
    std::deque<Entry> d_queue;
    std::int32_t d_queued_bytes = 0;
    GUniqueBuf d_record;
    std::int32_t d_header_offset = 0;
    std::int32_t d_body_offset = 0;
    std::int32_t d_open_plain = 0;
    std::uint32_t d_counter = 0;
    std::uint64_t d_plain_pulled = 0;
    GUniqueBuf d_iv_pool;
    std::int32_t d_iv_used = 0;
    static constexpr std::int32_t kIVsPerDraw = 64;
};

}  // namespace NS_CRYPT
