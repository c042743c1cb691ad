#pragma once

// The security descriptor each item carries, kept with the item in an extended attribute (so it
// follows renames and outlives the program, as NTFS keeps it), and its self-relative bytes. An
// item that carries none has the default: owned by the current user, who has full control.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/security/sid.hpp"

namespace zx::platform::security {

struct Ace {
  BYTE type = ACCESS_ALLOWED_ACE_TYPE;
  BYTE flags = 0;
  ACCESS_MASK mask = 0;
  SidBytes sid;
  bool operator==(const Ace&) const = default;
};

struct Descriptor {
  SidBytes owner;  // empty: none
  SidBytes group;
  SECURITY_DESCRIPTOR_CONTROL control = 0;  // the DACL's presence is in SE_DACL_PRESENT
  bool null_dacl = false;                   // present but null: everyone has every right
  std::vector<Ace> dacl;
};

// None for an ACL whose stated size is below its header or beyond `limit` bytes.
std::optional<std::vector<Ace>> ParseAcl(const ACL* acl, std::size_t limit = SIZE_MAX);
// An ACL in memory that the caller frees with LocalFree; null when out of memory.
ACL* AllocateAcl(const std::vector<Ace>& aces);

// Self-relative bytes in memory that the caller frees with LocalFree.
SECURITY_DESCRIPTOR_RELATIVE* AllocateDescriptor(const Descriptor& d);
// Self-relative bytes of `size`: none unless the header, and every part its offsets name, lie
// within them.
std::optional<Descriptor> ParseDescriptor(const void* sd, std::size_t size);

// The descriptor of the item at a Linux path (the default for one that carries none).
Result<Descriptor> ReadDescriptor(const std::string& native);
// The item's own descriptor; none when it carries none (then the default one applies).
Result<std::optional<Descriptor>> ReadOwnDescriptor(const std::string& native);
// The same for the item open as `fd` (not a link), found at `native`.
Result<std::optional<Descriptor>> ReadOwnDescriptorOpen(int fd, const std::string& native);
// Whether the default descriptor grants the current user `wanted`.
bool DefaultGrants(ACCESS_MASK wanted);
Status WriteDescriptor(const std::string& native, const Descriptor& d);

// Whether the current user holds every right of `wanted` (generic rights mapped) under the
// descriptor.
bool Grants(const Descriptor& d, ACCESS_MASK wanted);

}  // namespace zx::platform::security
