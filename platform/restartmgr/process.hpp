#pragma once

// The kernel32 process calls the Restart Manager's callers use to name a holder's image. A
// handle opens the process's /proc folder; CloseHandle of kernel32 releases it. A process of
// another user, or one registered as a service (it runs under the service's account), cannot be
// opened: error 5.

#include "platform/win32/types.hpp"

namespace zx::platform::restartmgr {

using win32::BOOL;
using win32::DWORD;
using win32::HANDLE;
using win32::LPWSTR;

inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;

HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
// dwFlags 0: the Win32 form of the path. *lpdwSize is the buffer's room in, the characters
// written without the NUL out; a buffer too small gives error 122.
BOOL QueryFullProcessImageNameW(HANDLE hProcess, DWORD dwFlags, LPWSTR lpExeName, DWORD* lpdwSize);

}  // namespace zx::platform::restartmgr
