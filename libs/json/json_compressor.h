// Compressed JSON blob: an 8-byte little-endian header (magic 0x1212ABAB, uncompressed size)
// followed by a zlib stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core_bufview.h"
#include "core_uniquebuf.h"

namespace NS_CORE {

struct CompressorHeader {
    std::uint32_t magic;
    std::uint32_t size;
};
static_assert(sizeof(CompressorHeader) == 8);

class Compressor {
public:
    static constexpr std::uint32_t MAGIC = 0x1212ABABu;
    // Larger declared sizes are refused: the size comes from outside and would otherwise
    // decide an allocation of up to 4 GiB.
    static constexpr std::uint32_t MAX_UNCOMPRESSED = 64u * 1024u * 1024u;

    // Inflates a blob into out. On failure out is unchanged and the answer is false: a blob
    // without a header or the magic is a failed check; a broken stream, or one that declares
    // more than the bound, writes one line through its site's limit
    // ("CORE::Compressor::decompress - failed to uncompress summary: <zlib code>"). A caller that
    // knows its texts are small passes a lower bound for the declared size (never above
    // MAX_UNCOMPRESSED): a larger declaration is refused before anything is allocated.
    static bool decompress(const void* data, std::size_t length, GUniqueBuf& out,
                           std::uint32_t maxUncompressed = MAX_UNCOMPRESSED);
    // decompress for a caller that writes its own line: writes and reports nothing, and on
    // failure gives the zlib code the line above would name in *code (Z_MEM_ERROR for a
    // declaration above the bound, Z_DATA_ERROR for a missing header or magic).
    static bool decompressQuietly(const void* data, std::size_t length, GUniqueBuf& out,
                                  std::uint32_t maxUncompressed, int* code);
    // True when the view holds at least a header and starts with the magic.
    static bool isCompressed(GBufView view);
    // The same test on raw bytes.
    static bool hasMagic(const void* data, std::size_t length);
};

}  // namespace NS_CORE
