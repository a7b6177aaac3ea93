// The receiving half of a record stream: ciphertext in any split, plaintext out. Checks the
// initial header, each record's header, its authentication (GCM) and its number.
#pragma once

#include <cstdint>

#include "core_constbuf.h"
#include "core_uniquebuf.h"
#include "crypt_aeswrapper.h"
#include "crypt_cipherstream.h"
#include "utl_bytequeue.h"

namespace NS_CRYPT {

class DecipherStream {
public:
    using Type = CipherStream::Type;

    // key is taken over; Raw needs none. A bad key or type leaves a stream of type None.
    DecipherStream(Type type, GConstBuf key);
    ~DecipherStream();
    DecipherStream(const DecipherStream&) = delete;
    DecipherStream& operator=(const DecipherStream&) = delete;

    // Appends received bytes and parses once enough for the next step has arrived. False: the
    // stream is corrupt and must not be used again (plaintext already produced stays readable);
    // from then on (and always for type None) every push is refused and nothing is kept.
    bool pushCipherText(GConstBuf&& data);
    bool process();

    std::int32_t plainTextSize() const { return d_output.size(); }
    std::uint64_t plainTextProduced() const { return d_plain_produced; }
    // Fills exactly dest's size from the plaintext; false (reported, nothing taken) when fewer
    // bytes are held.
    bool pullPlainText(GUniqueBuf& dest);

    Type type() const { return d_type; }
    std::int32_t bytesWanted() const { return d_bytes_wanted; }
    std::uint32_t counter() const { return d_counter; }
    // Received bytes not yet parsed.
    std::int32_t cipherTextHeld() const { return d_input.size(); }

private:
    bool processRecord(std::int32_t length);
    bool markCorrupt();  // final: drops the unparsed input; answers false

    Type d_type;
    AESWrapper d_aes{AESContext::CBC};
    GConstBuf d_key;
    NS_UTL::ByteQueue d_input;
    NS_UTL::ByteQueue d_output;
    bool d_await_initial = true;
    std::int32_t d_bytes_wanted = 0;
    std::int32_t d_record_header_size = 0;
    std::uint32_t d_counter = 0;
    std::uint64_t d_plain_produced = 0;
    bool d_corrupt = false;  // a failed parse is final: later input is never parsed
};

}  // namespace NS_CRYPT
