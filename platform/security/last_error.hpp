#pragma once

#include "platform/win32/error.hpp"

namespace zx::platform::security {

// A failed BOOL call: the code goes to the thread's last error.
inline win32::BOOL FailWith(win32::DWORD code) {
  win32::SetLastError(code);
  return win32::FALSE;
}

}  // namespace zx::platform::security
