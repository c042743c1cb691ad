#include "common/utf8.hpp"

#include <utf8proc.h>

#include <algorithm>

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

namespace {

// How many bytes of a broken sequence go under one replacement: the lead byte and the
// continuation bytes that could still have followed it.
std::size_t IllFormedPart(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 1;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
  std::size_t taken = 1;
  while (taken < length && taken < text.size()) {
    const auto c = static_cast<unsigned char>(text[taken]);
    if (c < (taken == 1 ? low : 0x80) || c > (taken == 1 ? high : 0xBF)) break;
    ++taken;
  }
  return taken;
}

}  // namespace

std::string Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::int32_t cp = 0;
    std::size_t n = Decode(bytes, cp);
    if (n == 0) {
      n = IllFormedPart(bytes);
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(0, n));
    }
    bytes.remove_prefix(n);
  }
  return out;
}

namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // The lower case of an ASCII letter is the ASCII one: names are mostly ASCII.
    if (static_cast<unsigned char>(text.front()) < 0x80) {
      out += AsciiLower(text.front());
      text.remove_prefix(1);
      continue;
    }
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

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Outside ASCII a letter's lower case may differ in length (the Kelvin sign's is "k").
  if (IsAscii(a) && IsAscii(b)) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
  }
  return ToLower(a) == ToLower(b);
}

}  // namespace zx::utf8
