// The process's allocator policy, set once at start-up by the program and by the tests that
// measure its memory (so that they measure what the program runs).
//
// Photos pass through as blocks of many MiB, on the access-control library's threads and on the
// loop's thread. With the allocator's own sliding threshold, once one such block is freed the
// next ones come from its arenas, which keep the memory after it is freed: the process would
// hold far more than the message queue's bounds. Above kMapThresholdBytes every block is
// mapped on its own and given back when freed.
#pragma once

#include <cstddef>

namespace NS_CORE {

inline constexpr std::size_t kMapThresholdBytes = std::size_t(1) << 20;

// Call before the first large block is freed (first thing in main); later calls change nothing.
void setUpAllocator();

}  // namespace NS_CORE
