#pragma once

// The process heap: blocks with a fixed address that stay valid until they are freed, as the
// records handed to the platform need. A test can make the next heap call fail.

#include "platform/win32/types.hpp"

namespace zx::platform::win32 {

inline constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008;

// The process's default heap; never null here.
HANDLE GetProcessHeap();

// A block of at least dwBytes (a zero-byte block is a valid, distinct block), zero-filled with
// HEAP_ZERO_MEMORY; null with the last error on failure (an unknown heap: ERROR_INVALID_HANDLE).
LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);

// Frees a block of HeapAlloc; FALSE with the last error for an unknown heap. A null block is
// freed successfully.
BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);

namespace testing {
// The next heap call (HeapAlloc, HeapFree or GetProcessHeap) of any thread fails with `error`:
// HeapAlloc and GetProcessHeap return null, HeapFree returns FALSE and keeps the block.
void FailNextHeapCall(DWORD error);
// Blocks of the process heap that are allocated and not yet freed, for leak checks.
long LiveHeapBlocks();
}  // namespace testing

}  // namespace zx::platform::win32
