/*
 * Checks and widens paths for platform calls, and turns the thread's last error code into an error
 * value; it holds no state.
 */
#include "provider/kernel32/win32_call.hpp"

#include "platform/fs/errors.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/wide.hpp"

namespace zx::skyfold::kernel32 {

zx::Result<std::u16string> WidePath(std::string_view path) {
  // A NUL-terminated text ends at its first NUL, so a path with one inside would otherwise name a
  // shorter path.
  if (path.find('\0') != std::string_view::npos) return zx::fail("invalid argument");
  auto wide = platform::win32::ToWide(path);
  if (!wide) return zx::fail("invalid argument");
  return std::move(*wide);
}

zx::Error LastWindowsError() { return platform::fs::SystemError(platform::win32::GetLastError()); }

}  // namespace zx::skyfold::kernel32
