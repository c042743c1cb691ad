#pragma once

// What a program learns of the machine it runs on: the Windows version that kernel32 reports,
// the computer's name, and the user at the console through the terminal-services query. The
// version is 10.0 workstation unless ZX_WINDOWS_VERSION names another ("6.1", "10.0 server") or
// a test sets one; the computer's name is the host name in capitals unless a test sets one. The
// console user is the one platform/wts's console state names.

#include <optional>
#include <string>

#include "platform/win32/types.hpp"

namespace zx::platform::sysinfo {

using win32::BOOL;
using win32::BYTE;
using win32::CHAR;
using win32::DWORD;
using win32::HANDLE;
using win32::LPSTR;
using win32::WORD;

inline constexpr BYTE VER_NT_WORKSTATION = 1;
inline constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
inline constexpr BYTE VER_NT_SERVER = 3;

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
};

struct OSVERSIONINFOEXA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};

static_assert(sizeof(OSVERSIONINFOA) == 148 && sizeof(OSVERSIONINFOEXA) == 156);

// Fills either structure, as its size field says; FALSE with error 122 for another size.
BOOL GetVersionExA(OSVERSIONINFOA* lpVersionInformation);
// FALSE with error 111 and the size needed (without the NUL) when the buffer is too small.
BOOL GetComputerNameA(LPSTR lpBuffer, DWORD* nSize);

enum WTS_INFO_CLASS { WTSUserName = 5 };
inline const HANDLE WTS_CURRENT_SERVER_HANDLE = nullptr;
// WTSUserName only: the user name of the session (empty text when nobody is logged on there);
// FALSE with error 87 for a session that is not the console's. WTSFreeMemory frees the answer.
BOOL WTSQuerySessionInformationA(HANDLE hServer, DWORD SessionId, WTS_INFO_CLASS WTSInfoClass, LPSTR* ppBuffer,
                                 DWORD* pBytesReturned);
void WTSFreeMemory(void* pMemory);

namespace testing {
struct WindowsVersion {
  DWORD major = 10;
  DWORD minor = 0;
  BYTE product_type = VER_NT_WORKSTATION;
};
// Overrides the environment for this process; none goes back to it.
void SetWindowsVersion(std::optional<WindowsVersion> version);
void SetComputerName(std::optional<std::string> name);
}  // namespace testing

}  // namespace zx::platform::sysinfo
