#include "common/block_buffers.hpp"

#include <malloc.h>

namespace zx {

namespace {

// Above a block request (2 MiB of data and its envelope), so blocks come from the heap.
constexpr int kMapAbove = 32 * 1024 * 1024;
// Freed memory kept before it goes back to the system: a few dozen blocks in flight.
constexpr int kTrimAbove = 128 * 1024 * 1024;

}  // namespace

void KeepBlockBuffersInHeap() {
  // Setting either also ends glibc's own moving of the thresholds, which would undo these.
  mallopt(M_MMAP_THRESHOLD, kMapAbove);
  mallopt(M_TRIM_THRESHOLD, kTrimAbove);
}

}  // namespace zx
