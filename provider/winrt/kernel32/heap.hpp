#pragma once

// The process heap as the projection's program-implemented objects use it: each object and its
// table is a zero-filled block that keeps its address until the object's final release. The
// heap and its procedures come from kernel32.dll through the provider's kernel32 package.

#include <cstddef>
#include <new>
#include <utility>

namespace zx::skyfold::winrt::kernel32 {

// A zero-filled block; a heap that cannot supply one ends the process with a fatal record.
void* heapAlloc(std::size_t size);
// Frees a block of heapAlloc; a failure is ignored, as the objects' release ignores it.
void heapFree(void* block);

// A record constructed in a heap block, and its destruction and release.
template <class T, class... Args>
T* NewOnHeap(Args&&... args) {
  return new (heapAlloc(sizeof(T))) T(std::forward<Args>(args)...);
}

template <class T>
void DeleteOnHeap(T* record) {
  record->~T();
  heapFree(record);
}

}  // namespace zx::skyfold::winrt::kernel32
