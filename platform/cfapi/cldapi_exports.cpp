// "cldapi.dll" as the loader serves it; the anchor keeps this table in every program that links
// the package, since the provider reaches these procedures only by name.

#include "platform/cfapi/cfapi.h"
#include "platform/win32/library.hpp"

// Publishes the cloud-files functions by name as a system library during static initialization, so
// a program makes no call to set it up. The explicit extern matters: a namespace-scope const
// otherwise has internal linkage, and no other object file could refer to this anchor.
extern "C" const int zx_cfapi_cldapi_exports = 0;

namespace zx::platform::cfapi {
namespace {

using win32::ExportOf;

// Runs before main in practice, but its order against static initializers in other source files is
// unspecified, so a lookup made from one of those may come too early.
const bool kRegistered = [] {
  // Static storage keeps the table alive after the lambda returns. The compiler does not check a
  // name string against the function paired with it.
  static const win32::Export exports[] = {
      ExportOf("CfRegisterSyncRoot", &CfRegisterSyncRoot),
      ExportOf("CfUnregisterSyncRoot", &CfUnregisterSyncRoot),
      ExportOf("CfGetSyncRootInfoByPath", &CfGetSyncRootInfoByPath),
      ExportOf("CfCreatePlaceholders", &CfCreatePlaceholders),
      ExportOf("CfConvertToPlaceholder", &CfConvertToPlaceholder),
      ExportOf("CfUpdatePlaceholder", &CfUpdatePlaceholder),
      ExportOf("CfRevertPlaceholder", &CfRevertPlaceholder),
      ExportOf("CfSetInSyncState", &CfSetInSyncState),
      ExportOf("CfSetPinState", &CfSetPinState),
      ExportOf("CfGetPlaceholderInfo", &CfGetPlaceholderInfo),
      ExportOf("CfGetPlaceholderStateFromAttributeTag", &CfGetPlaceholderStateFromAttributeTag),
      ExportOf("CfOpenFileWithOplock", &CfOpenFileWithOplock),
      ExportOf("CfCloseHandle", &CfCloseHandle),
      ExportOf("CfConnectSyncRoot", &CfConnectSyncRoot),
      ExportOf("CfDisconnectSyncRoot", &CfDisconnectSyncRoot),
      ExportOf("CfExecute", &CfExecute),
      ExportOf("CfGetTransferKey", &CfGetTransferKey),
      ExportOf("CfReleaseTransferKey", &CfReleaseTransferKey),
      ExportOf("CfReportProviderProgress", &CfReportProviderProgress),
  };
  win32::RegisterSystemLibrary(u"cldapi.dll", exports);
  // The value only gives the constant something to be initialized with; the registration is the
  // point.
  return true;
}();

}  // namespace
}  // namespace zx::platform::cfapi
