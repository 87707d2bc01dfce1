#pragma once

// Memory a peer made this process take must go back to the system when the packet that
// needed it goes. glibc's allocator does not do that by itself: a freed block above its
// mmap threshold (128 KiB) is returned, but the free also raises the threshold to the
// block's size (up to 32 MiB) and the heap's trim threshold to twice that, so the next
// blocks of that size come from the heap, and the free space they leave at the top of a
// thread's arena (the reader's, the decoder's, each a heap of its own) stays resident
// for the life of the process: 20 MiB and more per thread after a few 16 MiB packets,
// which malloc_trim() does not give back either (it trims only the main arena's top).
//
// Called once at start-up, before any thread allocates: fixes both thresholds, so that
// every block of 1 MiB or more is a mapping of its own that its free unmaps, and the
// heaps give their free top back. A call's ordinary allocations (packets of a few KiB
// to a few hundred, pictures of 640x480) stay below it and keep the heap's speed.
void return_large_blocks_to_the_system();

// The size from which a block is mapped on its own.
inline constexpr int HEAP_MMAP_THRESHOLD_BYTES = 1024 * 1024;
