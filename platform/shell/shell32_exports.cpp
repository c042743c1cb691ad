// "shell32.dll" as the loader serves it; the anchor keeps the table in every program that links
// the package.

#include "platform/shell/file_operation.hpp"
#include "platform/shell/shellapi.hpp"
#include "platform/win32/library.hpp"

extern "C" const int zx_shell_shell32_exports = 0;

namespace zx::platform::shell {
namespace {

const bool kRegistered = [] {
  static const win32::Export exports[] = {
      win32::ExportOf("SHChangeNotify", &SHChangeNotify),
      win32::ExportOf("ShellExecuteW", &ShellExecuteW),
      win32::ExportOf("SHFileOperationA", &SHFileOperationA),
  };
  win32::RegisterSystemLibrary(u"shell32.dll", exports);
  return true;
}();

}  // namespace
}  // namespace zx::platform::shell
