#pragma once

// The provider's answer about one placeholder: its web links and its lock.

#include <string>
#include <string_view>

namespace zx::shell_extension {

struct PlaceholderInfo {
  std::u16string ViewURL;
  std::u16string ShareURL;
  std::u16string CopyLinkURL;
  bool IsLocked = false;
  std::u16string LockedBy;
  friend bool operator==(const PlaceholderInfo&, const PlaceholderInfo&) = default;
};

// Reads one JSON object; missing keys take their defaults, a key of another type (null
// included), anything but an object or trailing text fail with a debug line.
bool ParsePlaceholderInfo(std::u16string_view reply, PlaceholderInfo& info);

}  // namespace zx::shell_extension
