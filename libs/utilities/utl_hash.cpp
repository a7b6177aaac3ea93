/*
 * Computes one-shot digests with libmhash: digest maps the HashType to the library's algorithm,
 * checks the byte range, hashes it in a single call and hands the library's result block to a
 * GUniqueBuf. Every failure raises a report and returns an empty GUniqueBuf.
 */
#include "utl_hash.h"

#include <mhash.h>

#include <cstdlib>

#include "core_assert.h"
#include "core_varargs.h"

namespace NS_UTL {

bool Hash::toLibraryType(HashType type, int& algorithm) {
    // Every enumerator returns inside the switch; only a value cast from outside the table reaches
    // the report below.
    switch (type) {
        case HashType::MD5:
            algorithm = MHASH_MD5;
            return true;
        case HashType::SHA1:
            algorithm = MHASH_SHA1;
            return true;
        case HashType::SHA256:
            algorithm = MHASH_SHA256;
            return true;
        case HashType::SHA512:
            algorithm = MHASH_SHA512;
            return true;
        case HashType::TIGER160:
            algorithm = MHASH_TIGER160;
            return true;
        case HashType::CRC32:
            algorithm = MHASH_CRC32;
            return true;
        case HashType::CRC32B:
            algorithm = MHASH_CRC32B;
            return true;
    }
    CHECKF("");
    return false;
}

GUniqueBuf Hash::digest(HashType type, const void* data, std::int32_t length) {
    int algorithm = 0;
    // An unknown type reports twice: once inside toLibraryType and once here with its number.
    if (!toLibraryType(type, algorithm)) {
        CHECKF(NS_CORE::format("%d", static_cast<std::int32_t>(type)));
        return GUniqueBuf();
    }
    // Null data with length 0 is allowed, as for sha512(nullptr, 0); a negative length or a null
    // pointer with bytes to read is refused.
    if (length < 0 || (data == nullptr && length != 0)) {
        CHECKF(NS_CORE::format("%d", length));
        return GUniqueBuf();
    }
    const auto id = static_cast<hashid>(algorithm);
    MHASH context = mhash_init(id);
    if (context == MHASH_FAILED) {
        CHECKF("");
        return GUniqueBuf();
    }
    // For an empty input the library is given this byte's address instead of data, which may be
    // null, together with length 0.
    static const unsigned char nothing = 0;
    mhash(context, length != 0 ? data : &nothing, static_cast<mutils_word32>(length));
    void* block = mhash_end(context);  // malloc'ed by the library; the buffer frees it
    // The size follows from the algorithm alone: 16 for MD5, 64 for SHA512, 4 for either CRC.
    const auto size = static_cast<std::int32_t>(mhash_get_block_size(id));
    if (block == nullptr || size <= 0) {
        CHECKF("");
        // Freed here because no buffer has adopted the block.
        std::free(block);
        return GUniqueBuf();
    }
    // The buffer takes the block as it is, so its headroom and tailroom are both 0.
    return GUniqueBuf::adopt(block, size);
}

}  // namespace NS_UTL
