#pragma once

// Base64 text of bytes, standard (+/) or URL-safe (-_) alphabet, padded with "=" or raw.
// Decoding is strict: only the variant's alphabet, padding exactly as the variant has it, no
// white space, and unused low bits of the last character must be zero.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::base64 {

inline constexpr ErrorKind kErrIllegal{"illegal base64 data"};

enum class Variant { standard, standard_raw, url, url_raw };

std::string encode(std::span<const std::uint8_t> bytes, Variant variant = Variant::standard);
std::string encode(std::string_view bytes, Variant variant = Variant::standard);
// The length of the standard (padded) text of n bytes.
constexpr std::size_t encoded_length(std::size_t n) { return 4 * ((n + 2) / 3); }
// Writes the standard (padded) text of the bytes at out: encoded_length(bytes.size())
// characters, and nothing beyond them, so that a block-sized payload's text goes straight where
// it is sent from, in pieces of whole groups.
void encode_standard_into(std::string_view bytes, char* out);
// The decoded bytes, or kErrIllegal.
Result<std::string> decode(std::string_view text, Variant variant = Variant::standard);

}  // namespace zx::base64
