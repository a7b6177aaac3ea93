// GConstBuf: a read-only byte range held through a shared NS_CORE::MemBlock, in a block of
// its own, or borrowed. Moving is offered, copying is not; share() makes a second holder.
//
// Example (core_constbuf_test.cpp, GConstBuf.HeaderExample):
//     GConstBuf whole(std::move(received));  // takes the unique buffer's block over, no copy
//     GConstBuf body = whole.share();        // a second holder of the same bytes
//     body.segmented(7, 4);                  // narrows this holder only
//     GUniqueBuf mine = body.toUnique();     // a private copy: the block has another holder
#pragma once

#include <cstdint>
#include <memory>

#include "core_bufview.h"
#include "core_memblock.h"
#include "core_sharedbuf.h"
#include "core_uniquebuf.h"

class GConstBuf {
public:
    GConstBuf() = default;
    // A private copy of size bytes. Size 0 gives the empty buffer; a null source is reported
    // and throws std::out_of_range "GConstBuf:GConstBuf"; allocation failure reports
    // "failed mallocing <size> bytes" and throws std::bad_alloc.
    GConstBuf(const void* source, std::int32_t size);
    explicit GConstBuf(GBufView view) : GConstBuf(view.data(), view.size()) {}
    // Takes the unique buffer's block as its own block, without copying.
    GConstBuf(GUniqueBuf&& unique) noexcept;
    // Shares the block; a borrowed source is copied.
    explicit GConstBuf(const GSharedBuf& shared);
    // Refers to memory the buffer does not own; moving the buffer copies the bytes.
    static GConstBuf borrow(const void* data, std::int32_t size);

    // A borrowed source is copied into a block of the result's own (std::bad_alloc when that
    // fails, the source then unchanged).
    GConstBuf(GConstBuf&& other);
    GConstBuf& operator=(GConstBuf&& other);
    GConstBuf(const GConstBuf&) = delete;
    GConstBuf& operator=(const GConstBuf&) = delete;
    ~GConstBuf();

    const std::uint8_t* data() const { return d_data; }
    const char* chars() const { return reinterpret_cast<const char*>(d_data); }
    std::int32_t size() const { return d_size; }
    bool empty() const { return d_size == 0; }
    GBufView view() const { return GBufView(d_data, d_size); }
    bool isShared() const { return static_cast<bool>(d_shared); }
    bool isOwned() const { return d_owned != nullptr; }
    bool isBorrowed() const { return d_data != nullptr && !d_shared && d_owned == nullptr; }
    long useCount() const { return d_shared ? d_shared.use_count() : 0; }

    void clear();
    void copyTo(void* dst, std::uint32_t n) const;
    const std::uint8_t* dataAt(std::uint32_t offset) const;
    // Narrows in place to the first n bytes.
    void truncated(std::uint32_t n);
    // Narrows in place to length bytes from offset (a negative length: up to the end).
    void segmented(std::uint32_t offset, std::int32_t length);

    // Makes the buffer hold a private block (a copy only where the bytes are borrowed or
    // the shared block has other holders).
    void makeOwned();
    // Makes the buffer hold its bytes through a shared block: an own block is wrapped as it
    // is, borrowed bytes are copied.
    void makeShareable();
    // A second holder of the same bytes (the block's count + 1), made shareable first.
    GConstBuf share();
    // Moves the content out; this buffer is left empty.
    GUniqueBuf toUnique();
    GSharedBuf toShared();

private:
    void swap(GConstBuf& other) noexcept;

    std::shared_ptr<NS_CORE::MemBlock> d_shared;
    std::uint8_t* d_owned = nullptr;
    std::int32_t d_owned_size = 0;
    const std::uint8_t* d_data = nullptr;
    std::int32_t d_size = 0;
};
