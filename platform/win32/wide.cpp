#include "platform/win32/wide.hpp"

#include "common/utf8.hpp"

namespace zx::platform::win32 {

std::optional<std::u16string> ToWide(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    // ASCII, most of any name or path, needs no decoding.
    if (static_cast<unsigned char>(utf8.front()) < 0x80) {
      out.push_back(static_cast<char16_t>(utf8.front()));
      utf8.remove_prefix(1);
      continue;
    }
    std::int32_t cp = 0;
    std::size_t n = utf8::Decode(utf8, cp);
    if (n == 0) return std::nullopt;
    utf8.remove_prefix(n);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;

// A lone surrogate ends the conversion, or becomes U+FFFD when `lossy`.
std::optional<std::string> Utf8Of(std::u16string_view wide, bool lossy) {
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    std::uint32_t cp = wide[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (!lossy) return std::nullopt;
      cp = kReplacement;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> FromWide(std::u16string_view wide) { return Utf8Of(wide, false); }

std::string FromWideLossy(std::u16string_view wide) { return *Utf8Of(wide, true); }

std::optional<std::string> FromWide(LPCWSTR wide) {
  if (wide == nullptr) return std::nullopt;
  return FromWide(std::u16string_view(wide));
}

}  // namespace zx::platform::win32
