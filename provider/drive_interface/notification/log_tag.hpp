#pragma once

// A log message under a component tag that is written directly in front of it.

#include <string>
#include <string_view>

namespace zx::skyfold::notification {

// The cloud-locked open and the Explorer navigation link.
inline constexpr std::string_view kExplorerNavigationTag = "[ExplorerNavigation] ";

inline std::string tagged(std::string_view tag, std::string_view message) {
  std::string line(tag);
  line += message;
  return line;
}

}  // namespace zx::skyfold::notification
