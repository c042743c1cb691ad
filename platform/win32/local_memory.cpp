/*
 * Serves local memory from the C heap; the flags are ignored.
 */
#include "platform/win32/local_memory.hpp"

#include <cstdlib>

#include "platform/win32/error.hpp"

namespace zx::platform::win32 {

HLOCAL LocalAlloc(UINT, SIZE_T uBytes) {
  // Asking for one byte keeps null meaning failure only.
  void* p = std::calloc(uBytes == 0 ? 1 : uBytes, 1);
  if (p == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

HLOCAL LocalFree(HLOCAL hMem) {
  std::free(hMem);
  return nullptr;
}

}  // namespace zx::platform::win32
