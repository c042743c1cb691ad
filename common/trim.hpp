#pragma once

// Text without the white space around it (space, tab, line breaks, vertical tab, form feed).

#include <string_view>

namespace zx {

inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace zx
