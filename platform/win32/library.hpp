#pragma once

// Loading the system's libraries and finding their procedures by name. Only the libraries that
// a stand-in package implements exist: each registers its table of procedures, and a program
// that links the package can load it from the system folder.

#include <span>
#include <string_view>

#include "platform/win32/types.hpp"

namespace zx::platform::win32 {

inline constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;

// Why a library's entry point is called.
inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;
inline constexpr DWORD DLL_THREAD_ATTACH = 2;
inline constexpr DWORD DLL_THREAD_DETACH = 3;

// Only with LOAD_LIBRARY_SEARCH_SYSTEM32 and for a registered library (the name compared without
// regard to letter case); otherwise null and last error 126.
HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
// Null and last error 127 for a procedure the library does not export (or a test hid).
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL FreeLibrary(HMODULE hLibModule);
// A loaded library's entry point is never told of threads here, so there is nothing to turn
// off: TRUE.
BOOL DisableThreadLibraryCalls(HMODULE hLibModule);
// The path of the running executable for a null module (the only module there is): the
// characters copied without the NUL; a path cut to fit returns nSize with error 122.
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);

struct Export {
  std::string_view name;
  FARPROC address;
};

// A package that implements a library registers it once, from a static registrar kept in every
// program that links the package by an anchor symbol (see kernel32_exports.cpp).
void RegisterSystemLibrary(std::u16string_view name, std::span<const Export> exports);

// Any procedure as an export entry.
template <typename Procedure>
Export ExportOf(std::string_view name, Procedure* procedure) {
  return Export{name, reinterpret_cast<FARPROC>(procedure)};
}

}  // namespace zx::platform::win32
