/*
 * Converts between bytes and hex text through libsodium, sizing the buffers it writes into.
 */
#include "common/hex.hpp"

#include <sodium.h>

namespace zx::hex {

std::string encode(std::span<const std::uint8_t> bytes) {
  // sodium_bin2hex also writes a closing NUL: 4 bytes need 9 characters, and pop_back leaves 8.
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::string> decode(std::string_view text) {
  std::string out(text.size() / 2 + 1, '\0');
  std::size_t len = 0;
  // Without an end pointer, libsodium fails unless the whole text parses.
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                     text.size(), nullptr, &len, nullptr) != 0) {
    return fail(kErrInvalid);
  }
  out.resize(len);
  return out;
}

}  // namespace zx::hex
