#pragma once

// The heap procedures of kernel32 as this package calls them, each failure wrapped around the
// thread's last Windows error.

#include <cstddef>
#include <cstdint>

#include "common/error.hpp"
#include "platform/win32/types.hpp"

namespace zx::skyfold::kernel32 {

using heapFlags = std::uint32_t;

inline constexpr heapFlags heapNone = 0;
inline constexpr heapFlags heapZeroMemory = 8;

zx::Result<void*> heapAlloc(platform::win32::HANDLE heap, heapFlags flags, std::size_t n);
zx::Status heapFree(platform::win32::HANDLE heap, heapFlags flags, void* p);
zx::Result<platform::win32::HANDLE> getProcessHeap();

}  // namespace zx::skyfold::kernel32
