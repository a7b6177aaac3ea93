#include "json_recycler.h"

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define JSON_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define JSON_ASAN 1
#endif
#endif

#if defined(JSON_ASAN)
#include <sanitizer/asan_interface.h>
// Kept blocks stay poisoned, so a use after free is still reported.
#define JSON_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define JSON_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define JSON_POISON(p, n) ((void)(p), (void)(n))
#define JSON_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace NS_JSON {

namespace {

// Up to 1 KiB classes are 16 bytes apart; above, four classes per doubling up to MAX_BLOCK.
constexpr int kSmallClasses = 64;
constexpr int kFirstLargeShift = 10;
constexpr int kLastLargeShift = 22;
constexpr int kClasses = kSmallClasses + (kLastLargeShift - kFirstLargeShift) * 4;
static_assert(Recycler::MAX_BLOCK == std::size_t{1} << kLastLargeShift);

// bytes up to MAX_BLOCK; an empty request takes the smallest class.
int classIndex(std::size_t bytes) {
    if (bytes <= 16) return 0;
    if (bytes <= 1024) return static_cast<int>((bytes + 15) / 16) - 1;
    const int shift = 63 - __builtin_clzll(static_cast<unsigned long long>(
                               bytes - 1));  // bytes in (2^shift, 2^(shift+1)]
    const std::size_t base = std::size_t{1} << shift;
    const std::size_t step = base >> 2;
    const int sub = static_cast<int>((bytes - base + step - 1) / step);  // 1..4
    return kSmallClasses + (shift - kFirstLargeShift) * 4 + sub - 1;
}

std::size_t sizeOfClass(int index) {
    if (index < kSmallClasses) return static_cast<std::size_t>(index + 1) * 16;
    const int shift = kFirstLargeShift + (index - kSmallClasses) / 4;
    const std::size_t base = std::size_t{1} << shift;
    return base + static_cast<std::size_t>((index - kSmallClasses) % 4 + 1) * (base >> 2);
}

struct ThreadCache {
    void* heads[kClasses] = {};
    std::size_t bytes = 0;

    ~ThreadCache();
    void releaseAll() noexcept {
        for (int i = 0; i < kClasses; ++i) {
            const std::size_t size = sizeOfClass(i);
            while (void* block = heads[i]) {
                JSON_UNPOISON(block, size);
                heads[i] = *static_cast<void**>(block);
                std::free(block);
            }
        }
        bytes = 0;
    }
};

// Set once the thread's cache is destroyed: containers dropped later in thread exit (or by
// static destructors after main's thread is gone) go straight back to malloc.
thread_local bool t_gone = false;
thread_local ThreadCache t_cache;

ThreadCache::~ThreadCache() {
    releaseAll();
    t_gone = true;
}

}  // namespace

std::size_t Recycler::classSize(std::size_t bytes) {
    if (bytes > MAX_BLOCK) return bytes;
    return sizeOfClass(classIndex(bytes));
}

void* Recycler::allocate(std::size_t bytes) {
    if (bytes > MAX_BLOCK) {
        if (void* block = std::malloc(bytes)) return block;
        throw std::bad_alloc();
    }
    const int index = classIndex(bytes);
    const std::size_t size = sizeOfClass(index);
    void* block = nullptr;
    if (!t_gone) {
        ThreadCache& cache = t_cache;
        if ((block = cache.heads[index])) {
            JSON_UNPOISON(block, size);
            cache.heads[index] = *static_cast<void**>(block);
            cache.bytes -= size;
        }
    }
    if (!block && !(block = std::malloc(size))) throw std::bad_alloc();
    // Only the bytes asked for are usable, as with malloc.
    JSON_POISON(static_cast<char*>(block) + bytes, size - bytes);
    return block;
}

void Recycler::deallocate(void* block, std::size_t bytes) noexcept {
    if (!block) return;
    if (bytes > MAX_BLOCK) {
        std::free(block);
        return;
    }
    const int index = classIndex(bytes);
    const std::size_t size = sizeOfClass(index);
    JSON_UNPOISON(block, size);
    if (t_gone) {
        std::free(block);
        return;
    }
    ThreadCache& cache = t_cache;
    if (cache.bytes + size > MAX_CACHED_BYTES) {
        std::free(block);
        return;
    }
    *static_cast<void**>(block) = cache.heads[index];
    cache.heads[index] = block;
    cache.bytes += size;
    JSON_POISON(block, size);
}

std::size_t Recycler::cachedBytes() { return t_gone ? 0 : t_cache.bytes; }

void Recycler::releaseCached() {
    if (!t_gone) t_cache.releaseAll();
}

}  // namespace NS_JSON
