// NS_UTL::Hash: one-shot digests over libmhash, returned as a GUniqueBuf.
#pragma once

#include <cstdint>

#include "core_uniquebuf.h"

namespace NS_UTL {

enum class HashType : std::int32_t {
    MD5 = 0,
    SHA1 = 1,
    SHA256 = 2,
    SHA512 = 3,
    TIGER160 = 4,
    CRC32 = 5,
    CRC32B = 6,
};

class Hash {
public:
    // The digest of length bytes at data, without head or tail room. An unknown type, a
    // negative length or a context the library refuses gives the empty buffer after a report.
    static GUniqueBuf digest(HashType type, const void* data, std::int32_t length);
    static GUniqueBuf md5(const void* data, std::int32_t length) {
        return digest(HashType::MD5, data, length);
    }
    static GUniqueBuf sha512(const void* data, std::int32_t length) {
        return digest(HashType::SHA512, data, length);
    }

    // The libmhash algorithm (its hashid value, MHASH_MD5...) behind type; false after a
    // report for a value outside the table.
    static bool toLibraryType(HashType type, int& algorithm);
};

}  // namespace NS_UTL
