/*
 * GUniqueBuf owns one malloc block and marks its content with d_data and d_size, leaving head room
 * before it and tail room after it. Blocks are obtained only through allocate or the realloc in
 * reserve64. adjust64 computes the new size, asks reserve64 for any missing room and then shifts
 * d_data, and append and resize are built on it. Sizes are summed in 64 bits and capped at 2^31 -
 * 1; out-of-range requests are reported with CHECKF and throw bad_alloc or out_of_range. Moves
 * hand the block over and empty the source through release.
 */
#include "core_uniquebuf.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "core_varargs.h"

using NS_CORE::format;

namespace {
// The cap for block and content sizes, the largest value the int32 fields hold.
constexpr std::int64_t kMaxSize = std::numeric_limits<std::int32_t>::max();
}

GUniqueBuf::GUniqueBuf(std::int32_t size, std::int32_t headroom, std::int32_t tailroom) {
    allocate(size, headroom, tailroom);
}

GUniqueBuf::GUniqueBuf(const void* source, std::int32_t size, std::int32_t headroom,
                       std::int32_t tailroom) {
    allocate(size, headroom, tailroom);
    if (source != nullptr && size != 0) std::memcpy(d_data, source, static_cast<std::size_t>(size));
}

// Every caller in this file calls it on an empty buffer, so no old block needs freeing; a total of
// 0 leaves the buffer null.
void GUniqueBuf::allocate(std::int64_t size, std::int64_t headroom, std::int64_t tailroom) {
    // Every part is at most 2^31 - 1, so the 64-bit sum cannot wrap.
    const std::int64_t total = size + headroom + tailroom;
    // Any negative part fails even when the total is small: size 4, head -8, tail 8 sums to 4 and
    // is reported as "failed mallocing 4 bytes".
    if (size < 0 || headroom < 0 || tailroom < 0 || total > kMaxSize) {
        CHECKF("failed mallocing " + std::to_string(total) + " bytes");
        throw std::bad_alloc();
    }
    if (total == 0) return;
    auto* block = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(total)));
    if (block == nullptr) {
        CHECKF("failed mallocing " + std::to_string(total) + " bytes");
        throw std::bad_alloc();
    }
    d_block = block;
    d_block_size = static_cast<std::int32_t>(total);
    // Example: size 3, head room 2, tail room 5 gives a 10-byte block with the content at offset
    // 2.
    d_data = block + headroom;
    d_size = static_cast<std::int32_t>(size);
}

GUniqueBuf GUniqueBuf::adopt(void* block, std::int32_t size) {
    // The checks come before ownership is taken, so a rejected block stays the caller's to free.
    if (size < 0 || (block == nullptr && size != 0)) {
        CHECKF(format("%p,%d", static_cast<const void*>(block), size));
        return GUniqueBuf();
    }
    if (size == 0) return GUniqueBuf();
    auto* p = static_cast<std::uint8_t*>(block);
    // Block and content are the same range, so there is no head or tail room.
    return GUniqueBuf(p, size, p, size);
}

GUniqueBuf GUniqueBuf::concat(std::int32_t room, GBufView view, const GUniqueBuf& buffer) {
    GUniqueBuf result;
    // Summed in 64 bits so allocate can refuse a total above the cap. Example: room 4, "pq" and
    // "XY" give 8 bytes, with pq at 4 and XY at 6. All parts zero leave result null, and both
    // copies return early on length 0.
    result.allocate(static_cast<std::int64_t>(room) + view.size() + buffer.size(), 0, 0);
    result.copyFrom(view.data(), static_cast<std::uint32_t>(view.size()),
                    static_cast<std::uint32_t>(room));
    result.copyFrom(buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                    static_cast<std::uint32_t>(static_cast<std::int64_t>(room) + view.size()));
    return result;
}

GUniqueBuf::GUniqueBuf(GUniqueBuf&& other) noexcept
    : d_block(other.d_block),
      d_block_size(other.d_block_size),
      d_data(other.d_data),
      d_size(other.d_size) {
    // The source gives up the block without freeing it, so only one destructor frees it.
    other.release();
}

GUniqueBuf& GUniqueBuf::operator=(GUniqueBuf&& other) noexcept {
    // Without this guard a self-move would free the block it then keeps.
    if (this != &other) {
        std::free(d_block);
        d_block = other.d_block;
        d_block_size = other.d_block_size;
        d_data = other.d_data;
        d_size = other.d_size;
        other.release();
    }
    return *this;
}

