/*
 * Forwards to the provider's kernel32 heap; since a failed allocation ends in Fatal, NewOnHeap and
 * NewTable use the block without a null check.
 */
#include "provider/winrt/kernel32/heap.hpp"

#include "common/log/logger.hpp"
#include "provider/kernel32/heap.hpp"

namespace zx::skyfold::winrt::kernel32 {

void* heapAlloc(std::size_t size) {
  auto block = skyfold::kernel32::Malloc(size);
  if (!block) zx::log::Entry().WithError(block.error()).Fatal("[winrt] the process heap cannot supply an object");
  return *block;
}

void heapFree(void* block) { (void)skyfold::kernel32::Free(block); }

}  // namespace zx::skyfold::winrt::kernel32
