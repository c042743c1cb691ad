#pragma once

// What the provider's routes are sent: a form body of the user id and the path, the user id
// read from the sync-root folder's name in the path.

#include <string>
#include <string_view>

namespace zx::shell_extension {

// Form encoding of UTF-16 text: unreserved characters kept, a blank as '+', every other byte
// of the UTF-8 form as '%' and two upper-case hexadecimal digits (a lone surrogate as U+FFFD).
std::u16string UrlEncode(std::u16string_view text);

// "user_id=<id>&path=<path>", both always there.
std::u16string BuildFormBody(std::u16string_view userId, std::u16string_view path);

// The first e-mail-like text of the path, after its first '-' when it has one ("Zembrix-" of
// the sync-root folder); empty when there is none. In time and stack bounded by the path's
// length, up to the long-path limit and beyond.
std::u16string ExtractUserId(std::u16string_view path);

// UTF-16 to UTF-8 and back; empty for empty input or text that does not convert.
std::string Utf8Of(std::u16string_view text);
std::u16string WideOf(std::string_view text);

}  // namespace zx::shell_extension
