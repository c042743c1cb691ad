#include "shell_extension/client/form_body.hpp"

#include <re2/re2.h>

#include "common/url/url.hpp"
#include "platform/win32/wide.hpp"

namespace zx::shell_extension {

std::string Utf8Of(std::u16string_view text) { return platform::win32::FromWide(text).value_or(std::string()); }

std::u16string WideOf(std::string_view text) { return platform::win32::ToWide(text).value_or(std::u16string()); }

std::u16string UrlEncode(std::u16string_view text) {
  return WideOf(url::query_escape(platform::win32::FromWideLossy(text)));
}

std::u16string BuildFormBody(std::u16string_view userId, std::u16string_view path) {
  return UrlEncode(u"user_id") + u"=" + UrlEncode(userId) + u"&" + UrlEncode(u"path") + u"=" + UrlEncode(path);
}

std::u16string ExtractUserId(std::u16string_view path) {
  // A linear-time engine: a backtracking one recurses per character and overflowed the COM
  // server's stack on a long path. The classes are ASCII, so matching the UTF-8 form finds what
  // matching the UTF-16 text would, leftmost and greedy alike.
  static const re2::RE2 kEmail("([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,})");
  const std::string text = platform::win32::FromWideLossy(path);
  re2::StringPiece match;
  if (!re2::RE2::PartialMatch(text, kEmail, &match)) return {};
  std::string_view found(match.data(), match.size());
  if (auto dash = found.find('-'); dash != std::string_view::npos) found = found.substr(dash + 1);
  return WideOf(found);
}

}  // namespace zx::shell_extension
