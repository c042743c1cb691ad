// Named security information of files and the parts of a self-relative descriptor.

#include <sys/stat.h>

#include <cstring>

#include "platform/fs/errors.hpp"
#include "platform/fs/paths.hpp"
#include "platform/security/descriptor.hpp"
#include "platform/security/last_error.hpp"
#include "platform/security/security.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/file.hpp"
#include "platform/win32/local_memory.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::security {
namespace {

constexpr SECURITY_INFORMATION kKnownInformation =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// The Linux path of an existing item named by a wide path.
Result<std::string> ExistingItem(LPCWSTR name) {
  auto path = win32::FromWide(name);
  if (!path || path->empty()) return fail(fs::SystemError(win32::ERROR_INVALID_PARAMETER));
  auto native = fs::Resolve(*path);
  if (!native) return fail(native.error());
  struct stat st {};
  if (::lstat(native->c_str(), &st) != 0) return fail(fs::ErrnoToSystemError(errno, "stat", *native));
  return *native;
}

const SECURITY_DESCRIPTOR_RELATIVE* Relative(PSECURITY_DESCRIPTOR sd) {
  const auto* h = static_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(sd);
  if (h == nullptr || h->Revision != SECURITY_DESCRIPTOR_REVISION || (h->Control & SE_SELF_RELATIVE) == 0) {
    return nullptr;
  }
  return h;
}

BOOL SidPart(PSECURITY_DESCRIPTOR sd, bool owner, PSID* out, BOOL* defaulted) {
  const auto* h = Relative(sd);
  if (h == nullptr || out == nullptr || defaulted == nullptr) return FailWith(ERROR_INVALID_SECURITY_DESCR);
  DWORD off = owner ? h->Owner : h->Group;
  *out = off == 0 ? nullptr : static_cast<BYTE*>(sd) + off;
  *defaulted = (h->Control & (owner ? SE_OWNER_DEFAULTED : SE_GROUP_DEFAULTED)) ? win32::TRUE : win32::FALSE;
  return win32::TRUE;
}

}  // namespace

DWORD GetNamedSecurityInfoW(LPCWSTR pObjectName, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                            PSID* ppsidOwner, PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                            PSECURITY_DESCRIPTOR* ppSecurityDescriptor) {
  if (ObjectType != SE_FILE_OBJECT || ppSecurityDescriptor == nullptr || (SecurityInfo & ~kKnownInformation) != 0) {
    return win32::ERROR_INVALID_PARAMETER;
  }
  auto native = ExistingItem(pObjectName);
  if (!native) return win32::CodeOf(native.error());
  auto stored = ReadDescriptor(*native);
  if (!stored) return win32::CodeOf(stored.error());
  if (!Grants(*stored, win32::READ_CONTROL)) return win32::ERROR_ACCESS_DENIED;

  // Only the parts asked for are handed out, as Windows does.
  Descriptor part;
  if (SecurityInfo & OWNER_SECURITY_INFORMATION) {
    part.owner = stored->owner;
    part.control |= stored->control & SE_OWNER_DEFAULTED;
  }
  if (SecurityInfo & GROUP_SECURITY_INFORMATION) {
    part.group = stored->group;
    part.control |= stored->control & SE_GROUP_DEFAULTED;
  }
  if (SecurityInfo & DACL_SECURITY_INFORMATION) {
    part.control |= stored->control & (SE_DACL_PRESENT | SE_DACL_DEFAULTED);
    part.null_dacl = stored->null_dacl;
    part.dacl = stored->dacl;
  }
  auto* sd = AllocateDescriptor(part);
  if (sd == nullptr) return win32::ERROR_NOT_ENOUGH_MEMORY;
  auto* base = reinterpret_cast<BYTE*>(sd);
  if (ppsidOwner != nullptr) *ppsidOwner = sd->Owner ? base + sd->Owner : nullptr;
  if (ppsidGroup != nullptr) *ppsidGroup = sd->Group ? base + sd->Group : nullptr;
  if (ppDacl != nullptr) *ppDacl = sd->Dacl ? reinterpret_cast<PACL>(base + sd->Dacl) : nullptr;
  if (ppSacl != nullptr) *ppSacl = nullptr;
  *ppSecurityDescriptor = sd;
  return win32::ERROR_SUCCESS;
}

