// "ole32.dll" as the loader serves it; the anchor keeps this table in every program that links
// the package, since the programs reach these procedures only by name.

#include "platform/com/com.hpp"
#include "platform/win32/library.hpp"

extern "C" const int zx_com_ole32_exports = 0;

namespace zx::platform::com {
namespace {

using win32::ExportOf;

const bool kRegistered = [] {
  static const win32::Export exports[] = {
      ExportOf("CoInitializeEx", &CoInitializeEx),
      ExportOf("CoUninitialize", &CoUninitialize),
      ExportOf("CoTaskMemAlloc", &CoTaskMemAlloc),
      ExportOf("CoTaskMemFree", &CoTaskMemFree),
      ExportOf("CoRegisterClassObject", &CoRegisterClassObject),
      ExportOf("CoRevokeClassObject", &CoRevokeClassObject),
  };
  win32::RegisterSystemLibrary(u"ole32.dll", exports);
  return true;
}();

}  // namespace
}  // namespace zx::platform::com
