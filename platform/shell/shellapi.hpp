#pragma once

// The shell's change notifications and its execute call, as shell32 exports them. Both are
// recorded for tests (shell_record.hpp). The execute call opens nothing unless a test named an
// opener program, which is then started on the item as the default application would be.

#include <cstdint>
#include <string>

#include "platform/win32/types.hpp"

namespace zx::platform::shell {

using win32::DWORD;
using win32::LONG;
using win32::LPCVOID;
using win32::LPCWSTR;
using UINT = std::uint32_t;
using INT = std::int32_t;
using HWND = void*;
using HINSTANCE = void*;

inline constexpr LONG SHCNE_UPDATEDIR = 0x00001000;
inline constexpr LONG SHCNE_UPDATEITEM = 0x00002000;
inline constexpr LONG SHCNE_ASSOCCHANGED = 0x08000000;
inline constexpr UINT SHCNF_IDLIST = 0x0000;
inline constexpr UINT SHCNF_PATHW = 0x0005;
inline constexpr UINT SHCNF_FLUSH = 0x1000;

inline constexpr INT SW_HIDE = 0;
inline constexpr INT SW_SHOWNORMAL = 1;

// Results of the execute call at or below 32 are errors.
inline constexpr std::intptr_t SE_ERR_FNF = 2;
inline constexpr std::intptr_t SE_ERR_NOASSOC = 31;

// Returns at once; the shell handles the event later.
void SHChangeNotify(LONG wEventId, UINT uFlags, LPCVOID dwItem1, LPCVOID dwItem2);

// Opens the file, folder or URL with the verb (null: the default verb). A value above 32 on
// success; SE_ERR_FNF with last error 2 for a path that is not there.
HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters, LPCWSTR lpDirectory,
                        INT nShowCmd);

namespace testing {
// The program ShellExecuteW starts on the item (its one argument); empty: none.
void SetShellOpener(std::string program);
}  // namespace testing

}  // namespace zx::platform::shell
