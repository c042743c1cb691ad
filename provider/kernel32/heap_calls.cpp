/*
 * Calls the process heap through procedures looked up by name in kernel32.dll, each address kept
 * in its own slot after the first use. Each function judges success by the procedure's return
 * value and turns a failure into an error that wraps the thread's last Windows error.
 */
#include "provider/kernel32/heap_calls.hpp"

#include <fmt/format.h>

#include "platform/fs/errors.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/heap.hpp"
#include "provider/kernel32/system_dll.hpp"
#include "provider/kernel32/win32_call.hpp"

namespace zx::skyfold::kernel32 {
namespace win32 = platform::win32;
namespace {

// The {:x} format takes integers, not pointers, so handles and blocks are printed through this.
std::uintptr_t Address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

ProcSlot pHeapAlloc{0};
ProcSlot pHeapFree{0};
ProcSlot pGetProcessHeap{0};

}  // namespace

zx::Result<void*> heapAlloc(win32::HANDLE heap, heapFlags flags, std::size_t n) {
  auto heapAllocProc = Proc<decltype(win32::HeapAlloc)>(pHeapAlloc, libKernel32(), "HeapAlloc");
  if (void* p = heapAllocProc(heap, flags, n)) return p;
  return zx::fail(LastWindowsError().wrap(fmt::format("HeapAlloc failed: heap=0x{:x}, flags=0x{:x}, size={}",
                                               Address(heap), flags, n)));
}

zx::Status heapFree(win32::HANDLE heap, heapFlags flags, void* p) {
  auto heapFreeProc = Proc<decltype(win32::HeapFree)>(pHeapFree, libKernel32(), "HeapFree");
  if (heapFreeProc(heap, flags, p) != 0) return {};
  // The last error is read before the text is formatted, since the object of a member call is
  // evaluated before its arguments.
  return zx::fail(LastWindowsError().wrap(fmt::format("HeapFree failed: heap=0x{:x}, flags=0x{:x}, ptr=0x{:x}",
                                               Address(heap), flags, Address(p))));
}

// The handle belongs to the process, so callers must not destroy it.
zx::Result<win32::HANDLE> getProcessHeap() {
  auto getProcessHeapProc = Proc<decltype(win32::GetProcessHeap)>(pGetProcessHeap, libKernel32(), "GetProcessHeap");
  if (win32::HANDLE heap = getProcessHeapProc()) return heap;
  return zx::fail(LastWindowsError().wrap("GetProcessHeap failed"));
}

}  // namespace zx::skyfold::kernel32
