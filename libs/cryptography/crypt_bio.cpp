/*
 * Wraps one OpenSSL memory BIO per object. openRead keeps the given bytes in d_data so that a
 * read-only BIO can sit over them. openWrite makes an empty, growing BIO, and contents copies out
 * whatever was written to it. Each open succeeds only on an unopened object, and the destructor
 * frees whatever BIO was made.
 */
#include "crypt_bio.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>

#include <utility>

#include "core_assert.h"

namespace NS_CRYPT {

Bio::~Bio() {
    BIO_free(d_bio);
    d_bio = nullptr;
}

bool Bio::openRead(GConstBuf data) {
    if (data.data() == nullptr || data.size() <= 0) {
        CHECKF("");
        return false;
    }
    if (d_bio != nullptr) {
        CHECKF("");
        return false;
    }
    // The buffer is moved into the member before the BIO is made over its bytes, because
    // BIO_new_mem_buf reads the caller's memory in place rather than copying it.
    d_data = std::move(data);
    d_bio = BIO_new_mem_buf(d_data.data(), d_data.size());
    if (d_bio == nullptr) {
        CHECKF("");
        // Releasing the held bytes leaves the object unopened, so a later open can still succeed.
        d_data.clear();
        return false;
    }
    return true;
}

bool Bio::openWrite() {
    if (d_bio != nullptr) {
        CHECKF("");
        return false;
    }
    d_bio = BIO_new(BIO_s_mem());
    if (d_bio == nullptr) {
        CHECKF("");
        return false;
    }
    return true;
}

int Bio::refusePassPhrase(char*, int, int, void*) { return 0; }

GUniqueBuf Bio::contents() const {
    if (d_bio == nullptr) {
        CHECKF("");
        return GUniqueBuf();
    }
    BUF_MEM* mem = nullptr;
    if (BIO_get_mem_ptr(d_bio, &mem) <= 0 || mem == nullptr) {
        CHECKF("");
        return GUniqueBuf();
    }
    // An empty BIO yields an empty buffer with no report. A length beyond what std::int32_t holds
    // is refused, because the size passed on is a std::int32_t.
    if (mem->length == 0) return GUniqueBuf();
    if (mem->length > 0x7fffffff) {
        CHECKF("");
        return GUniqueBuf();
    }
    return GUniqueBuf(mem->data, static_cast<std::int32_t>(mem->length), 0, 0);
}

}  // namespace NS_CRYPT
