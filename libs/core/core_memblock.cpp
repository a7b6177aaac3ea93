/*
 * Implements MemBlock's ownership of one malloc block. d_ptr is either null or a block that the
 * destructor or move assignment frees, unless release hands it out first. Moves empty the source,
 * which is then { null, 0 }.
 */
#include "core_memblock.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "core_assert.h"

namespace NS_CORE {

MemBlock::MemBlock(const void* source, std::int32_t size) {
    if (source == nullptr || size == 0) return;
    // A negative size allocates nothing and goes to the failure path: size -5 reports "-5" and
    // throws.
    void* p = size > 0 ? std::malloc(static_cast<std::size_t>(size)) : nullptr;
    if (p == nullptr) {
        CHECKF(std::to_string(size));
        throw std::bad_alloc();
    }
    std::memcpy(p, source, static_cast<std::size_t>(size));
    d_ptr = p;
    d_size = size;
}

MemBlock MemBlock::adopt(void* ptr, std::int32_t size) noexcept {
    MemBlock b;
    b.d_ptr = ptr;
    b.d_size = size;
    return b;
}

MemBlock::MemBlock(MemBlock&& other) noexcept : d_ptr(other.d_ptr), d_size(other.d_size) {
    other.d_ptr = nullptr;
    other.d_size = 0;
}

MemBlock& MemBlock::operator=(MemBlock&& other) noexcept {
    // Without this test, a self-move would free the block and then keep pointing at it.
    if (this != &other) {
        std::free(d_ptr);
        d_ptr = std::exchange(other.d_ptr, nullptr);
        d_size = std::exchange(other.d_size, 0);
    }
    return *this;
}

MemBlock::~MemBlock() { std::free(d_ptr); }

void* MemBlock::release() noexcept {
    d_size = 0;
    return std::exchange(d_ptr, nullptr);
}

std::shared_ptr<MemBlock> MemBlock::makeShared(MemBlock&& block) {
    // The move constructor leaves block as { null, 0 }, so its destructor frees nothing.
    return std::make_shared<MemBlock>(std::move(block));
}

std::shared_ptr<MemBlock> MemBlock::makeShared(void* ptr, std::int32_t size) {
    auto shared = std::make_shared<MemBlock>();  // may throw; the caller keeps ptr then
    shared->d_ptr = ptr;
    shared->d_size = size;
    return shared;
}

}  // namespace NS_CORE
