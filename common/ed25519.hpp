#pragma once

// Ed25519 signatures: a large message through OpenSSL, whose SHA-512 runs at the processor's
// speed (requests are signed whole, and a block upload's request is megabytes), a small one
// through libsodium, whose fixed cost is half OpenSSL's (a small file's request, a signature
// over a signature). The signatures are the same bytes any RFC 8032 implementation makes.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::ed25519 {

inline constexpr std::size_t kSeedLength = 32;
inline constexpr std::size_t kPublicKeyLength = 32;
inline constexpr std::size_t kSignatureLength = 64;
// Messages up to this size are signed and checked through libsodium, larger ones through OpenSSL.
inline constexpr std::size_t kSmallMessage = 16 * 1024;

// A private key made from its 32-byte seed, ready to sign from any number of threads.
class PrivateKey {
 public:
  // Fails unless the seed is exactly 32 bytes.
  static Result<PrivateKey> from_seed(std::string_view seed);

  Result<std::string> sign(std::string_view message) const;
  // The 32-byte public key.
  const std::string& public_key() const { return public_; }

 private:
  struct Key;
  PrivateKey(std::shared_ptr<const Key> key, std::string pub) : key_(std::move(key)), public_(std::move(pub)) {}
  std::shared_ptr<const Key> key_;
  std::string public_;
};

// True when the signature is a valid one of the message under the 32-byte public key; false
// for keys or signatures of the wrong length.
bool verify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace zx::ed25519
