#pragma once

// Walking and checking UTF-8 text. A sequence counts only when it is well formed: never
// overlong, never a surrogate (U+D800 to U+DFFF), never above U+10FFFF and never cut short.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zx::utf8 {

// The code point that text begins with, and the number of bytes it takes; 0 (and codePoint
// untouched) when text is empty or does not begin with a well-formed sequence.
std::size_t Decode(std::string_view text, std::int32_t& codePoint);

// True when the whole text is well-formed UTF-8.
bool Valid(std::string_view text);

// The text with every ill-formed part (each maximal part of a broken sequence, or a lone byte)
// replaced by U+FFFD, as a reader that must show something does.
std::string Lossy(std::string_view bytes);

// Lower-cases text character by character (Unicode simple lower case); bytes that are not
// UTF-8 stay as they are. The one lower-casing of the tree: user ids are keyed by it
// everywhere (a user store, a route and an export must agree on "Élise@…" as on "Bob@…").
std::string ToLower(std::string_view text);
// Whether the two texts are the same once lower-cased: how user ids compare.
bool EqualIgnoringCase(std::string_view a, std::string_view b);

}  // namespace zx::utf8
