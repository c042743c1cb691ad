#pragma once

// LocalAlloc and LocalFree: the memory in which the system hands out what the caller frees
// (security descriptors, ACLs, SID text).

#include "platform/win32/types.hpp"

namespace zx::platform::win32 {

using HLOCAL = void*;
using UINT = std::uint32_t;

inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// Always zero-filled; null with ERROR_NOT_ENOUGH_MEMORY when the memory is not there.
HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
// Null on success (also for null).
HLOCAL LocalFree(HLOCAL hMem);

}  // namespace zx::platform::win32
