/*
 * Holds a read-only window, d_data and d_size, over one of three kinds of memory: a shared
 * NS_CORE::MemBlock in d_shared, a malloc'd block of its own in d_owned with its full size in
 * d_owned_size, or borrowed memory when both are empty. The window may start inside the block.
 * makeOwned and makeShareable switch the kind in place, while toUnique and toShared hand the
 * content out and leave the buffer empty. Bad arguments are reported through CHECKF, and some then
 * throw.
 */
#include "core_constbuf.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "core_varargs.h"

using NS_CORE::format;
using NS_CORE::MemBlock;

GConstBuf::GConstBuf(const void* source, std::int32_t size) {
    if (size == 0) return;
    if (source == nullptr) {
        CHECKF(format("%d", size));
        throw std::out_of_range("GConstBuf:GConstBuf");
    }
    // A negative size skips malloc and takes the failure path: size -1 is reported as "failed
    // mallocing -1 bytes" and throws std::bad_alloc.
    void* p = size > 0 ? std::malloc(static_cast<std::size_t>(size)) : nullptr;
    if (p == nullptr) {
        CHECKF("failed mallocing " + std::to_string(size) + " bytes");
        throw std::bad_alloc();
    }
    std::memcpy(p, source, static_cast<std::size_t>(size));
    d_owned = static_cast<std::uint8_t*>(p);
    d_owned_size = size;
    d_data = d_owned;
    d_size = size;
}

GConstBuf::GConstBuf(GUniqueBuf&& unique) noexcept {
    if (unique.d_block == nullptr) return;
    d_owned = unique.d_block;
    d_owned_size = unique.d_block_size;
    d_data = unique.d_data;
    d_size = unique.d_size;
    // release() leaves the unique buffer without the block (the test sees its block() null), so
    // only this holder frees it.
    unique.release();
}

GConstBuf::GConstBuf(const GSharedBuf& shared) {
    // Both block members are still empty here, so makeOwned takes its plain copy path; a held
    // block instead gains one holder.
    if (shared.isBorrowed()) {
        d_data = shared.d_data;
        d_size = shared.d_size;
        makeOwned();
        return;
    }
    d_shared = shared.d_block;
    d_data = shared.d_data;
    d_size = shared.d_size;
}

GConstBuf GConstBuf::borrow(const void* data, std::int32_t size) {
    GConstBuf b;
    // Unlike the constructor, bad arguments are reported and give the empty buffer without
    // throwing.
    if (size < 0 || (data == nullptr && size != 0)) {
        CHECKF(format("%d", size));
        return b;
    }
    if (size == 0) return b;
    b.d_data = static_cast<const std::uint8_t*>(data);
    b.d_size = size;
    return b;
}

GConstBuf::GConstBuf(GConstBuf&& other) {
    if (other.isBorrowed()) {
        // Copy first: a failure throws with the source untouched.
        MemBlock copy(other.d_data, other.d_size);
        d_owned_size = copy.d_size;
        d_owned = static_cast<std::uint8_t*>(copy.release());
        d_data = d_owned;
        d_size = d_owned_size;
        other.d_data = nullptr;
        other.d_size = 0;
        return;
    }
    // This object is still default-constructed, so the swap leaves the source empty.
    swap(other);
}

GConstBuf& GConstBuf::operator=(GConstBuf&& other) {
    if (this != &other) {
        // The destination's old content moves into tmp and is released when tmp goes out of scope.
        GConstBuf tmp(std::move(other));
        swap(tmp);
    }
    return *this;
}

// Frees only an own block; the shared member drops its count by itself, and borrowed memory is
// left alone.
GConstBuf::~GConstBuf() { std::free(d_owned); }

void GConstBuf::swap(GConstBuf& other) noexcept {
    d_shared.swap(other.d_shared);
    std::swap(d_owned, other.d_owned);
    std::swap(d_owned_size, other.d_owned_size);
    std::swap(d_data, other.d_data);
    std::swap(d_size, other.d_size);
}

void GConstBuf::clear() {
    d_shared.reset();
    std::free(d_owned);
    d_owned = nullptr;
    d_owned_size = 0;
    d_data = nullptr;
    d_size = 0;
}

void GConstBuf::copyTo(void* dst, std::uint32_t n) const {
    if (n == 0) return;
    if (dst == nullptr) {
        CHECKF(format("%d", n));
        throw std::out_of_range("GConstBuf:copyTo");
    }
    // For size 4 and n 5 this reports "0+5>4" and throws. memmove allows dst to overlap the bytes.
    if (n > static_cast<std::uint32_t>(d_size)) {
        CHECKF(format("%d+%d>%d", 0, n, d_size));
        throw std::out_of_range("GConstBuf:copyTo");
    }
    std::memmove(dst, d_data, n);
}

const std::uint8_t* GConstBuf::dataAt(std::uint32_t offset) const {
    // An offset equal to the size is reported but still gives the one-past-end pointer when there
    // is data. For size 3, offset 2 passes quietly, offset 3 reports "3,3" and returns d_data + 3,
    // and offset 4 reports and throws.
    if (offset < static_cast<std::uint32_t>(d_size)) return d_data + offset;
    CHECKF(format("%d,%d", offset, d_size));
    if (offset > static_cast<std::uint32_t>(d_size)) throw std::out_of_range("GConstBuf:dataAt");
    if (d_data != nullptr) return d_data + offset;
    CHECKF("");
    return nullptr;
}

