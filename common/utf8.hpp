#pragma once

// Walking and checking UTF-8 text. A sequence counts only when it is well formed: never
// overlong, never a surrogate (U+D800 to U+DFFF), never above U+10FFFF and never cut short.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zx::utf8 {

// The code point that text begins with, and the number of bytes it takes; 0 (and codePoint
// untouched) when text is empty or does not begin with a well-formed sequence.
std::size_t Decode(std::string_view text, std::int32_t& codePoint);

// True when the whole text is well-formed UTF-8.
bool Valid(std::string_view text);

}  // namespace zx::utf8
