#include "platform/win32/heap.hpp"

#include <atomic>
#include <cstdlib>

#include "platform/win32/error.hpp"

namespace zx::platform::win32 {
namespace {

// Stands for the process heap's handle: only its address matters.
char process_heap_tag;

std::atomic<DWORD> pending_failure{ERROR_SUCCESS};
std::atomic<long> live_blocks{0};

// True when a test asked this call to fail; the last error is then set.
bool InjectedFailure() {
  DWORD error = pending_failure.exchange(ERROR_SUCCESS);
  if (error == ERROR_SUCCESS) return false;
  SetLastError(error);
  return true;
}

bool IsProcessHeap(HANDLE heap) { return heap == static_cast<HANDLE>(&process_heap_tag); }

}  // namespace

HANDLE GetProcessHeap() {
  if (InjectedFailure()) return nullptr;
  return &process_heap_tag;
}

LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
  if (InjectedFailure()) return nullptr;
  if (!IsProcessHeap(hHeap)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // A zero-byte request still gets a block of its own.
  SIZE_T n = dwBytes == 0 ? 1 : dwBytes;
  void* p = (dwFlags & HEAP_ZERO_MEMORY) != 0 ? std::calloc(1, n) : std::malloc(n);
  if (p == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } else {
    live_blocks.fetch_add(1);
  }
  return p;
}

BOOL HeapFree(HANDLE hHeap, DWORD /*dwFlags*/, LPVOID lpMem) {
  if (InjectedFailure()) return FALSE;
  if (!IsProcessHeap(hHeap)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (lpMem != nullptr) live_blocks.fetch_sub(1);
  std::free(lpMem);
  return TRUE;
}

namespace testing {
void FailNextHeapCall(DWORD error) { pending_failure.store(error); }
long LiveHeapBlocks() { return live_blocks.load(); }
}  // namespace testing

}  // namespace zx::platform::win32
