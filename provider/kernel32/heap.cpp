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

// Taken once, before the first block is handed out, and never changed. Not at static
// initialisation: the system libraries register themselves then, in an order nobody controls.
platform::win32::HANDLE hHeap() {
  static const platform::win32::HANDLE heap = ObtainProcessHeap();
  return heap;
}

}  // namespace

zx::Result<void*> Malloc(std::size_t size) { return heapAlloc(hHeap(), heapZeroMemory, size); }

zx::Status Free(void* p) {
  if (p == nullptr) return {};
  return heapFree(hHeap(), heapNone, p);
}

}  // namespace zx::skyfold::kernel32
