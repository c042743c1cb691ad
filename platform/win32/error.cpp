#include "platform/win32/error.hpp"

#include "platform/fs/errors.hpp"

namespace zx::platform::win32 {
namespace {
thread_local DWORD last_error = ERROR_SUCCESS;
}  // namespace

DWORD GetLastError() { return last_error; }
void SetLastError(DWORD code) { last_error = code; }

std::optional<std::string> FormatMessageW(DWORD code) {
  if (fs::SystemError(code).is(fs::kOtherSystemError)) return std::nullopt;
  return std::string(fs::SystemMessage(code)) + "\r\n";
}

}  // namespace zx::platform::win32
