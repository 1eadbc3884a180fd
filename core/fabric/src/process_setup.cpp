/*
 * Sets glibc malloc's mmap and trim thresholds and limits it to one arena.
 */
#include "kel/fabric/process_setup.hpp"

#include <malloc.h>

namespace kel {

void keep_large_blocks() {
    mallopt(M_MMAP_THRESHOLD, kLargeBlockThreshold);
    mallopt(M_TRIM_THRESHOLD, kKeptFreeMemory);
    mallopt(M_ARENA_MAX, 1);
}

}  // namespace kel
