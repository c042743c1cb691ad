#include "platform/security/descriptor.hpp"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "platform/fs/errors.hpp"
#include "platform/security/accounts.hpp"
#include "platform/win32/file.hpp"
#include "platform/win32/local_memory.hpp"

namespace zx::platform::security {
namespace {

constexpr const char* kSecurityAttr = "user.zx.security";

std::size_t AclBytes(const std::vector<Ace>& aces) {
  std::size_t size = sizeof(ACL);
  for (const auto& a : aces) size += 8 + a.sid.size();
  return size;
}

void PutAcl(BYTE* out, const std::vector<Ace>& aces) {
  ACL header{ACL_REVISION, 0, static_cast<WORD>(AclBytes(aces)), static_cast<WORD>(aces.size()), 0};
  std::memcpy(out, &header, sizeof header);
  BYTE* p = out + sizeof header;
  for (const auto& a : aces) {
    ACE_HEADER h{a.type, a.flags, static_cast<WORD>(8 + a.sid.size())};
    std::memcpy(p, &h, sizeof h);
    std::memcpy(p + 4, &a.mask, 4);
    std::memcpy(p + 8, a.sid.data(), a.sid.size());
    p += h.AceSize;
  }
}

ACCESS_MASK MapGeneric(ACCESS_MASK m) {
  ACCESS_MASK out = m & 0x0FFFFFFF;
  if (m & win32::GENERIC_READ) out |= FILE_GENERIC_READ;
  if (m & win32::GENERIC_WRITE) out |= FILE_GENERIC_WRITE;
  if (m & win32::GENERIC_EXECUTE) out |= FILE_GENERIC_EXECUTE;
  if (m & win32::GENERIC_ALL) out |= FILE_ALL_ACCESS;
  return out & ~ACCESS_MASK{0x02000000};  // MAXIMUM_ALLOWED asks for nothing in particular
}

Descriptor DefaultDescriptor() {
  Descriptor d;
  d.owner = *SidFromText(CurrentUserSid());
  std::string user = CurrentUserSid();
  d.group = *SidFromText(PrimaryGroupSidOf(user));
  d.control = SE_DACL_PRESENT;
  for (const char* sid : {"S-1-5-18", "S-1-5-32-544"}) {
    d.dacl.push_back({ACCESS_ALLOWED_ACE_TYPE, INHERITED_ACE, FILE_ALL_ACCESS, *SidFromText(sid)});
  }
  d.dacl.insert(d.dacl.begin(), Ace{ACCESS_ALLOWED_ACE_TYPE, INHERITED_ACE, FILE_ALL_ACCESS, d.owner});
  return d;
}

Error AttrError(const char* op, const std::string& native, int err) {
  return fs::MakePathError(op, native, fs::ErrnoToSystemError(err, op, native));
}

}  // namespace

std::optional<std::vector<Ace>> ParseAcl(const ACL* acl, std::size_t limit) {
  if (acl == nullptr || limit < sizeof(ACL)) return std::nullopt;
  ACL header{};
  std::memcpy(&header, acl, sizeof header);
  if (header.AclSize < sizeof(ACL) || header.AclSize > limit) return std::nullopt;
  const auto* base = reinterpret_cast<const BYTE*>(acl);
  std::size_t off = sizeof(ACL);
  std::vector<Ace> out;
  for (WORD i = 0; i < header.AceCount; ++i) {
    if (off + sizeof(ACE_HEADER) > header.AclSize) return std::nullopt;
    ACE_HEADER h{};
    std::memcpy(&h, base + off, sizeof h);
    if (h.AceSize < sizeof(ACE_HEADER) || off + h.AceSize > header.AclSize) return std::nullopt;
    Ace a{h.AceType, h.AceFlags, 0, {}};
    if (h.AceSize >= 8) std::memcpy(&a.mask, base + off + 4, 4);
    if (h.AceSize > 8) {
      auto sid = SidAt(base + off + 8, h.AceSize - 8);
      if (sid) a.sid = *sid;
    }
    out.push_back(std::move(a));
    off += h.AceSize;
  }
  return out;
}

ACL* AllocateAcl(const std::vector<Ace>& aces) {
  auto* out = static_cast<BYTE*>(win32::LocalAlloc(win32::LPTR, AclBytes(aces)));
  if (out != nullptr) PutAcl(out, aces);
  return reinterpret_cast<ACL*>(out);
}

SECURITY_DESCRIPTOR_RELATIVE* AllocateDescriptor(const Descriptor& d) {
  bool has_dacl = (d.control & SE_DACL_PRESENT) && !d.null_dacl;
  std::size_t size = sizeof(SECURITY_DESCRIPTOR_RELATIVE) + d.owner.size() + d.group.size() +
                     (has_dacl ? AclBytes(d.dacl) : 0);
  auto* out = static_cast<BYTE*>(win32::LocalAlloc(win32::LPTR, size));
  if (out == nullptr) return nullptr;
  SECURITY_DESCRIPTOR_RELATIVE h{SECURITY_DESCRIPTOR_REVISION, 0,
                                 static_cast<SECURITY_DESCRIPTOR_CONTROL>(d.control | SE_SELF_RELATIVE), 0, 0, 0, 0};
  std::size_t off = sizeof h;
  if (has_dacl) {
    h.Dacl = static_cast<DWORD>(off);
    PutAcl(out + off, d.dacl);
    off += AclBytes(d.dacl);
  }
  for (auto [sid, field] : {std::pair{&d.owner, &h.Owner}, std::pair{&d.group, &h.Group}}) {
    if (sid->empty()) continue;
    *field = static_cast<DWORD>(off);
    std::memcpy(out + off, sid->data(), sid->size());
    off += sid->size();
  }
  std::memcpy(out, &h, sizeof h);
  return reinterpret_cast<SECURITY_DESCRIPTOR_RELATIVE*>(out);
}

std::optional<Descriptor> ParseDescriptor(const void* sd, std::size_t size) {
  if (sd == nullptr || size < sizeof(SECURITY_DESCRIPTOR_RELATIVE)) return std::nullopt;
  SECURITY_DESCRIPTOR_RELATIVE h{};
  std::memcpy(&h, sd, sizeof h);
  if (h.Revision != SECURITY_DESCRIPTOR_REVISION || (h.Control & SE_SELF_RELATIVE) == 0) return std::nullopt;
  const auto* base = static_cast<const BYTE*>(sd);
  // The bytes from an offset to the end; a part must fit in them.
  const auto room = [size](DWORD offset) { return offset < size ? size - offset : 0; };
  Descriptor d;
  d.control = h.Control & ~SE_SELF_RELATIVE;
  if (h.Owner != 0) {
    auto sid = room(h.Owner) > 0 ? SidAt(base + h.Owner, room(h.Owner)) : std::nullopt;
    if (!sid) return std::nullopt;
    d.owner = *sid;
  }
  if (h.Group != 0) {
    auto sid = room(h.Group) > 0 ? SidAt(base + h.Group, room(h.Group)) : std::nullopt;
    if (!sid) return std::nullopt;
    d.group = *sid;
  }
  if (d.control & SE_DACL_PRESENT) {
    if (h.Dacl == 0) {
      d.null_dacl = true;
    } else {
      if (room(h.Dacl) == 0) return std::nullopt;
      auto aces = ParseAcl(reinterpret_cast<const ACL*>(base + h.Dacl), room(h.Dacl));
      if (!aces) return std::nullopt;
      d.dacl = std::move(*aces);
    }
  }
  return d;
}

namespace {

// The item's own descriptor through `get(buffer, size)` (getxattr's contract); `native` names
// the item in errors.
template <typename Get>
Result<std::optional<Descriptor>> ReadOwnDescriptorWith(const std::string& native, Get get) {
  // Every open reads one, and most items carry none or a short one: the common case allocates
  // nothing.
  char inline_buf[4096];
  std::string large;
  char* buf = inline_buf;
  auto n = get(inline_buf, sizeof inline_buf);
  if (n < 0 && errno == ERANGE) {
    n = get(nullptr, 0);
    if (n > 0) {
      large.resize(static_cast<std::size_t>(n));
      buf = large.data();
      n = get(buf, large.size());
    }
  }
  if (n < 0) {
    // A missing item is for the operation itself to report.
    if (errno == ENODATA || errno == ENOTSUP || errno == ENOENT || errno == ENOTDIR) return std::optional<Descriptor>();
    return fail(AttrError("getsecurity", native, errno));
  }
  if (static_cast<std::size_t>(n) < sizeof(SECURITY_DESCRIPTOR_RELATIVE))
    return fail(fs::SystemError(ERROR_INVALID_SECURITY_DESCR));
  auto d = ParseDescriptor(buf, static_cast<std::size_t>(n));
  if (!d) return fail(fs::SystemError(ERROR_INVALID_SECURITY_DESCR));
  return d;
}

}  // namespace

Result<std::optional<Descriptor>> ReadOwnDescriptor(const std::string& native) {
  return ReadOwnDescriptorWith(
      native, [&](void* buf, std::size_t size) { return ::lgetxattr(native.c_str(), kSecurityAttr, buf, size); });
}

Result<std::optional<Descriptor>> ReadOwnDescriptorOpen(int fd, const std::string& native) {
  return ReadOwnDescriptorWith(native,
                               [fd](void* buf, std::size_t size) { return ::fgetxattr(fd, kSecurityAttr, buf, size); });
}

Result<Descriptor> ReadDescriptor(const std::string& native) {
  auto own = ReadOwnDescriptor(native);
  if (!own) return fail(own.error());
  return *own ? std::move(**own) : DefaultDescriptor();
}

bool DefaultGrants(ACCESS_MASK wanted) {
  // The default list and the token both follow from the user alone: each thread keeps its
  // verdicts for the user it last asked about.
  thread_local std::string user;
  thread_local std::unordered_map<ACCESS_MASK, bool> verdicts;
  if (std::string now = CurrentUserSid(); now != user) {
    user = std::move(now);
    verdicts.clear();
  }
  if (auto it = verdicts.find(wanted); it != verdicts.end()) return it->second;
  const bool granted = Grants(DefaultDescriptor(), wanted);
  verdicts.emplace(wanted, granted);
  return granted;
}

Status WriteDescriptor(const std::string& native, const Descriptor& d) {
  auto* sd = AllocateDescriptor(d);
  if (sd == nullptr) return fail(fs::SystemError(fs::kErrorInvalidParameter));
  std::size_t size = sizeof(SECURITY_DESCRIPTOR_RELATIVE) + d.owner.size() + d.group.size() +
                     ((d.control & SE_DACL_PRESENT) && !d.null_dacl ? AclBytes(d.dacl) : 0);
  int rc = ::lsetxattr(native.c_str(), kSecurityAttr, sd, size, 0);
  int err = errno;
  win32::LocalFree(sd);
  if (rc != 0) return fail(AttrError("setsecurity", native, err));
  return {};
}

bool Grants(const Descriptor& d, ACCESS_MASK wanted) {
  wanted = MapGeneric(wanted);
  ACCESS_MASK granted = 0;
  std::string user = CurrentUserSid();
  // Owners may always read and change the list, so they can never lock themselves out.
  if (!d.owner.empty() && SidText(d.owner.data()) == user) granted |= win32::READ_CONTROL | WRITE_DAC;
  if ((d.control & SE_DACL_PRESENT) == 0 || d.null_dacl) return true;
  auto token = CurrentTokenSids();
  for (const auto& a : d.dacl) {
    if ((wanted & ~granted) == 0) return true;
    if (a.flags & INHERIT_ONLY_ACE || a.sid.empty()) continue;
    if (a.type != ACCESS_ALLOWED_ACE_TYPE && a.type != ACCESS_DENIED_ACE_TYPE) continue;
    if (std::find(token.begin(), token.end(), SidText(a.sid.data())) == token.end()) continue;
    ACCESS_MASK covered = MapGeneric(a.mask) & wanted & ~granted;
    if (a.type == ACCESS_DENIED_ACE_TYPE && covered != 0) return false;
    if (a.type == ACCESS_ALLOWED_ACE_TYPE) granted |= covered;
  }
  return (wanted & ~granted) == 0;
}

}  // namespace zx::platform::security
