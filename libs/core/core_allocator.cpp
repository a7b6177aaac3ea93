#include "core_allocator.h"

#include <malloc.h>

namespace NS_CORE {

void setUpAllocator() {
    // A fixed threshold also turns the sliding one off.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapThresholdBytes));
}

}  // namespace NS_CORE
