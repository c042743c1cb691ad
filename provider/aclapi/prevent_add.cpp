// The prevent-add deny entry of folders the user may not add to.

#include <chrono>

#include "common/duration.hpp"
#include "platform/security/security.hpp"
#include "provider/aclapi/aclapi.hpp"
#include "provider/aclapi/entries.hpp"
#include "provider/aclapi/security_info.hpp"

namespace zx::skyfold::aclapi {

namespace {
constexpr sec::SECURITY_INFORMATION kOwnerGroupDacl =
    sec::OWNER_SECURITY_INFORMATION | sec::GROUP_SECURITY_INFORMATION | sec::DACL_SECURITY_INFORMATION;
}  // namespace

bool isPreventAddACE(const accessDeniedACE* entry, std::uint8_t type) {
  return type == sec::ACCESS_DENIED_ACE_TYPE && entry->Mask == preventAddDenyMask;
}

zx::Result<sec::PACL> CreatePreventAddDACEs(std::string_view path) {
  return WithDenyEntry(path, preventAddDenyMask, kOwnerGroupDacl, "failed to get old DACL");
}

zx::Status PreventAddACL(std::string_view folderPath, sec::PACL acl) {
  return ApplyDacl(folderPath, acl, "failed to convert folder path to UTF16 pointer");
}

zx::Status EnableAddACL(std::string_view path, const zx::log::Entry& logContext) {
  auto user = GetCurrentUserSid();
  if (!user) return zx::fail(user.error().wrap("failed to get current user SID"));
  auto started = std::chrono::steady_clock::now();
  auto info = ReadSecurityInfo(path, kOwnerGroupDacl);
  if (!info) return zx::fail(info.error());
  logContext.WithField("elapsed", zx::duration::format(std::chrono::steady_clock::now() - started))
      .Trace("[ACLAPI] GetNamedSecurityInfo done");

  sec::PSID owner = nullptr, group = nullptr;
  sec::BOOL defaulted = 0;
  if (!sec::GetSecurityDescriptorOwner(info->get(), &owner, &defaulted) || owner == nullptr) {
    return zx::fail("failed to get owner SID from security descriptor");
  }
  if (!sec::GetSecurityDescriptorGroup(info->get(), &group, &defaulted) || group == nullptr) {
    return zx::fail("failed to get group SID from security descriptor");
  }
  auto dacl = info->Dacl("failed to get DACL");
  if (!dacl) return zx::fail(dacl.error());
  if (*dacl == nullptr) {
    logContext.Warn("DACL is nil, no ACEs to delete");
    return {};
  }
  Removal removal;
  removal.deleteFailure = "failed to delete view-only ACE at index {}";
  removal.nothingFound = "[ACLAPI] no prevent-add ACE found, skipping SetNamedSecurityInfo";
  removal.warnUntrackedTypes = true;
  removal.logWrite = true;
  removal.matches = [&](const accessDeniedACE* entry, const sec::ACE_HEADER& header) {
    return sec::EqualSid(const_cast<std::uint32_t*>(&entry->SidStart), AsSid(*user)) &&
           isPreventAddACE(entry, header.AceType);
  };
  return RemoveEntries(path, *dacl, removal, logContext);
}

}  // namespace zx::skyfold::aclapi
