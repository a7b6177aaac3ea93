// NS_CORE::MemBlock: a malloc block shared by reference count between buffers.
#pragma once

#include <cstdint>
#include <memory>

namespace NS_CORE {

struct MemBlock {
    void* d_ptr = nullptr;
    std::int32_t d_size = 0;

    MemBlock() = default;
    // Copies size bytes from source; a null source or size 0 gives { null, 0 }. A size that
    // cannot be allocated reports the size and throws std::bad_alloc.
    MemBlock(const void* source, std::int32_t size);
    // Takes over a malloc block as it is.
    static MemBlock adopt(void* ptr, std::int32_t size) noexcept;

    MemBlock(MemBlock&& other) noexcept;
    MemBlock& operator=(MemBlock&& other) noexcept;
    MemBlock(const MemBlock&) = delete;
    MemBlock& operator=(const MemBlock&) = delete;
    ~MemBlock();

    // Gives up the block without freeing it.
    void* release() noexcept;

    // Block and count in one allocation. Taking over a MemBlock leaves it { null, 0 }; the
    // (pointer, size) form takes the pointer only when it succeeds, so on std::bad_alloc the
    // caller still holds its block.
    static std::shared_ptr<MemBlock> makeShared(MemBlock&& block);
    static std::shared_ptr<MemBlock> makeShared(void* ptr, std::int32_t size);
};

}  // namespace NS_CORE
