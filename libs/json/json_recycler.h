// Per-thread reuse of the memory behind JSON objects and arrays.
//
// Documents are read, used and dropped over and over (settings, commands, device lists of a
// megabyte). Handing their containers straight back to malloc lets it return the freed heap to
// the system, and the next document of the same shape faults every page back in. The blocks
// are kept instead in per-thread lists by size class, up to a bound, and reused by the next
// document read or built on that thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

namespace NS_JSON {

class Recycler {
public:
    // Bytes of blocks one thread keeps for reuse; blocks freed beyond it go back to malloc.
    static constexpr std::size_t MAX_CACHED_BYTES = std::size_t{16} << 20;
    // Larger blocks are never kept.
    static constexpr std::size_t MAX_BLOCK = std::size_t{4} << 20;

    // A block of at least bytes (rounded up to its size class); throws std::bad_alloc.
    static void* allocate(std::size_t bytes);
    // Takes back a block from allocate with the same byte count, on any thread.
    static void deallocate(void* block, std::size_t bytes) noexcept;

    // The size a request is rounded up to; requests above MAX_BLOCK are not rounded.
    static std::size_t classSize(std::size_t bytes);
    // Bytes the calling thread keeps for reuse now.
    static std::size_t cachedBytes();
    // Gives the calling thread's kept blocks back to malloc.
    static void releaseCached();
};

// Allocator for the containers of a document; all instances are interchangeable.
template <class T>
class RecyclingAllocator {
public:
    using value_type = T;

    RecyclingAllocator() noexcept = default;
    template <class U>
    RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= alignof(std::max_align_t), "blocks come from malloc");
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T*>(Recycler::allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { Recycler::deallocate(p, n * sizeof(T)); }

    template <class U>
    bool operator==(const RecyclingAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace NS_JSON
