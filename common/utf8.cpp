#include "common/utf8.hpp"

#include <utf8proc.h>

namespace zx::utf8 {

std::size_t Decode(std::string_view text, std::int32_t& codePoint) {
  if (text.empty()) return 0;
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                  static_cast<utf8proc_ssize_t>(text.size()), &cp);
  if (n <= 0) return 0;
  codePoint = cp;
  return static_cast<std::size_t>(n);
}

bool Valid(std::string_view text) {
  std::int32_t cp = 0;
  while (!text.empty()) {
    const std::size_t n = Decode(text, cp);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::int32_t cp = 0;
    const std::size_t n = Decode(text, cp);
    if (n == 0) {
      out += text.front();
      text.remove_prefix(1);
      continue;
    }
    utf8proc_uint8_t buf[4];
    auto len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    text.remove_prefix(n);
  }
  return out;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) { return a == b || ToLower(a) == ToLower(b); }

}  // namespace zx::utf8
