#pragma once

// UTF-16 text as the Windows interfaces take it, to and from the UTF-8 of the rest of the code.

#include <optional>
#include <string>
#include <string_view>

#include "platform/win32/types.hpp"

namespace zx::platform::win32 {

// None when the text is not well-formed UTF-8.
std::optional<std::u16string> ToWide(std::string_view utf8);
// None when the units hold a lone surrogate.
std::optional<std::string> FromWide(std::u16string_view wide);
// Each lone surrogate becomes U+FFFD.
std::string FromWideLossy(std::u16string_view wide);
// The text up to its NUL; none for a null pointer or a lone surrogate.
std::optional<std::string> FromWide(LPCWSTR wide);

}  // namespace zx::platform::win32
