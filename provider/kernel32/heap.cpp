#include "provider/kernel32/heap.hpp"

#include "common/log/logger.hpp"
#include "provider/kernel32/heap_calls.hpp"

namespace zx::skyfold::kernel32 {
namespace {

platform::win32::HANDLE ObtainProcessHeap() {
  auto heap = getProcessHeap();
  if (!heap) {
    zx::log::Entry().WithError(heap.error()).Fatal("[kernel32] Failed to get process heap - cannot continue");
  }
  if (*heap == nullptr) zx::log::Entry().Fatal("[kernel32] Heap handle is nil - cannot continue");
  return *heap;
}

// The handle is taken once and never changes; the first use may come from another package's
// start-up, so it is made on first use as well as at this package's own start-up.
platform::win32::HANDLE hHeap() {
  static const platform::win32::HANDLE heap = ObtainProcessHeap();
  return heap;
}

[[maybe_unused]] const platform::win32::HANDLE heap_at_start_up = hHeap();

}  // namespace

zx::Result<void*> Malloc(std::size_t size) { return heapAlloc(hHeap(), heapZeroMemory, size); }

zx::Status Free(void* p) {
  if (p == nullptr) return {};
  return heapFree(hHeap(), heapNone, p);
}

}  // namespace zx::skyfold::kernel32
