// GUniqueBuf: a uniquely owned malloc block whose content can grow or shrink at both ends.
// Head room in front of the content and tail room behind it let protocol layers prepend a
// header or append a trailer without moving the content.
//
// Example (core_uniquebuf_test.cpp, GUniqueBuf.HeaderExample):
//     GUniqueBuf record(GBufView(payload.data(), 7), 4, 16);  // 4 bytes head room, 16 tail room
//     record.adjust(-4, 0);  // the content grows into the head room
//     record.copyFrom(header, 4, 0);
//     record.append(GBufView("trailer", 7));  // into the tail room
//     const std::uint16_t* length = record.ptrAt<std::uint16_t>(2);  // checked against the size
// The payload stays where it was; a typed access that does not fit is reported and null.
#pragma once

#include <cstdint>
#include <string>

#include "core_bufview.h"

class GSharedBuf;
class GConstBuf;

class GUniqueBuf {
public:
    GUniqueBuf() = default;
    // Allocates size + headroom + tailroom bytes (nothing when that is 0); the content is
    // size bytes starting headroom bytes into the block and is not initialised. A total that
    // cannot be allocated (negative, above 2^31 - 1, or refused by malloc) is reported as
    // "failed mallocing <total> bytes" and throws std::bad_alloc.
    explicit GUniqueBuf(std::int32_t size, std::int32_t headroom = 0, std::int32_t tailroom = 0);
    // As above, then copies size bytes from source when source is set.
    GUniqueBuf(const void* source, std::int32_t size, std::int32_t headroom = 0,
               std::int32_t tailroom = 0);
    explicit GUniqueBuf(GBufView view, std::int32_t headroom = 0, std::int32_t tailroom = 0)
        : GUniqueBuf(view.data(), view.size(), headroom, tailroom) {}

    // Takes over a block from malloc (decompression, the digest library): block = data,
    // block size = content size = size. A size of 0 gives the empty buffer and leaves the block
    // with the caller; a negative size is reported and the block is not taken either.
    static GUniqueBuf adopt(void* block, std::int32_t size);

    // room bytes left uninitialised, then the view's bytes, then the buffer's bytes.
    static GUniqueBuf concat(std::int32_t room, GBufView view, const GUniqueBuf& buffer);

    GUniqueBuf(GUniqueBuf&& other) noexcept;
    GUniqueBuf& operator=(GUniqueBuf&& other) noexcept;
    GUniqueBuf(const GUniqueBuf&) = delete;
    GUniqueBuf& operator=(const GUniqueBuf&) = delete;
    ~GUniqueBuf();

    std::uint8_t* data() { return d_data; }
    const std::uint8_t* data() const { return d_data; }
    char* chars() { return reinterpret_cast<char*>(d_data); }
    const char* chars() const { return reinterpret_cast<const char*>(d_data); }
    std::int32_t size() const { return d_size; }
    bool empty() const { return d_size == 0; }
    std::int32_t headroom() const;
    std::int32_t tailroom() const;
    std::uint8_t* block() { return d_block; }
    const std::uint8_t* block() const { return d_block; }
    std::int32_t blockSize() const { return d_block_size; }
    GBufView view() const { return GBufView(d_data, d_size); }

    std::uint8_t* dataAt(std::uint32_t offset);
    const std::uint8_t* dataAt(std::uint32_t offset) const {
        return const_cast<GUniqueBuf*>(this)->dataAt(offset);
    }
    // Writes length bytes from source into the content at offset; the size does not change.
    void copyFrom(const void* source, std::uint32_t length, std::uint32_t offset);
    // Moves the start of the content by front bytes and its end by back bytes.
    void adjust(std::int32_t front, std::int32_t back);
    void append(GBufView view);
    void append(const GUniqueBuf& other) { append(other.view()); }
    void resize(std::int32_t n);
    // Makes the head room at least head and the tail room at least tail bytes; the content stays.
    void reserve(std::int32_t head, std::int32_t tail);
    // A view of the content; a negative length means up to the end.
    GBufView segmented(std::uint32_t offset, std::int32_t length) const;

    // The data typed as T; null (after a report) when the content is shorter than a T.
    template <class T>
    T* as() {
        if (!NS_VERIFY(sizeof(T) <= static_cast<std::uint64_t>(d_size), "sizeof(T) <= size()",
                       ::NS_CORE::detail::typeNameOf<T>()))
            return nullptr;
        return reinterpret_cast<T*>(d_data);
    }
    // Pointer to a T at offset in the content; null (after a report) when it does not fit.
    template <class T>
    T* ptrAt(std::uint32_t offset) {
        if (!NS_VERIFY(static_cast<std::uint64_t>(offset) + sizeof(T) <=
                           static_cast<std::uint64_t>(d_size),
                       "offset + sizeof(T) <= size()", ::NS_CORE::detail::typeNameOf<T>()))
            return nullptr;
        return reinterpret_cast<T*>(d_data + offset);
    }

    // "nullptr", "%p:%d", or "%p:%d (%p:%d+%d+%d)" when the content does not fill the block.
    std::string toString() const;
    void clear();
    void zero();

private:
    friend class GSharedBuf;
    friend class GConstBuf;

    // Takes over a block whose content is [data, data + size).
    GUniqueBuf(std::uint8_t* block, std::int32_t blockSize, std::uint8_t* data,
               std::int32_t size) noexcept
        : d_block(block), d_block_size(blockSize), d_data(data), d_size(size) {}
    void allocate(std::int64_t size, std::int64_t headroom, std::int64_t tailroom);
    void adjust64(std::int64_t front, std::int64_t back);
    void reserve64(std::int64_t head, std::int64_t tail);
    // Leaves the buffer empty without freeing the block (its new holder frees it).
    void release() noexcept;

    std::uint8_t* d_block = nullptr;
    std::int32_t d_block_size = 0;
    std::uint8_t* d_data = nullptr;
    std::int32_t d_size = 0;
};
