#include "json_compressor.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core_assert.h"
#include "core_log.h"
#include "core_varargs.h"
#include "core_sitelimit.h"

namespace NS_CORE {

namespace {

// Check reports of this component carry the source name operators search the log for.
constexpr const char* SOURCE = "core_compressor";

std::uint32_t readLe32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// A corrupt blob, or one that declares too much, is the sender's doing and can come in any
// number: one site, one limit, whichever step failed.
void logInflateFailure(int code) {
    NS_LOG_CTX_LIMITED(LOG_WARN, "CORE::Compressor::decompress", "failed to uncompress summary: %d",
                       code);
}

}  // namespace

bool Compressor::hasMagic(const void* data, std::size_t length) {
    return data && length >= sizeof(CompressorHeader) &&
           readLe32(static_cast<const unsigned char*>(data)) == MAGIC;
}

bool Compressor::isCompressed(GBufView view) {
    return view.size() >= 0 && hasMagic(view.data(), static_cast<std::size_t>(view.size()));
}

bool Compressor::decompress(const void* data, std::size_t length, GUniqueBuf& out,
                            std::uint32_t maxUncompressed) {
    if (!data || length < sizeof(CompressorHeader)) {
        reportCheckMessage("CHECKF", SOURCE, __LINE__, 0,
                           format("data_size (%d) < sizeof(CompressorHeader) (%d)",
                                  static_cast<std::int64_t>(data ? length : 0),
                                  static_cast<std::int32_t>(sizeof(CompressorHeader))));
        return false;
    }
    if (!hasMagic(data, length)) {
        reportCheck("CHECKF", SOURCE, __LINE__, 0, "");
        return false;
    }
    int code = Z_OK;
    if (decompressQuietly(data, length, out, maxUncompressed, &code)) return true;
    logInflateFailure(code);
    return false;
}

bool Compressor::decompressQuietly(const void* data, std::size_t length, GUniqueBuf& out,
                                   std::uint32_t maxUncompressed, int* code) {
    auto fail = [code](int rc) {
        if (code) *code = rc;
        return false;
    };
    if (!hasMagic(data, length)) return fail(Z_DATA_ERROR);
    const auto* bytes = static_cast<const unsigned char*>(data);
    const std::uint32_t declared = readLe32(bytes + 4);
    if (declared == 0) {
        out = GUniqueBuf();
        return true;
    }
    if (declared > std::min(maxUncompressed, MAX_UNCOMPRESSED)) return fail(Z_MEM_ERROR);

    // The output grows toward the declared size as the stream produces bytes, so a header that
    // declares much more than the stream holds costs no more memory than the stream yields.
    // Outcomes equal one inflate call into an area of exactly the declared size.
    std::size_t capacity =
        std::min<std::size_t>(declared, std::max<std::size_t>(64 * 1024, (length - 8) * 4));
    auto* area = static_cast<unsigned char*>(std::malloc(capacity));
    if (!area) return fail(Z_MEM_ERROR);

    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    // zlib counts input in 32-bit units; longer input than 4 GiB is not a blob anyone sends,
    // and the stream stops at its end long before anyway.
    zs.next_in = const_cast<Bytef*>(bytes + 8);
    zs.avail_in = static_cast<uInt>(std::min<std::size_t>(length - 8, 0xFFFFFFFFu));
    zs.next_out = area;
    zs.avail_out = static_cast<uInt>(capacity);
    int rc = inflateInit(&zs);
    if (rc != Z_OK) {
        std::free(area);
        return fail(rc);
    }

    int result;
    for (;;) {
        rc = inflate(&zs, Z_FINISH);
        if (rc == Z_STREAM_END) {
            result = Z_OK;
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            // A dictionary request is a stream this format never carries.
            result = rc == Z_NEED_DICT ? Z_DATA_ERROR : rc;
            break;
        }
        if (zs.avail_out != 0) {
            // Room left but no progress: the input ended inside the stream.
            result = Z_BUF_ERROR;
            break;
        }
        if (zs.total_out >= declared) {
            // The declared size is reached before the stream ends: the rest is not read.
            result = Z_OK;
            break;
        }
        std::size_t grown = std::min<std::size_t>(declared, capacity * 2);
        auto* bigger = static_cast<unsigned char*>(std::realloc(area, grown));
        if (!bigger) {
            result = Z_MEM_ERROR;
            break;
        }
        area = bigger;
        zs.next_out = area + capacity;
        zs.avail_out = static_cast<uInt>(grown - capacity);
        capacity = grown;
    }
    const std::size_t produced = zs.total_out;
    inflateEnd(&zs);

    if (result != Z_OK) {
        std::free(area);
        return fail(result);
    }
    if (produced == 0) {
        std::free(area);
        out = GUniqueBuf();
        return true;
    }
    out = GUniqueBuf::adopt(area, static_cast<std::int32_t>(produced));
    return true;
}

}  // namespace NS_CORE
