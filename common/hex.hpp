#pragma once

// Hexadecimal text of bytes: two lower-case digits a byte. Decoding takes either case and
// refuses odd lengths and anything that is not a digit.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::hex {

inline constexpr ErrorKind kErrInvalid{"invalid hex text"};

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
Result<std::string> decode(std::string_view text);

}  // namespace zx::hex
