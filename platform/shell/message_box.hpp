#pragma once

// A message box, answered at once with IDOK: nobody sits at the test machine. Each one is
// recorded (shell_record.hpp) as "MessageBoxW" with the text as item, the caption as parameters
// and the style as flags.

#include <cstdint>

#include "platform/win32/types.hpp"

namespace zx::platform::shell {

inline constexpr std::uint32_t MB_OK = 0x0;
inline constexpr std::uint32_t MB_ICONINFORMATION = 0x40;
inline constexpr int IDOK = 1;
inline constexpr int IDYES = 6;

int MessageBoxW(void* hwnd, win32::LPCWSTR text, win32::LPCWSTR caption, std::uint32_t type);

}  // namespace zx::platform::shell
