#pragma once

// UUID text of 16 bytes, the bytes in order with no version or variant checked or set.
//
// format() writes the canonical form: 8-4-4-4-12 lower-case hex digits.
// parse() reads, with hex digits in either case:
//   - the canonical 36 characters (hyphens at 8, 13, 18 and 23, counted from 0);
//   - 38 characters whose first and last (usually braces) are skipped unchecked;
//   - "urn:uuid:" in any case followed by the 36 characters;
//   - 32 hex digits without hyphens.
// Anything else fails (kind kErrInvalid) with "invalid UUID length: <n>" for another length,
// "invalid urn prefix: <first nine characters quoted>" for a 45-character text without the
// prefix, and "invalid UUID format" for a misplaced hyphen or a character that is not a digit.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::uuid {

inline constexpr ErrorKind kErrInvalid{"invalid UUID"};

using Bytes = std::array<std::uint8_t, 16>;
// The canonical form of the all-zero UUID.
inline constexpr std::string_view kNilText = "00000000-0000-0000-0000-000000000000";

std::string format(std::span<const std::uint8_t, 16> bytes);
Result<Bytes> parse(std::string_view text);

// A random version-4 UUID (RFC 4122 variant) from the system's cryptographic random source.
Bytes random_v4();

}  // namespace zx::uuid
