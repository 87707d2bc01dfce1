#include "platform/heap_policy.h"

#include <cstddef>  // defines __GLIBC__ where glibc is the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void return_large_blocks_to_the_system() {
#if defined(__GLIBC__)
    // Setting either one turns glibc's dynamic adjustment of both off.
    mallopt(M_MMAP_THRESHOLD, HEAP_MMAP_THRESHOLD_BYTES);
    mallopt(M_TRIM_THRESHOLD, HEAP_MMAP_THRESHOLD_BYTES);
#endif
}