DWORD SetNamedSecurityInfoW(LPWSTR pObjectName, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                            PSID psidOwner, PSID psidGroup, PACL pDacl, PACL) {
  if (ObjectType != SE_FILE_OBJECT || (SecurityInfo & ~kKnownInformation) != 0) return win32::ERROR_INVALID_PARAMETER;
  auto native = ExistingItem(pObjectName);
  if (!native) return win32::CodeOf(native.error());
  auto d = ReadDescriptor(*native);
  if (!d) return win32::CodeOf(d.error());

  ACCESS_MASK needed = 0;
  if (SecurityInfo & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) needed |= WRITE_OWNER;
  if (SecurityInfo & DACL_SECURITY_INFORMATION) needed |= WRITE_DAC;
  if (!Grants(*d, needed)) return win32::ERROR_ACCESS_DENIED;

  if (SecurityInfo & OWNER_SECURITY_INFORMATION) {
    auto sid = SidAt(psidOwner);
    if (!sid) return ERROR_INVALID_SID;
    d->owner = *sid;
    d->control &= ~SE_OWNER_DEFAULTED;
  }
  if (SecurityInfo & GROUP_SECURITY_INFORMATION) {
    auto sid = SidAt(psidGroup);
    if (!sid) return ERROR_INVALID_SID;
    d->group = *sid;
    d->control &= ~SE_GROUP_DEFAULTED;
  }
  if (SecurityInfo & DACL_SECURITY_INFORMATION) {
    d->control = (d->control | SE_DACL_PRESENT) & ~SE_DACL_DEFAULTED;
    d->null_dacl = pDacl == nullptr;
    d->dacl.clear();
    if (pDacl != nullptr) {
      auto aces = ParseAcl(pDacl);
      if (!aces) return ERROR_INVALID_ACL;
      d->dacl = std::move(*aces);
    }
  }
  auto written = WriteDescriptor(*native, *d);
  return written ? win32::ERROR_SUCCESS : win32::CodeOf(written.error());
}

BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID* pOwner, BOOL* lpbOwnerDefaulted) {
  return SidPart(sd, true, pOwner, lpbOwnerDefaulted);
}

BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID* pGroup, BOOL* lpbGroupDefaulted) {
  return SidPart(sd, false, pGroup, lpbGroupDefaulted);
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL* lpbDaclPresent, PACL* pDacl, BOOL* lpbDaclDefaulted) {
  const auto* h = Relative(sd);
  if (h == nullptr || lpbDaclPresent == nullptr || pDacl == nullptr || lpbDaclDefaulted == nullptr) {
    return FailWith(ERROR_INVALID_SECURITY_DESCR);
  }
  bool present = (h->Control & SE_DACL_PRESENT) != 0;
  *lpbDaclPresent = present ? win32::TRUE : win32::FALSE;
  *pDacl = present && h->Dacl != 0 ? reinterpret_cast<PACL>(static_cast<BYTE*>(sd) + h->Dacl) : nullptr;
  *lpbDaclDefaulted = present && (h->Control & SE_DACL_DEFAULTED) ? win32::TRUE : win32::FALSE;
  return win32::TRUE;
}

BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, SECURITY_DESCRIPTOR_CONTROL* pControl,
                                  DWORD* lpdwRevision) {
  const auto* h = Relative(sd);
  if (h == nullptr || pControl == nullptr || lpdwRevision == nullptr) return FailWith(ERROR_INVALID_SECURITY_DESCR);
  *pControl = h->Control;
  *lpdwRevision = h->Revision;
  return win32::TRUE;
}

}  // namespace zx::platform::security
