#pragma once

// The shell extension's debug output: "[Zembrix] " lines as UTF-16 text and the narrow lines of
// failures caught while talking to the provider. Each line is cut to its fixed buffer's size.

#include <cstddef>
#include <string>
#include <string_view>

namespace zx::shell_extension {

// The buffer sizes less their terminating zero.
inline constexpr std::size_t kShortLine = 255;
inline constexpr std::size_t kLongLine = 511;

// A UTF-16 line, cut to `limit` units (never between the halves of a surrogate pair).
void DebugLine(std::u16string_view line, std::size_t limit = kShortLine);
// The same for a line formatted in UTF-8.
void DebugLineUtf8(std::string_view line, std::size_t limit = kShortLine);
// "Zembrix Shell Extension: <where> failed with <what>\n", cut to 511 bytes.
void DebugFailure(std::string_view where, std::string_view what);

}  // namespace zx::shell_extension
