#pragma once

// SHA-1 (for name-based UUIDs only), SHA-256, SHA-512 and HMAC-SHA-256 through OpenSSL, which uses the processor's SHA
// instructions. Every digest in the tree goes through here. Results are the raw digest bytes.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace zx::digest {

inline constexpr std::size_t kSha1Length = 20;
inline constexpr std::size_t kSha256Length = 32;
inline constexpr std::size_t kSha512Length = 64;

// Not for anything that needs collision resistance: the published rule of version-5 UUIDs.
std::string sha1(std::string_view data);
std::string sha256(std::string_view data);
// The SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);
std::string sha512(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view message);

// A SHA-256 over data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest of everything given so far; the hasher starts over afterwards.
  std::string finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace zx::digest
