/*
 * Turns 16 raw bytes into hyphenated UUID text and back, and makes random ones. parse() reduces
 * the 38- and 45-character forms to a 36-character view, checks the hyphens, drops them and passes
 * the digits to read_digits(), which the plain 32-character form reaches at once. Failures carry
 * kErrInvalid, with a message that tells a wrong length, a wrong prefix and a wrong layout apart.
 */
#include "common/uuid.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>

#include "common/hex.hpp"
#include "common/quote.hpp"

namespace zx::uuid {

namespace {

bool equal_fold_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Result<Bytes> read_digits(std::string_view digits) {
  auto bytes = hex::decode(digits);
  // The size test also guards the copy below, which writes into a fixed array of 16 bytes.
  if (!bytes || bytes->size() != 16) return fail(Error(kErrInvalid, "invalid UUID format"));
  Bytes out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

std::string format(std::span<const std::uint8_t, 16> b) {
  const std::string h = hex::encode(std::span<const std::uint8_t>(b));
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4),
                     h.substr(16, 4), h.substr(20));
}

Result<Bytes> parse(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  switch (text.size()) {
    case 36:
      break;
    case 38:
      text = text.substr(1, 36);
      break;
    case 45:
      if (!equal_fold_ascii(text.substr(0, kUrn.size()), kUrn)) {
        return fail(Error(kErrInvalid, "invalid urn prefix: " + quote(text.substr(0, kUrn.size()))));
      }
      text = text.substr(kUrn.size());
      break;
    case 32:
      return read_digits(text);
    default:
      return fail(Error(kErrInvalid, fmt::format("invalid UUID length: {}", text.size())));
  }
  // The view is exactly 36 characters here (38 - 2 or 45 - 9), so these indexes are in range.
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return fail(Error(kErrInvalid, "invalid UUID format"));
  }
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    digits.push_back(text[i]);
  }
  return read_digits(digits);
}

Bytes random_v4() {
  // A function-local static, so libsodium is initialised on the first call only, even when several
  // threads arrive together.
  [[maybe_unused]] static const int ready = sodium_init();
  Bytes b{};
  randombytes_buf(b.data(), b.size());
  // The high half of byte 6 becomes 4 and the top two bits of byte 8 become 10: 0xff turns into
  // 0x4f and 0xbf.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return b;
}

}  // namespace zx::uuid
