// GSharedBuf: a range inside a reference-counted NS_CORE::MemBlock, or borrowed memory that
// becomes a private shared block as soon as the buffer is copied or moved.
//
// Example (core_sharedbuf_test.cpp, GSharedBuf.HeaderExample):
//     char scratch[] = "borrowed";
//     GSharedBuf view = GSharedBuf::borrow(scratch, 8);  // no copy: scratch must stay alive...
//     GSharedBuf kept = view;                            // ...until a copy owns the bytes
//     GSharedBuf again = kept;                           // shares kept's block (count 2)
#pragma once

#include <cstdint>
#include <memory>

#include "core_bufview.h"
#include "core_memblock.h"
#include "core_uniquebuf.h"

class GConstBuf;

class GSharedBuf {
public:
    GSharedBuf() = default;
    // A new block holding a copy of size bytes of source (uninitialised when source is null).
    // Size 0 gives the empty buffer; an allocation failure reports and throws std::bad_alloc.
    GSharedBuf(const void* source, std::int32_t size);
    explicit GSharedBuf(GBufView view) : GSharedBuf(view.data(), view.size()) {}
    // Wraps the unique buffer's block without copying (head and tail room stay in the block);
    // a unique buffer without content gives the empty buffer and keeps its block.
    GSharedBuf(GUniqueBuf&& unique);
    GSharedBuf& operator=(GUniqueBuf&& unique);
    // Refers to memory the buffer does not own. The caller keeps it alive until the buffer is
    // made owned, copied, moved or dropped.
    static GSharedBuf borrow(const void* data, std::int32_t size);

    // Share the block; a borrowed source is copied into a block of its own, and a failed
    // copy reports and throws std::bad_alloc.
    GSharedBuf(const GSharedBuf& other);
    GSharedBuf& operator=(const GSharedBuf& other);
    GSharedBuf(GSharedBuf&& other);
    GSharedBuf& operator=(GSharedBuf&& other);
    ~GSharedBuf() = default;

    const std::uint8_t* data() const { return d_data; }
    const char* chars() const { return reinterpret_cast<const char*>(d_data); }
    std::int32_t size() const { return d_size; }
    bool empty() const { return d_size == 0; }
    bool isBorrowed() const { return d_data != nullptr && !d_block; }
    GBufView view() const { return GBufView(d_data, d_size); }
    long useCount() const { return d_block ? d_block.use_count() : 0; }

    // A borrowed buffer copies its bytes into a block of its own; false (after a report) when
    // that fails, the buffer then still borrowing.
    bool makeOwned();
    // Hands the content over as a GUniqueBuf and leaves this buffer empty. A sole holder hands
    // its block over as it is, head and tail room included; otherwise the range is copied.
    GUniqueBuf toUnique() &&;

private:
    friend class GConstBuf;
    GSharedBuf(std::shared_ptr<NS_CORE::MemBlock> block, const std::uint8_t* data,
               std::int32_t size) noexcept
        : d_block(std::move(block)), d_data(data), d_size(size) {}
    void swap(GSharedBuf& other) noexcept;
    // A buffer owning a copy of [data, data + size); reports and throws std::bad_alloc on failure.
    static GSharedBuf ownedCopy(const std::uint8_t* data, std::int32_t size);

    std::shared_ptr<NS_CORE::MemBlock> d_block;
    const std::uint8_t* d_data = nullptr;
    std::int32_t d_size = 0;
};
