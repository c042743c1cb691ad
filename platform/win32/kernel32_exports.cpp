// "kernel32.dll" as the loader serves it. Each procedure the stand-in implements is listed here
// once; the anchor keeps this table in every program that links the package, since nothing
// calls into it by name.

#include "platform/win32/console.hpp"
#include "platform/win32/environment.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/file.hpp"
#include "platform/win32/find.hpp"
#include "platform/win32/heap.hpp"
#include "platform/win32/library.hpp"
#include "platform/win32/local_memory.hpp"

extern "C" const int zx_win32_kernel32_exports = 0;

namespace zx::platform::win32 {
namespace {

const bool kRegistered = [] {
  static const Export exports[] = {
      ExportOf("GetLastError", &GetLastError),
      ExportOf("SetLastError", &SetLastError),
      ExportOf("GetStdHandle", &GetStdHandle),
      ExportOf("GetConsoleMode", &GetConsoleMode),
      ExportOf("CreateFileW", &CreateFileW),
      ExportOf("CloseHandle", &CloseHandle),
      ExportOf("DeleteFileA", &DeleteFileA),
      ExportOf("MoveFileExW", &MoveFileExW),
      ExportOf("ExpandEnvironmentStringsA", &ExpandEnvironmentStringsA),
      ExportOf("GetFileInformationByHandleEx", &GetFileInformationByHandleEx),
      ExportOf("LoadLibraryExW", &LoadLibraryExW),
      ExportOf("GetProcAddress", &GetProcAddress),
      ExportOf("FreeLibrary", &FreeLibrary),
      ExportOf("DisableThreadLibraryCalls", &DisableThreadLibraryCalls),
      ExportOf("GetProcessHeap", &GetProcessHeap),
      ExportOf("HeapAlloc", &HeapAlloc),
      ExportOf("HeapFree", &HeapFree),
      ExportOf("FindFirstFileExW", &FindFirstFileExW),
      ExportOf("FindNextFileW", &FindNextFileW),
      ExportOf("FindClose", &FindClose),
      ExportOf("LocalAlloc", &LocalAlloc),
      ExportOf("LocalFree", &LocalFree),
  };
  RegisterSystemLibrary(u"kernel32.dll", exports);
  return true;
}();

}  // namespace
}  // namespace zx::platform::win32
