#include "shell_extension/client/form_body.hpp"

#include <regex>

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
  // The classes are ASCII, so matching the UTF-8 form finds what matching the UTF-16 text would.
  static const std::regex kEmail("[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}", std::regex::ECMAScript);
  const std::string text = platform::win32::FromWideLossy(path);
  std::smatch match;
  if (!std::regex_search(text, match, kEmail)) return {};
  std::string found = match.str(0);
  if (auto dash = found.find('-'); dash != std::string::npos) found = found.substr(dash + 1);
  return WideOf(found);
}

}  // namespace zx::shell_extension
