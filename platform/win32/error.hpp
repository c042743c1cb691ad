#pragma once

// The thread's last error and the HRESULTs built from Windows error codes.

#include <optional>
#include <string>

#include "platform/win32/types.hpp"

namespace zx::platform::win32 {

inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_NO_MORE_FILES = 18;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_DIRECTORY = 267;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD ERROR_ABANDONED_WAIT_0 = 735;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_IO_PENDING = 997;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);

DWORD GetLastError();
void SetLastError(DWORD code);

// The system message table's text for a code, with the trailing line break Windows keeps on
// it; none when the table has no message for the code.
std::optional<std::string> FormatMessageW(DWORD code);

// A Windows error code as the HRESULT of facility WIN32 (0x8007xxxx); success and values that
// are already HRESULTs are kept.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD code) {
  if (static_cast<HRESULT>(code) <= 0) return static_cast<HRESULT>(code);
  return static_cast<HRESULT>((code & 0x0000FFFFu) | (7u << 16) | 0x80000000u);
}

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// The Windows error code inside an HRESULT of facility WIN32, or 0 when it is another kind.
constexpr DWORD Win32CodeOf(HRESULT hr) {
  auto u = static_cast<std::uint32_t>(hr);
  return (u & 0xFFFF0000u) == 0x80070000u ? (u & 0xFFFFu) : 0;
}

}  // namespace zx::platform::win32
