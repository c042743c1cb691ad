#pragma once

// The console query: whether a standard stream is a terminal. Windows answers GetConsoleMode
// for a console handle only; a pipe or file gives ERROR_INVALID_HANDLE.

#include "platform/win32/types.hpp"

namespace zx::platform::win32 {

inline constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
inline constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
inline constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

inline constexpr DWORD ENABLE_PROCESSED_OUTPUT = 0x0001;
inline constexpr DWORD ENABLE_WRAP_AT_EOL_OUTPUT = 0x0002;
inline constexpr DWORD ENABLE_PROCESSED_INPUT = 0x0001;
inline constexpr DWORD ENABLE_LINE_INPUT = 0x0002;
inline constexpr DWORD ENABLE_ECHO_INPUT = 0x0004;

// The handle of a standard stream; INVALID_HANDLE_VALUE with ERROR_INVALID_PARAMETER for any
// other number.
HANDLE GetStdHandle(DWORD nStdHandle);

// TRUE with the mode when the handle is a terminal; FALSE with last error 6
// (ERROR_INVALID_HANDLE) otherwise.
BOOL GetConsoleMode(HANDLE h, DWORD* mode);

}  // namespace zx::platform::win32
