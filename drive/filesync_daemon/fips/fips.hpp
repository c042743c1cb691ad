#pragma once

// The drive client's only door to the native crypto library: AES-256-GCM, Curve25519 and
// P-256 key pairs, hybrid sealing and hybrid signatures. Keys and small inputs are copied into
// the library and wiped after; AES-GCM of blocks reads and writes the caller's buffers in place,
// as a block is megabytes. Everything is released before a call returns, so calls may come from
// any number of threads at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"

namespace zx::fips {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum keyType : std::uint32_t { Curve25519 = 0, NistP256 = 1 };
enum keyUsage : std::uint32_t { SignatureUsage = 0, EncryptionUsage = 1 };
enum keyDerivationFunction : std::uint32_t { KdfSha256 = 0, KdfFips = 1 };

// The library's values: anything but NistP256 / EncryptionUsage / KdfFips maps to the first.
int CType(keyType t);
int CType(keyUsage u);
int CType(keyDerivationFunction k);

// Length of a public key of the type: 32, 33, or 0 for an unknown type.
std::size_t keyLen(keyType t);

inline constexpr std::size_t aesKeyLength = 32;
inline constexpr std::size_t aesBlockSize = 16;
inline constexpr std::size_t ivLength = 12;
inline constexpr std::size_t gcmTagLength = 16;
inline constexpr std::size_t ecPrivateKeyLength = 32;
inline constexpr std::size_t curve25519PubKeyLength = 32;
inline constexpr std::size_t p256PubKeyLength = 33;
inline constexpr std::size_t ed25519SignatureLength = 64;
inline constexpr std::size_t ecdsaSignatureLength = 64;
inline constexpr std::size_t hybridSignatureLength = 128;

struct AesResult {
  Bytes ciphertext;  // same length as the plaintext
  Bytes tag;         // 16 bytes
  Bytes iv;          // 12 bytes
};

struct EcKeyPair {
  Bytes privateKey;  // 32 bytes
  Bytes publicKey;   // keyLen(type) bytes
};

// A hybrid key, its Curve25519 and P-256 halves, parsed once into the library's key objects, so
// that the operations that take it use it as it stands rather than rebuilding it from bytes each
// time. The library's key objects are read-only once made: one key serves any number of threads
// at once. Copies share the objects, which go back to the library with the last copy.
class HybridKey {
 public:
  // Private halves are 32 bytes each; public halves 32 and 33 bytes (as keyLen gives).
  static Result<HybridKey> Import(ByteView curve25519, ByteView p256, keyUsage usage, bool isPrivate);

 private:
  struct Objects;
  explicit HybridKey(std::shared_ptr<const Objects> objects) : objects_(std::move(objects)) {}
  std::shared_ptr<const Objects> objects_;

  friend Result<Bytes> HybridSeal(const HybridKey&, ByteView, bool);
  friend Result<Bytes> HybridUnseal(const HybridKey&, ByteView, bool);
  friend Result<Bytes> HybridSign(const HybridKey&, ByteView);
  friend Result<bool> HybridVerify(const HybridKey&, ByteView, ByteView);
};

// A key imported on its first use and kept for the uses after, for a key object that may never
// be used; safe to share between threads.
class HybridKeyOnFirstUse {
 public:
  // import gives the key; it runs once, on the first call.
  template <typename Import>
  const Result<HybridKey>& Get(Import&& import) const {
    std::call_once(once_, [&] { key_.emplace(import()); });
    return *key_;
  }

 private:
  mutable std::once_flag once_;
  mutable std::optional<Result<HybridKey>> key_;
};

// Encrypts under a 32-byte key. An empty iv lets the library choose a fresh one; otherwise it
// must be 12 bytes ("invalid iv length").
Result<AesResult> AesEncrypt(ByteView key, ByteView plaintext, ByteView iv);
// The same, written straight into out as ciphertext || iv || tag: out holds exactly
// plaintext.size() + ivLength + gcmTagLength bytes.
Status AesEncryptInto(ByteView key, ByteView plaintext, ByteView iv, std::span<std::uint8_t> out);
// Decrypts straight into out, which holds exactly ciphertext.size() bytes. When the tag does
// not authenticate, out is wiped.
Status AesDecryptInto(ByteView key, ByteView ciphertext, ByteView tag, ByteView iv, std::span<std::uint8_t> out);
Result<Bytes> AesDecrypt(ByteView key, ByteView ciphertext, ByteView tag, ByteView iv);
// Decrypts into buf without allocating: buf's capacity must hold the plaintext; on success
// its size is the plaintext's length.
Status AesDecryptWithBuffer(ByteView key, ByteView ciphertext, ByteView tag, ByteView iv,
                            Bytes& buf);

Result<EcKeyPair> GenerateEcKey(keyType type, keyUsage usage);
Result<Bytes> EcKeyToPublic(ByteView privateKey, keyType type, keyUsage usage);

Result<Bytes> HybridSeal(ByteView curve25519Pk, ByteView p256Pk, ByteView plaintext,
                         bool useFipsDerivation);
Result<Bytes> HybridUnseal(ByteView curve25519Sk, ByteView p256Sk, ByteView ciphertext,
                           bool useFipsDerivation);

Result<Bytes> HybridSign(ByteView curve25519Sk, ByteView p256Sk, ByteView message);
// true when the signature is valid for the message under both keys. A signature that does not
// verify is an error (the library's reason), never true.
Result<bool> HybridVerify(ByteView curve25519Pk, ByteView p256Pk, ByteView signature,
                          ByteView message);

// The same with a key imported once: a public key of EncryptionUsage seals and one of
// SignatureUsage verifies; a private key of the same usages unseals and signs.
Result<Bytes> HybridSeal(const HybridKey& publicKey, ByteView plaintext, bool useFipsDerivation);
Result<Bytes> HybridUnseal(const HybridKey& privateKey, ByteView ciphertext, bool useFipsDerivation);
Result<Bytes> HybridSign(const HybridKey& privateKey, ByteView message);
Result<bool> HybridVerify(const HybridKey& publicKey, ByteView signature, ByteView message);

}  // namespace zx::fips
