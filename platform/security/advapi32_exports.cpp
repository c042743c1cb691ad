// "advapi32.dll" as the loader serves it; the anchor keeps this table in every program that
// links the package, since callers reach these procedures only by name.

#include "platform/security/security.hpp"
#include "platform/win32/library.hpp"

extern "C" const int zx_security_advapi32_exports = 0;

namespace zx::platform::security {
namespace {

using win32::ExportOf;

const bool kRegistered = [] {
  static const win32::Export exports[] = {
      ExportOf("GetNamedSecurityInfoW", &GetNamedSecurityInfoW),
      ExportOf("SetNamedSecurityInfoW", &SetNamedSecurityInfoW),
      ExportOf("SetEntriesInAclW", &SetEntriesInAclW),
      ExportOf("GetAce", &GetAce),
      ExportOf("DeleteAce", &DeleteAce),
      ExportOf("GetSecurityDescriptorOwner", &GetSecurityDescriptorOwner),
      ExportOf("GetSecurityDescriptorGroup", &GetSecurityDescriptorGroup),
      ExportOf("GetSecurityDescriptorDacl", &GetSecurityDescriptorDacl),
      ExportOf("GetSecurityDescriptorControl", &GetSecurityDescriptorControl),
      ExportOf("EqualSid", &EqualSid),
      ExportOf("IsValidSid", &IsValidSid),
      ExportOf("GetLengthSid", &GetLengthSid),
      ExportOf("ConvertSidToStringSidW", &ConvertSidToStringSidW),
      ExportOf("ConvertStringSidToSidW", &ConvertStringSidToSidW),
      ExportOf("LookupAccountSidW", &LookupAccountSidW),
      ExportOf("LookupAccountNameW", &LookupAccountNameW),
      ExportOf("OpenProcessToken", &OpenProcessToken),
      ExportOf("GetTokenInformation", &GetTokenInformation),
  };
  win32::RegisterSystemLibrary(u"advapi32.dll", exports);
  return true;
}();

}  // namespace
}  // namespace zx::platform::security
