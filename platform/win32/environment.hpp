#pragma once

// The process environment as Windows programs see it: variable names compare without regard to
// letter case.

#include "platform/win32/types.hpp"

namespace zx::platform::win32 {

// Replaces every %NAME% of a set variable by its value; a reference to an unset variable, and a
// lone %, stay as written. The size the expanded text needs, its NUL included, in bytes; the
// text is written only when that fits in nSize. 0 with ERROR_INVALID_PARAMETER for a null source.
DWORD ExpandEnvironmentStringsA(LPCSTR lpSrc, LPSTR lpDst, DWORD nSize);

}  // namespace zx::platform::win32
