#include "common/block_buffers.hpp"

#include <malloc.h>

namespace zx {

namespace {

// Above a block request (2 MiB of data and its envelope), so blocks come from the heap.
constexpr int kMapAbove = 32 * 1024 * 1024;
// Freed memory at the top of a heap kept before it goes back to the system: room for a block or
// so, which a thread that frees and takes blocks in turn reuses without new pages. Nothing but
// this bound gives back the free top of a thread's heap (malloc_trim does not), so whatever it
// keeps is kept once per heap.
constexpr int kTrimAbove = 4 * 1024 * 1024;
// Heaps the threads share. glibc makes one for each thread that finds the others busy, up to
// eight per core, and threads come and go with every stream and request: each new heap kept its
// few free blocks, so a long-running program grew by a few megabytes a stream without bound.
constexpr int kHeaps = 8;

}  // namespace

void KeepBlockBuffersInHeap() {
  // Setting either also ends glibc's own moving of the thresholds, which would undo these.
  mallopt(M_MMAP_THRESHOLD, kMapAbove);
  mallopt(M_TRIM_THRESHOLD, kTrimAbove);
  mallopt(M_ARENA_MAX, kHeaps);
}

}  // namespace zx
