#include "provider/aclapi/entries.hpp"

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "common/duration.hpp"
#include "platform/security/security.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/local_memory.hpp"
#include "provider/aclapi/advapi32.hpp"
#include "provider/aclapi/security_info.hpp"
#include "provider/cldapi/check.hpp"

namespace zx::skyfold::aclapi {

namespace win32 = platform::win32;

zx::Result<SidBytes> GetCurrentUserSid() {
  constexpr std::string_view kFailure = "failed to get token user";
  sec::HANDLE token = sec::GetCurrentProcessToken();
  sec::DWORD needed = 0;
  sec::GetTokenInformation(token, sec::TokenUser, nullptr, 0, &needed);
  std::vector<std::uint8_t> buf(needed);
  win32::SetLastError(0);
  if (needed == 0 || !sec::GetTokenInformation(token, sec::TokenUser, buf.data(), needed, &needed)) {
    return zx::fail(cldapi::CheckReturnValues(win32::GetLastError(), 0).error().wrap(kFailure));
  }
  sec::TOKEN_USER user{};
  std::memcpy(&user, buf.data(), sizeof user);
  sec::DWORD length = sec::GetLengthSid(user.User.Sid);
  if (length == 0) return zx::fail(cldapi::CheckReturnValues(sec::ERROR_INVALID_SID, 0).error().wrap(kFailure));
  const auto* sid = static_cast<const std::uint8_t*>(user.User.Sid);
  return SidBytes(sid, sid + length);
}

zx::Status FreeACL(sec::PACL acl) {
  if (acl == nullptr) return {};
  win32::SetLastError(0);
  if (win32::LocalFree(acl) != nullptr) {
    return zx::fail(cldapi::CheckReturnValues(win32::GetLastError(), 0).error().wrap("failed to free ACL memory"));
  }
  return {};
}

zx::Status DeleteACE(sec::PACL acl, std::uint32_t index) {
  win32::SetLastError(0);
  if (!deleteAce.get()(acl, index)) {
    auto code = win32::GetLastError();
    return zx::fail(cldapi::CheckReturnValues(code == 0 ? win32::ERROR_INVALID_PARAMETER : code, 0)
                        .error()
                        .wrap(fmt::format("failed to delete ACE at index {}", index)));
  }
  return {};
}

zx::Result<accessDeniedACE*> getACE(sec::PACL acl, std::uint32_t index) {
  sec::PVOID entry = nullptr;
  win32::SetLastError(0);
  if (!getAce.get()(acl, index, &entry)) {
    auto code = win32::GetLastError();
    return zx::fail(cldapi::CheckReturnValues(code == 0 ? win32::ERROR_INVALID_PARAMETER : code, 0)
                        .error()
                        .wrap(fmt::format("failed to get ACE at index {}", index)));
  }
  return static_cast<accessDeniedACE*>(entry);
}

zx::Result<sec::PACL> WithDenyEntry(std::string_view path, std::uint32_t mask, sec::SECURITY_INFORMATION what,
                                    std::string_view noDaclText) {
  auto user = GetCurrentUserSid();
  if (!user) return zx::fail(user.error().wrap("failed to get current user SID"));
  auto info = ReadSecurityInfo(path, what);
  if (!info) return zx::fail(info.error());
  auto old = info->Dacl(noDaclText);
  if (!old) return zx::fail(old.error());

  sec::EXPLICIT_ACCESS_W request{};
  request.grfAccessPermissions = mask;
  request.grfAccessMode = sec::DENY_ACCESS;
  request.grfInheritance = sec::NO_INHERITANCE;
  request.Trustee.MultipleTrusteeOperation = sec::NO_MULTIPLE_TRUSTEE;
  request.Trustee.TrusteeForm = sec::TRUSTEE_IS_SID;
  request.Trustee.TrusteeType = sec::TRUSTEE_IS_USER;
  request.Trustee.ptstrName = reinterpret_cast<sec::LPWSTR>(user->data());
  sec::PACL updated = nullptr;
  win32::SetLastError(0);
  auto rc = procSetEntriesInACLW.get()(1, &request, *old, &updated);
  if (auto checked = cldapi::CheckReturnValues(rc, win32::GetLastError()); !checked) {
    return zx::fail(checked.error().wrap("failed to set entries in ACL"));
  }
  return updated;
}

zx::Status ApplyDacl(std::string_view path, sec::PACL acl, std::string_view convertText) {
  auto wide = WidePath(path, convertText);
  if (!wide) return zx::fail(wide.error());
  if (auto written = WriteDacl(*wide, acl); !written) {
    return zx::fail(written.error().wrap("failed to set named security info"));
  }
  return {};
}

zx::Status RemoveEntries(std::string_view path, sec::PACL dacl, const Removal& removal,
                         const zx::log::Entry& logContext) {
  bool deleted = false;
  // From the end, so the indexes still to visit stay valid as entries go.
  for (std::int64_t i = static_cast<std::int64_t>(dacl->AceCount) - 1; i >= 0; --i) {
    auto index = static_cast<std::uint32_t>(i);
    auto entry = getACE(dacl, index);
    if (!entry) {
      logContext.WithError(entry.error()).WithField("index", index).Error("failed to get ACE");
      continue;
    }
    const sec::ACE_HEADER header = (*entry)->Header;
    if (removal.warnUntrackedTypes && header.AceType != sec::ACCESS_ALLOWED_ACE_TYPE &&
        header.AceType != sec::ACCESS_DENIED_ACE_TYPE) {
      logContext.WithField("aceType", header.AceType).Warn("skipping untracked ACE type");
      continue;
    }
    if (!removal.matches(*entry, header)) continue;
    if (auto gone = DeleteACE(dacl, index); !gone) {
      return zx::fail(gone.error().wrap(fmt::vformat(removal.deleteFailure, fmt::make_format_args(index))));
    }
    deleted = true;
  }
  if (!deleted) {
    logContext.Trace(removal.nothingFound);
    return {};
  }
  auto wide = WidePath(path, "failed to set security info");
  if (!wide) return zx::fail(wide.error());
  auto started = std::chrono::steady_clock::now();
  if (auto written = WriteDacl(*wide, dacl); !written) return zx::fail(written.error().wrap("failed to set security info"));
  if (removal.logWrite) {
    logContext.WithField("elapsed", zx::duration::format(std::chrono::steady_clock::now() - started))
        .Debug("[ACLAPI] SetNamedSecurityInfo done");
  }
  return {};
}

}  // namespace zx::skyfold::aclapi
