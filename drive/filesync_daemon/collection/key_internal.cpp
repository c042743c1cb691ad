#include "drive/filesync_daemon/collection/key_internal.hpp"

#include <sodium.h>

#include <cstdio>

#include "drive/filesync_daemon/collection/key_bytes.hpp"

namespace zx::collection {

void wipeBytes(void* data, std::size_t size) {
  if (size > 0) sodium_memzero(data, size);
}

namespace keyimpl {

Status ensureSodium() {
  static const int rc = sodium_init();
  if (rc < 0) return fail("sodium_init failed");
  return {};
}

void printStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string base64Encode(std::string_view bytes) {
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), ucharData(bytes), bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(ucharData(out), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail("illegal base64 data");
  }
  out.resize(len);
  return out;
}

std::string sha256(std::string_view bytes) {
  std::string out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(ucharData(out), ucharData(bytes), bytes.size());
  return out;
}

std::string sha512(std::string_view bytes) {
  std::string out(crypto_hash_sha512_BYTES, '\0');
  crypto_hash_sha512(ucharData(out), ucharData(bytes), bytes.size());
  return out;
}

std::string hmacSha256(std::string_view key, std::string_view message) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, ucharData(key), key.size());
  crypto_auth_hmacsha256_update(&st, ucharData(message), message.size());
  std::string out(crypto_auth_hmacsha256_BYTES, '\0');
  crypto_auth_hmacsha256_final(&st, ucharData(out));
  wipeBytes(&st, sizeof st);
  return out;
}

}  // namespace keyimpl
}  // namespace zx::collection
