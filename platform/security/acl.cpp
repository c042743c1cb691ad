// Editing access-control lists: explicit-access requests, reading and deleting entries.

#include <cstring>

#include "platform/security/accounts.hpp"
#include "platform/security/descriptor.hpp"
#include "platform/security/security.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::security {
namespace {

std::optional<SidBytes> TrusteeSid(const TRUSTEE_W& t) {
  if (t.pMultipleTrustee != nullptr || t.MultipleTrusteeOperation != NO_MULTIPLE_TRUSTEE) return std::nullopt;
  if (t.TrusteeForm == TRUSTEE_IS_SID) return SidAt(t.ptstrName);
  if (t.TrusteeForm != TRUSTEE_IS_NAME) return std::nullopt;
  auto name = win32::FromWide(t.ptstrName);
  if (!name) return std::nullopt;
  auto account = *name == "CURRENT_USER" ? std::optional<Account>(CurrentUser()) : AccountByName(*name);
  if (!account) return std::nullopt;
  return SidFromText(account->sid);
}

bool Valid(PACL acl, DWORD index) {
  if (acl == nullptr) return false;
  return index < acl->AceCount;
}

BYTE* EntryAt(PACL acl, DWORD index) {
  auto* p = reinterpret_cast<BYTE*>(acl) + sizeof(ACL);
  for (DWORD i = 0; i < index; ++i) {
    ACE_HEADER h{};
    std::memcpy(&h, p, sizeof h);
    p += h.AceSize;
  }
  return p;
}

}  // namespace

DWORD SetEntriesInAclW(DWORD count, EXPLICIT_ACCESS_W* entries, PACL OldAcl, PACL* NewAcl) {
  if (NewAcl == nullptr || (count > 0 && entries == nullptr)) return win32::ERROR_INVALID_PARAMETER;
  std::vector<Ace> old;
  if (OldAcl != nullptr) {
    auto parsed = ParseAcl(OldAcl);
    if (!parsed) return ERROR_INVALID_ACL;
    old = std::move(*parsed);
  }
  std::vector<Ace> denies, allows;
  for (DWORD i = 0; i < count; ++i) {
    const auto& e = entries[i];
    auto sid = TrusteeSid(e.Trustee);
    if (!sid) return e.Trustee.TrusteeForm == TRUSTEE_IS_NAME ? ERROR_NONE_MAPPED : ERROR_INVALID_SID;
    auto flags = static_cast<BYTE>(e.grfInheritance & 0x1F & ~INHERITED_ACE);
    bool replaces = e.grfAccessMode == SET_ACCESS || e.grfAccessMode == REVOKE_ACCESS;
    if (replaces) {
      std::erase_if(old, [&](const Ace& a) { return (a.flags & INHERITED_ACE) == 0 && a.sid == *sid; });
    }
    switch (e.grfAccessMode) {
      case DENY_ACCESS:
        denies.push_back({ACCESS_DENIED_ACE_TYPE, flags, e.grfAccessPermissions, *sid});
        break;
      case GRANT_ACCESS:
      case SET_ACCESS:
        allows.push_back({ACCESS_ALLOWED_ACE_TYPE, flags, e.grfAccessPermissions, *sid});
        break;
      case REVOKE_ACCESS:
        break;
      default:
        return win32::ERROR_INVALID_PARAMETER;
    }
  }
  // Canonical order: explicit denies, explicit allows, then what was inherited.
  std::vector<Ace> out = denies;
  auto take = [&](auto keep) {
    for (const auto& a : old) {
      if (keep(a)) out.push_back(a);
    }
  };
  take([](const Ace& a) { return !(a.flags & INHERITED_ACE) && a.type == ACCESS_DENIED_ACE_TYPE; });
  out.insert(out.end(), allows.begin(), allows.end());
  take([](const Ace& a) { return !(a.flags & INHERITED_ACE) && a.type != ACCESS_DENIED_ACE_TYPE; });
  take([](const Ace& a) { return (a.flags & INHERITED_ACE) != 0; });
  *NewAcl = AllocateAcl(out);
  return *NewAcl == nullptr ? win32::ERROR_NOT_ENOUGH_MEMORY : win32::ERROR_SUCCESS;
}

BOOL GetAce(PACL pAcl, DWORD dwAceIndex, PVOID* pAce) {
  if (!Valid(pAcl, dwAceIndex) || pAce == nullptr) {
    win32::SetLastError(win32::ERROR_INVALID_PARAMETER);
    return win32::FALSE;
  }
  *pAce = EntryAt(pAcl, dwAceIndex);
  return win32::TRUE;
}

BOOL DeleteAce(PACL pAcl, DWORD dwAceIndex) {
  if (!Valid(pAcl, dwAceIndex)) {
    win32::SetLastError(win32::ERROR_INVALID_PARAMETER);
    return win32::FALSE;
  }
  BYTE* entry = EntryAt(pAcl, dwAceIndex);
  BYTE* end = EntryAt(pAcl, pAcl->AceCount);
  ACE_HEADER h{};
  std::memcpy(&h, entry, sizeof h);
  std::memmove(entry, entry + h.AceSize, static_cast<std::size_t>(end - entry - h.AceSize));
  std::memset(end - h.AceSize, 0, h.AceSize);
  --pAcl->AceCount;
  return win32::TRUE;
}

}  // namespace zx::platform::security
