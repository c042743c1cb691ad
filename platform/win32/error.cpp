#include "platform/win32/error.hpp"

namespace zx::platform::win32 {
namespace {
thread_local DWORD last_error = ERROR_SUCCESS;
}  // namespace

DWORD GetLastError() { return last_error; }
void SetLastError(DWORD code) { last_error = code; }

}  // namespace zx::platform::win32
