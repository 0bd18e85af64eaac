#include "platform/Memory.h"

#include <malloc.h>

namespace platform {

void configureServerHeap() noexcept {
    // A failure leaves the allocator's defaults, which are correct, only slower to give back.
    (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(OWN_MAPPING_BYTES));
    (void)::mallopt(M_ARENA_MAX, MAX_ARENAS);
}

void releaseFreeMemory() noexcept {
    (void)::malloc_trim(0);
}

}  // namespace platform
