#include "common/block_buffers.hpp"

#include <malloc.h>

namespace zx {

namespace {

// Above a block request (2 MiB of data and its envelope), so blocks come from the heap.
constexpr int kMapAbove = 32 * 1024 * 1024;
// Freed memory at the top of a heap kept before it goes back to the system: room for a block or
// so, which a thread that frees and takes blocks in turn reuses without new pages. Every thread
// that moves blocks (a stream's download workers, a connection's thread) has a heap of its own,
// and nothing but this bound gives back such a heap's free top (malloc_trim does not), so a
// larger bound is kept once per thread heap: a few hundred megabytes after a few streams.
constexpr int kTrimAbove = 4 * 1024 * 1024;

}  // namespace

void KeepBlockBuffersInHeap() {
  // Setting either also ends glibc's own moving of the thresholds, which would undo these.
  mallopt(M_MMAP_THRESHOLD, kMapAbove);
  mallopt(M_TRIM_THRESHOLD, kTrimAbove);
}

}  // namespace zx
