// "combase.dll" as the loader serves it; the anchor keeps this table in every program that links
// the package, since the programs reach these procedures only by name.

#include "platform/com/runtime_strings.hpp"
#include "platform/win32/library.hpp"
#include "platform/winrt/hstring.hpp"
#include "platform/winrt/winrt.hpp"

extern "C" const int zx_winrt_combase_exports = 0;

namespace zx::platform::winrt {
namespace {

const bool kCombaseRegistered = [] {
  using win32::ExportOf;
  static const win32::Export exports[] = {
      ExportOf("RoInitialize", &RoInitialize),
      ExportOf("RoUninitialize", &RoUninitialize),
      ExportOf("RoActivateInstance", &RoActivateInstance),
      ExportOf("RoGetActivationFactory", &RoGetActivationFactory),
      ExportOf("WindowsCreateString", &WindowsCreateString),
      ExportOf("WindowsDeleteString", &WindowsDeleteString),
      ExportOf("WindowsGetStringRawBuffer", &WindowsGetStringRawBuffer),
      ExportOf("CoUninitialize", &com::CoUninitialize),
      ExportOf("CoTaskMemAlloc", &com::CoTaskMemAlloc),
      ExportOf("CoTaskMemFree", &com::CoTaskMemFree),
      ExportOf("CoRegisterClassObject", &com::CoRegisterClassObject),
      ExportOf("CoRevokeClassObject", &com::CoRevokeClassObject),
  };
  win32::RegisterSystemLibrary(u"combase.dll", exports);
  // Calls into local servers carry runtime strings.
  com::InstallRuntimeStrings({
      .make = [](std::string_view utf8, void** string) { return MakeString(utf8, reinterpret_cast<HSTRING*>(string)); },
      .text = [](void* string) { return TextOf(static_cast<HSTRING>(string)); },
      .drop = [](void* string) { return WindowsDeleteString(static_cast<HSTRING>(string)); },
  });
  return true;
}();

}  // namespace
}  // namespace zx::platform::winrt
