#include "core_sharedbuf.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "core_assert.h"

using NS_CORE::MemBlock;

GSharedBuf::GSharedBuf(const void* source, std::int32_t size) {
    if (size == 0) return;
    void* p = size > 0 ? std::malloc(static_cast<std::size_t>(size)) : nullptr;
    if (p == nullptr) {
        CHECKF(std::to_string(size));
        throw std::bad_alloc();
    }
    if (source != nullptr) std::memcpy(p, source, static_cast<std::size_t>(size));
    try {
        d_block = MemBlock::makeShared(p, size);
    } catch (...) {
        std::free(p);
        CHECKF("");
        throw;
    }
    d_data = static_cast<const std::uint8_t*>(p);
    d_size = size;
}

GSharedBuf::GSharedBuf(GUniqueBuf&& unique) {
    if (unique.size() == 0) return;
    d_block = MemBlock::makeShared(unique.d_block, unique.d_block_size);
    d_data = unique.d_data;
    d_size = unique.d_size;
    unique.release();
}

GSharedBuf& GSharedBuf::operator=(GUniqueBuf&& unique) {
    GSharedBuf tmp(std::move(unique));
    swap(tmp);
    return *this;
}

GSharedBuf GSharedBuf::borrow(const void* data, std::int32_t size) {
    if (size < 0 || (data == nullptr && size != 0)) {
        CHECKF(std::to_string(size));
        return GSharedBuf();
    }
    if (size == 0) return GSharedBuf();
    return GSharedBuf(nullptr, static_cast<const std::uint8_t*>(data), size);
}

GSharedBuf GSharedBuf::ownedCopy(const std::uint8_t* data, std::int32_t size) {
    GSharedBuf copy = borrow(data, size);
    if (!copy.makeOwned()) {
        CHECKF("");
        throw std::bad_alloc();
    }
    return copy;
}

GSharedBuf::GSharedBuf(const GSharedBuf& other) {
    if (other.isBorrowed()) {
        *this = ownedCopy(other.d_data, other.d_size);
        return;
    }
    d_block = other.d_block;
    d_data = other.d_data;
    d_size = other.d_size;
}

GSharedBuf& GSharedBuf::operator=(const GSharedBuf& other) {
    if (this != &other) {
        GSharedBuf tmp(other);
        swap(tmp);
    }
    return *this;
}

// A moved borrowed buffer must not go on borrowing: if it cannot get its own copy, the
// move fails like a copy does rather than hand out memory the result does not own. The
// copy is made before the source is touched, so a failure leaves the source as it was.
GSharedBuf::GSharedBuf(GSharedBuf&& other) {
    if (other.isBorrowed()) {
        GSharedBuf copy = ownedCopy(other.d_data, other.d_size);
        swap(copy);
        other.d_data = nullptr;
        other.d_size = 0;
        return;
    }
    swap(other);
}

GSharedBuf& GSharedBuf::operator=(GSharedBuf&& other) {
    if (this != &other) {
        GSharedBuf tmp(std::move(other));
        swap(tmp);
    }
    return *this;
}

void GSharedBuf::swap(GSharedBuf& other) noexcept {
    d_block.swap(other.d_block);
    std::swap(d_data, other.d_data);
    std::swap(d_size, other.d_size);
}

bool GSharedBuf::makeOwned() {
    if (d_data == nullptr || d_block) return true;
    void* p = d_size > 0 ? std::malloc(static_cast<std::size_t>(d_size)) : nullptr;
    if (p == nullptr) {
        CHECKF(std::to_string(d_size));
        return false;
    }
    std::memcpy(p, d_data, static_cast<std::size_t>(d_size));
    try {
        d_block = MemBlock::makeShared(p, d_size);
    } catch (...) {
        CHECKF("");
        std::free(p);
        return false;
    }
    d_data = static_cast<const std::uint8_t*>(p);
    return true;
}

GUniqueBuf GSharedBuf::toUnique() && {
    if (d_data == nullptr) return GUniqueBuf();
    GSharedBuf tmp;
    if (isBorrowed() || useCount() != 1) {
        // Copy before letting go, so a failed copy leaves this buffer as it was.
        tmp = GSharedBuf(d_data, d_size);
        GSharedBuf().swap(*this);
    } else {
        swap(tmp);
    }
    if (!NS_VERIFY(tmp.useCount() == 1, "tmp.useCount() == 1", "")) {
        // Someone else still sees the block: it cannot be taken over.
        return GUniqueBuf(tmp.d_data, tmp.d_size);
    }
    MemBlock& mb = *tmp.d_block;
    const std::int32_t blockSize = mb.d_size;
    auto* block = static_cast<std::uint8_t*>(mb.release());
    return GUniqueBuf(block, blockSize, const_cast<std::uint8_t*>(tmp.d_data), tmp.d_size);
}
