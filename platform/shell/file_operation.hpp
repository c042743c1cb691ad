#pragma once

// The shell's file operation, as shell32 exports it. Only deletion is carried out; the call is
// recorded for tests (shell_record.hpp).

#include <cstdint>

#include "platform/shell/shellapi.hpp"
#include "platform/win32/types.hpp"

namespace zx::platform::shell {

using FILEOP_FLAGS = std::uint16_t;

inline constexpr UINT FO_MOVE = 0x0001;
inline constexpr UINT FO_COPY = 0x0002;
inline constexpr UINT FO_DELETE = 0x0003;
inline constexpr UINT FO_RENAME = 0x0004;

inline constexpr FILEOP_FLAGS FOF_SILENT = 0x0004;
inline constexpr FILEOP_FLAGS FOF_NOCONFIRMATION = 0x0010;
inline constexpr FILEOP_FLAGS FOF_ALLOWUNDO = 0x0040;
inline constexpr FILEOP_FLAGS FOF_NOERRORUI = 0x0400;

// Answers besides the Windows error codes.
inline constexpr int DE_INVALIDFILES = 0x7C;

struct SHFILEOPSTRUCTA {
  HWND hwnd;
  UINT wFunc;
  win32::LPCSTR pFrom;  // paths, each ended by a NUL, the list by a second one
  win32::LPCSTR pTo;
  FILEOP_FLAGS fFlags;
  win32::BOOL fAnyOperationsAborted;
  win32::LPVOID hNameMappings;
  win32::LPCSTR lpszProgressTitle;
};

// FO_DELETE removes each path of pFrom with everything below it, following no link (a link
// goes itself); 0 when all went, else the Windows code of the first failure (ERROR_FILE_NOT_FOUND
// for a path that is not there). The stand-in has no recycle bin and no dialogs: FOF_ALLOWUNDO
// and every other operation answer ERROR_INVALID_PARAMETER without doing anything, and no
// confirmation is ever asked.
int SHFileOperationA(SHFILEOPSTRUCTA* lpFileOp);

}  // namespace zx::platform::shell