void GConstBuf::truncated(std::uint32_t n) {
    // Zero is reported but still empties the buffer; other lengths keep the block and change only
    // the size.
    if (n == 0) {
        CHECKF("");
        clear();
        return;
    }
    if (d_data == nullptr) {
        CHECKF("");
        throw std::logic_error("GConstBuf:truncated");
    }
    if (n > static_cast<std::uint32_t>(d_size)) {
        CHECKF(format("%d>%d", n, d_size));
        throw std::length_error("GConstBuf:truncated");
    }
    d_size = static_cast<std::int32_t>(n);
}

void GConstBuf::segmented(std::uint32_t offset, std::int32_t length) {
    std::int64_t len = length;
    if (len < 0) {
        if (offset > static_cast<std::uint32_t>(d_size)) {
            CHECKF(format("%d>%d", offset, d_size));
            throw std::length_error("GConstBuf:segmented");
        }
        // A negative length means up to the end: size 2 with offset 2 gives length 0, and the
        // buffer is cleared without a report.
        len = static_cast<std::int64_t>(d_size) - offset;
    }
    if (len == 0) {
        clear();
        return;
    }
    if (d_data == nullptr) {
        CHECKF("");
        throw std::logic_error("GConstBuf:segmented");
    }
    // 64-bit sum: a 32-bit one could wrap below the size and pass.
    if (static_cast<std::int64_t>(offset) + len > d_size) {
        CHECKF(format("%d+%d>%d", offset, len, d_size));
        throw std::length_error("GConstBuf:segmented");
    }
    // Only the window moves; d_shared or d_owned still covers the whole block, so "abcdef" with
    // offset 2 and length 3 reads "cde" from the same block.
    d_data += offset;
    d_size = static_cast<std::int32_t>(len);
}

void GConstBuf::makeOwned() {
    if (d_data == nullptr || d_owned != nullptr) return;
    if (d_shared) {
        // toShared moves the block into a GSharedBuf and clears this buffer. toUnique then gives a
        // private block, copying only when the block has other holders.
        GSharedBuf shared = toShared();
        GUniqueBuf unique;
        try {
            unique = std::move(shared).toUnique();
        } catch (...) {
            // toUnique leaves its source as it was when the copy fails: hold it again.
            d_shared = std::move(shared.d_block);
            d_data = shared.d_data;
            d_size = shared.d_size;
            throw;
        }
        d_owned = unique.d_block;
        d_owned_size = unique.d_block_size;
        d_data = unique.d_data;
        d_size = unique.d_size;
        unique.release();
        return;
    }
    // For borrowed bytes only the window is copied, so d_size stays as it was.
    MemBlock copy(d_data, d_size);
    d_owned_size = copy.d_size;
    d_owned = static_cast<std::uint8_t*>(copy.release());
    d_data = d_owned;
}

void GConstBuf::makeShareable() {
    if (d_data == nullptr || d_shared) return;
    if (d_owned != nullptr) {
        d_shared = MemBlock::makeShared(d_owned, d_owned_size);  // throws with nothing changed
        d_owned = nullptr;
        d_owned_size = 0;
        return;
    }
    MemBlock copy(d_data, d_size);
    // The pointer is read before copy is moved into the shared block.
    const void* p = copy.d_ptr;
    d_shared = MemBlock::makeShared(std::move(copy));
    d_data = static_cast<const std::uint8_t*>(p);
}

GConstBuf GConstBuf::share() {
    makeShareable();
    GConstBuf other;
    // The result gets no own block, so its destructor frees nothing; the shared count goes up by
    // one.
    other.d_shared = d_shared;
    other.d_data = d_data;
    other.d_size = d_size;
    return other;
}

GUniqueBuf GConstBuf::toUnique() {
    if (d_data == nullptr) return GUniqueBuf();
    // A shared or borrowed buffer is first turned into a private block, so the result never shares
    // its bytes.
    if (d_owned == nullptr) makeOwned();
    GUniqueBuf result(d_owned, d_owned_size, const_cast<std::uint8_t*>(d_data), d_size);
    d_owned = nullptr;
    d_owned_size = 0;
    d_data = nullptr;
    d_size = 0;
    return result;
}

GSharedBuf GConstBuf::toShared() {
    GSharedBuf result;
    if (d_shared) {
        result = GSharedBuf(std::move(d_shared), d_data, d_size);
    } else if (d_owned != nullptr) {
        result = GSharedBuf(MemBlock::makeShared(d_owned, d_owned_size), d_data, d_size);
        // The own block is wrapped as it is, with no copy. d_owned is emptied before clear(), so
        // clear() does not free the block the result now holds.
        d_owned = nullptr;
        d_owned_size = 0;
    } else if (d_data != nullptr) {
        result = GSharedBuf(d_data, d_size);
    }
    clear();
    return result;
}
