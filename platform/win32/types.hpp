#pragma once

// The Windows base types with their x64 sizes. Wide strings are UTF-16: `wchar_t` has four bytes
// here, so `WCHAR` is `char16_t`, and every structure handed across these interfaces keeps the
// layout it has on 64-bit Windows.

#include <cstddef>
#include <cstdint>

namespace zx::platform::win32 {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using BOOL = std::int32_t;
using BOOLEAN = std::uint8_t;
using USHORT = std::uint16_t;
using UCHAR = std::uint8_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using DWORD64 = std::uint64_t;
using HRESULT = std::int32_t;
using NTSTATUS = std::int32_t;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using PCWSTR = const WCHAR*;
using PWSTR = WCHAR*;
using LPVOID = void*;
using LPCVOID = const void*;
using PVOID = void*;
using HANDLE = void*;
using SIZE_T = std::size_t;
using CHAR = char;
using LPSTR = CHAR*;
using LPCSTR = const CHAR*;

// A loaded library, and a procedure of it as GetProcAddress hands it out: callers cast it to the
// procedure's own type. It returns nothing here (Windows: INT_PTR) because void(*)() is the one
// function type the compiler lets stand for every other without a warning.
struct HINSTANCE__;
using HMODULE = HINSTANCE__*;
using FARPROC = void (*)();

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// A handle value that stands for no handle at all (what failing opens return).
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};

static_assert(sizeof(WCHAR) == 2);
static_assert(sizeof(HANDLE) == 8);
static_assert(sizeof(LARGE_INTEGER) == 8 && alignof(LARGE_INTEGER) == 8);
static_assert(sizeof(FILETIME) == 8 && alignof(FILETIME) == 4);
static_assert(sizeof(GUID) == 16);

}  // namespace zx::platform::win32
