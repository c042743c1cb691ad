#pragma once

// Comparisons of the fixed names that Windows matches ignoring ASCII case only (a program image,
// a window class), for narrow and UTF-16 text alike.

#include <string_view>

namespace zx::navwatch::watcher::windows {

template <class Char>
bool equals_ignoring_ascii_case(std::basic_string_view<Char> text, std::string_view ascii) {
  if (text.size() != ascii.size()) return false;
  auto lower = [](char32_t c) { return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lower(static_cast<char32_t>(text[i])) != lower(static_cast<char32_t>(static_cast<unsigned char>(ascii[i])))) {
      return false;
    }
  }
  return true;
}

}  // namespace zx::navwatch::watcher::windows