GUniqueBuf::~GUniqueBuf() { std::free(d_block); }

void GUniqueBuf::release() noexcept {
    d_block = nullptr;
    d_block_size = 0;
    d_data = nullptr;
    d_size = 0;
}

void GUniqueBuf::clear() {
    std::free(d_block);
    release();
}

void GUniqueBuf::zero() {
    if (d_size > 0) std::memset(d_data, 0, static_cast<std::size_t>(d_size));
}

std::int32_t GUniqueBuf::headroom() const {
    // An empty buffer reports no room; a room-only block (size 0, head room 8) has a non-null
    // d_data and reports 8.
    return d_data ? static_cast<std::int32_t>(d_data - d_block) : 0;
}

std::int32_t GUniqueBuf::tailroom() const {
    // Example: block 10, head room 2, size 3 gives 5.
    return d_data ? static_cast<std::int32_t>(d_block + d_block_size - d_data - d_size) : 0;
}

std::uint8_t* GUniqueBuf::dataAt(std::uint32_t offset) {
    if (offset < static_cast<std::uint32_t>(d_size)) return d_data + offset;
    // At offset == size this reports and then returns the one-past-end pointer when there is data,
    // or reports again and returns null when there is none; a larger offset throws after the
    // report.
    CHECKF(format("%d,%d", offset, d_size));
    if (offset > static_cast<std::uint32_t>(d_size)) throw std::out_of_range("GUniqueBuf:dataAt");
    if (d_data != nullptr) return d_data + offset;
    CHECKF("");
    return nullptr;
}

void GUniqueBuf::copyFrom(const void* source, std::uint32_t length, std::uint32_t offset) {
    // A zero length returns before the null check, so (nullptr, 0) is accepted as a no-op.
    if (length == 0) return;
    if (source == nullptr) {
        CHECKF(format("%d", length));
        throw std::out_of_range("GUniqueBuf:copyFrom");
    }
    // Widened to 64 bits so a huge offset cannot wrap past the size check.
    if (static_cast<std::int64_t>(offset) + length > d_size) {
        CHECKF(format("%d+%d>%d", offset, length, d_size));
        throw std::out_of_range("GUniqueBuf:copyFrom");
    }
    // memmove because the source may overlap this buffer's own content.
    std::memmove(d_data + offset, source, length);
}

void GUniqueBuf::adjust(std::int32_t front, std::int32_t back) { adjust64(front, back); }

void GUniqueBuf::adjust64(std::int64_t front, std::int64_t back) {
    // A negative front grows the content into the head room, and a positive back grows it into the
    // tail; adjust(-4, 0) on 3 bytes gives 7.
    const std::int64_t newSize = d_size + back - front;
    // Without a block only growth is allowed: back - front fresh bytes with no room, so adjust(0,
    // 10) gives 10 bytes, head and tail room 0.
    if (d_data == nullptr) {
        if (back - front < 0) {
            CHECKF(format("%d,%d", front, back));
            throw std::out_of_range("GUniqueBuf:adjust");
        }
        GUniqueBuf fresh;
        fresh.allocate(back - front, 0, 0);
        *this = std::move(fresh);
        return;
    }
    // A size beyond 2^31 - 1 cannot be held either: refuse it the same way.
    if (newSize < 0 || newSize > kMaxSize) {
        CHECKF(format("%s, delta=%d,%d", toString(), front, back));
        throw std::out_of_range("GUniqueBuf:adjust");
    }
    // Example: "abc" with head 2 and tail 3, adjust(-4, 0): reserve64(4, 0) builds a 10-byte block
    // with the content at 4, then d_data steps back to offset 0, leaving 7 bytes and 3 tail.
    if (-front > headroom() || back > tailroom()) reserve64(-front, back);
    d_data += front;
    d_size = static_cast<std::int32_t>(newSize);
}

