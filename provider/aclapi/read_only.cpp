// The read-only deny entry of write-blocked files.

#include <fmt/format.h>

#include "platform/security/security.hpp"
#include "provider/aclapi/aclapi.hpp"
#include "provider/aclapi/entries.hpp"
#include "provider/aclapi/security_info.hpp"

namespace zx::skyfold::aclapi {
namespace {

// The current user and the file's DACL (null for a null DACL), in the order the checks go.
struct UserDacl {
  SidBytes user;
  SecurityInfo info;
  sec::PACL dacl = nullptr;
};

zx::Result<UserDacl> ReadUserDacl(std::string_view filePath) {
  auto user = GetCurrentUserSid();
  if (!user) return zx::fail(user.error().wrap("failed to get current user SID"));
  auto info = ReadSecurityInfo(filePath, sec::DACL_SECURITY_INFORMATION);
  if (!info) return zx::fail(info.error());
  auto dacl = info->Dacl("failed to get DACL");
  if (!dacl) return zx::fail(dacl.error());
  return UserDacl{std::move(*user), std::move(*info), *dacl};
}

}  // namespace

bool isReadOnlyACEForSID(const accessDeniedACE* entry, const sec::ACE_HEADER& header, sec::PSID sid) {
  return header.AceType == sec::ACCESS_DENIED_ACE_TYPE && entry->Mask == readOnlyDenyMask &&
         sec::EqualSid(const_cast<std::uint32_t*>(&entry->SidStart), sid);
}

zx::Result<sec::PACL> CreateReadOnlyDACEs(std::string_view filePath) {
  return WithDenyEntry(filePath, readOnlyDenyMask, sec::DACL_SECURITY_INFORMATION, "failed to get old DACL");
}

zx::Status EnableReadOnlyACL(std::string_view filePath, sec::PACL acl) {
  return ApplyDacl(filePath, acl, "failed to convert file path to UTF16 pointer");
}

zx::Status EnableReadOnlyForPath(std::string_view filePath, const zx::log::Entry& logContext) {
  auto acl = CreateReadOnlyDACEs(filePath);
  if (!acl) return zx::fail(acl.error().wrap("failed to create read-only DACEs"));
  auto enabled = EnableReadOnlyACL(filePath, *acl);
  if (auto freed = FreeACL(*acl); !freed) {
    logContext.WithError(freed.error()).Error("[ACLAPI] failed to free read-only DACEs");
  }
  if (!enabled) return zx::fail(enabled.error().wrap("failed to enable read-only ACL"));
  return {};
}

zx::Status DisableReadOnlyACL(std::string_view filePath, const zx::log::Entry& logContext) {
  auto read = ReadUserDacl(filePath);
  if (!read) return zx::fail(read.error());
  const SidBytes& user = read->user;
  sec::PACL dacl = read->dacl;
  if (dacl == nullptr) {
    logContext.Warn("[ACLAPI] DACL is nil, no read-only ACEs to delete");
    return {};
  }
  Removal removal;
  removal.deleteFailure = "failed to delete read-only ACE at index {}";
  removal.nothingFound = "[ACLAPI] no read-only ACE found, skipping SetNamedSecurityInfo";
  removal.matches = [&](const accessDeniedACE* entry, const sec::ACE_HEADER& header) {
    return isReadOnlyACEForSID(entry, header, AsSid(user));
  };
  return RemoveEntries(filePath, dacl, removal, logContext);
}

zx::Result<bool> HasReadOnlyACL(std::string_view filePath) {
  auto read = ReadUserDacl(filePath);
  if (!read) return zx::fail(read.error());
  const SidBytes& user = read->user;
  sec::PACL dacl = read->dacl;
  if (dacl == nullptr) return false;
  for (std::uint32_t i = 0; i < dacl->AceCount; ++i) {
    auto entry = getACE(dacl, i);
    if (!entry) return zx::fail(entry.error());
    if (isReadOnlyACEForSID(*entry, (*entry)->Header, AsSid(user))) return true;
  }
  return false;
}

zx::Status WithTempDisableReadOnlyACL(std::string_view filePath, const std::function<zx::Status()>& op,
                                      const zx::log::Entry& logContext) {
  auto has = HasReadOnlyACL(filePath);
  if (!has) return zx::fail(has.error().wrap("failed to check read-only ACL state"));
  if (!*has) return op();
  if (auto lifted = DisableReadOnlyACL(filePath, logContext); !lifted) {
    return zx::fail(lifted.error().wrap("failed to disable read-only ACL before op"));
  }
  auto done = op();
  auto restored = EnableReadOnlyForPath(filePath, logContext);
  if (done && restored) return {};
  if (done) return zx::fail(restored.error().wrap("failed to restore read-only ACL after op"));
  if (restored) return done;
  return zx::fail(
      done.error().wrap(fmt::format("op failed and failed to restore read-only ACL: {}", restored.error().message())));
}

}  // namespace zx::skyfold::aclapi
