#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace zx::util {

// Whether the whole text is an e-mail address: a local part of letters, digits and
// .!#$%&'*+/=?^_`{|}~- signs, an "@", and dot-separated labels of 1 to 63 letters, digits or
// inner hyphens.
bool IsEmailAddress(std::string_view text);

// Splits at the last "@": (local part, domain); the domain is empty without an "@".
std::pair<std::string, std::string> SplitEmailAddress(std::string_view address);

// (true, "") for a name Windows can hold, else (false, reason): trailing white space first,
// then the first of < > : " / \ | ? * that it contains.
std::pair<bool, std::string> IsFileSystemSafe(std::string_view name);

// Whether `path` lies strictly below `compareAgainst`, after lexical cleaning of both; exact,
// case-sensitive, no links resolved.
bool IsDescendant(std::string_view path, std::string_view compareAgainst);

}  // namespace zx::util
