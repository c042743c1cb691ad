#pragma once

// Texts compared as the C library's tolower compares them byte by byte: ASCII letters match
// in either case, every other byte only itself.

#include <string_view>

namespace zx::zxprofiler::windows_outlook_profiler {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace zx::zxprofiler::windows_outlook_profiler