void GUniqueBuf::append(GBufView view) {
    const std::int32_t n = view.size();
    if (n == 0) return;
    const std::uint8_t* src = view.data();
    // The view may lie inside this very block, which growing can move: keep its place
    // relative to the content, which every way of growing preserves.
    std::less<const std::uint8_t*> before;
    // std::less gives a total order on pointers, which plain < does not promise for pointers into
    // unrelated objects.
    const bool inside =
        d_block != nullptr && !before(src, d_block) && before(src, d_block + d_block_size);
    // Measured from d_data because growth here only ever takes reserve64's tail branch or a fresh
    // block, and the tail branch keeps the content's offset in the block.
    const std::ptrdiff_t rel = inside ? src - d_data : 0;
    const std::int32_t oldSize = d_size;
    // With enough tail room only the size grows and the block stays put.
    if (tailroom() < n)
        adjust64(0, n);
    else
        d_size += n;
    // Example: "abcd" with no room appending its own view: rel 0, realloc to 8 bytes, src
    // re-pointed at the new content, result "abcdabcd".
    if (inside) src = d_data + rel;
    std::memmove(d_data + oldSize, src, static_cast<std::size_t>(n));
}

// A negative n throws out_of_range; growing does not set the new bytes.
void GUniqueBuf::resize(std::int32_t n) { adjust64(0, static_cast<std::int64_t>(n) - d_size); }

void GUniqueBuf::reserve(std::int32_t head, std::int32_t tail) { reserve64(head, tail); }

void GUniqueBuf::reserve64(std::int64_t head, std::int64_t tail) {
    const std::int64_t hr = headroom();
    const std::int64_t tr = tailroom();
    // This branch also covers the tail, since allocate adds whatever tail room is lacking.
    if (head > hr) {
        // The whole old block moves, so the bytes around the content keep their places.
        GUniqueBuf grown;
        // The old block lands head - hr bytes in, so the content sits at head. Example: "abc" with
        // rooms 1 and 1, reserve(5, 4): allocate(5, 4, 3) gives 12 bytes, content at 5, tail room
        // 4.
        grown.allocate(d_block_size, head - hr, std::max(tail, tr) - tr);
        if (d_block != nullptr && d_block_size != 0)
            std::memcpy(grown.d_data, d_block, static_cast<std::size_t>(d_block_size));
        std::uint8_t* data = grown.d_block + head;
        const std::int32_t size = d_size;
        *this = std::move(grown);
        d_data = data;
        d_size = size;
    } else if (tail > tr) {
        // Only the tail grows: realloc keeps the bytes relative to the block's start, and offset
        // restores d_data.
        const std::int64_t newBlockSize = d_block_size - tr + tail;
        const std::int64_t offset = d_data ? d_data - d_block : 0;
        if (newBlockSize > kMaxSize) {
            CHECKF(std::to_string(newBlockSize));
            throw std::bad_alloc();
        }
        void* p = std::realloc(d_block, static_cast<std::size_t>(newBlockSize));
        if (p == nullptr) {
            CHECKF(std::to_string(newBlockSize));
            throw std::bad_alloc();
        }
        d_block = static_cast<std::uint8_t*>(p);
        d_block_size = static_cast<std::int32_t>(newBlockSize);
        d_data = d_block + offset;
    }
}

GBufView GUniqueBuf::segmented(std::uint32_t offset, std::int32_t length) const {
    if (length > 0) {
        // Summed in 64 bits, so offset UINT32_MAX with length 2 is reported rather than wrapping.
        if (!NS_VERIFY(static_cast<std::int64_t>(offset) + length <= d_size,
                       "offset + size <= d_size", format("%d+%d>%d", offset, length, d_size)))
            return GBufView();
        return GBufView(d_data + offset, length);
    }
    // A zero length gives an empty view without a report, whatever the offset.
    if (length == 0) return GBufView();
    // A negative length runs to the end; offset == size gives an empty view without a report, and
    // a larger offset is reported.
    if (offset < static_cast<std::uint32_t>(d_size))
        return GBufView(d_data + offset, d_size - static_cast<std::int32_t>(offset));
    NS_VERIFY(offset == static_cast<std::uint32_t>(d_size), "offset == d_size",
              format("%d,%d", offset, d_size));
    return GBufView();
}

std::string GUniqueBuf::toString() const {
    if (d_data == nullptr) return "nullptr";
    const void* data = d_data;
    // The short form is used when there is no room on either side.
    if (d_data == d_block && d_size == d_block_size) return format("%p:%d", data, d_size);
    const void* block = d_block;
    return format("%p:%d (%p:%d+%d+%d)", data, d_size, block, headroom(), d_size, tailroom());
}
