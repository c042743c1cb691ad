#pragma once

// Runtime strings as the stand-in's classes make and read them.

#include <optional>
#include <string>
#include <string_view>

#include "platform/winrt/winrt.hpp"

namespace zx::platform::winrt {

HRESULT MakeString(std::u16string_view text, HSTRING* out);
// From UTF-8; text that is not UTF-8 is E_INVALIDARG.
HRESULT MakeString(std::string_view utf8, HSTRING* out);
std::u16string WideOf(HSTRING string);
// The text as UTF-8; a lone surrogate makes it fail.
std::optional<std::string> TextOf(HSTRING string);

namespace testing {
long LiveStrings();
}  // namespace testing

}  // namespace zx::platform::winrt
