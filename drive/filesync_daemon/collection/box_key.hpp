#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/key_bytes.hpp"
#include "drive/filesync_daemon/fips/fips.hpp"

namespace zx::collection {

inline constexpr std::size_t kBoxKeyLength = 32;
using BoxPublicKey = KeyBytes<kBoxKeyLength>;
using BoxPrivateKey = KeyBytes<kBoxKeyLength>;

// The anonymous sealed box of X25519 keys (ephemeral key, NaCl box, BLAKE2b nonce): what the
// encryption halves of versions 0 to 2 wrap with.
Result<std::string> libsodiumCryptoBoxSeal(std::string_view secret, const BoxPublicKey& recipient);
Result<std::string> libsodiumCryptoBoxSealOpen(const BoxPublicKey& publicKey, const BoxPrivateKey& privateKey,
                                               std::string_view sealed);

// The X25519 pair of a 32-byte seed: the private key is the first half of SHA-512 of the seed.
struct BoxKeyPair {
  BoxPublicKey publicKey;
  BoxPrivateKey privateKey;
};
Result<BoxKeyPair> boxKeysFromSeed(std::string_view seed);
// The public key of an X25519 private key (the scalar is clamped when used, not when stored).
Result<BoxPublicKey> boxPublicKey(const BoxPrivateKey& privateKey);

// ---- version 0: seed-derived, stored only inside the version 0 JSON form of a user key ----

class PublicEncryptionKeyV0 {
 public:
  explicit PublicEncryptionKeyV0(const BoxPublicKey& publicKey) : publicKey_(publicKey) {}
  Result<std::string> wrap(std::string_view secret) const;
  const BoxPublicKey& publicKey() const { return publicKey_; }

 private:
  BoxPublicKey publicKey_;
};

class EncryptionKeyV0 {
 public:
  // With isCryptoKey the seed itself is the private key; otherwise SHA-512 of the seed is.
  static Result<EncryptionKeyV0> seedToEncryptionKeyV0(std::string_view seed, bool isCryptoKey);

  Result<std::string> unwrap(std::string_view sealed) const;
  PublicEncryptionKeyV0 Public() const { return PublicEncryptionKeyV0(publicKey_); }
  const KeyBytes<32>& encryptSeed() const { return encryptSeed_; }
  const BoxPublicKey& publicKey() const { return publicKey_; }

 private:
  EncryptionKeyV0() = default;
  KeyBytes<32> encryptSeed_;
  BoxPublicKey publicKey_;
  BoxPrivateKey privateKey_;
};

// ---- versions 1 and 2: X25519 pairs that travel as Key records ----

class PublicProtoEncryptionKey {
 public:
  virtual ~PublicProtoEncryptionKey() = default;
  virtual Result<std::string> wrap(std::string_view secret) const = 0;
  virtual std::uint64_t protocolVersion() const = 0;
  // The key bytes of the encoded public half.
  virtual std::string keyBytes() const = 0;
};

class ProtoEncryptionKey {
 public:
  virtual ~ProtoEncryptionKey() = default;
  virtual std::shared_ptr<const PublicProtoEncryptionKey> Public() const = 0;
  virtual Result<std::string> unwrap(std::string_view sealed) const = 0;
  virtual std::uint64_t protocolVersion() const = 0;
  // The key bytes of the encoded private half; secret, wipe after use.
  virtual std::string keyBytes() const = 0;
};

// Versions 1 and 2 differ only in what they store: the private key itself, or its seed.
class PublicBoxEncryptionKey final : public PublicProtoEncryptionKey {
 public:
  PublicBoxEncryptionKey(std::uint64_t version, const BoxPublicKey& publicKey)
      : version_(version), publicKey_(publicKey) {}
  Result<std::string> wrap(std::string_view secret) const override;
  std::uint64_t protocolVersion() const override { return version_; }
  std::string keyBytes() const override { return publicKey_.str(); }
  const BoxPublicKey& publicKey() const { return publicKey_; }

 private:
  std::uint64_t version_;
  BoxPublicKey publicKey_;
};

class EncryptionKeyV1 final : public ProtoEncryptionKey {
 public:
  static Result<std::shared_ptr<const EncryptionKeyV1>> fromPrivateKey(std::string_view privateKey);

  std::shared_ptr<const PublicProtoEncryptionKey> Public() const override;
  Result<std::string> unwrap(std::string_view sealed) const override;
  std::uint64_t protocolVersion() const override { return 1; }
  std::string keyBytes() const override { return privateKey_.str(); }

  EncryptionKeyV1(const BoxPublicKey& publicKey, const BoxPrivateKey& privateKey)
      : publicKey_(publicKey), privateKey_(privateKey) {}

 private:
  BoxPublicKey publicKey_;
  BoxPrivateKey privateKey_;
};

class EncryptionKeyV2 final : public ProtoEncryptionKey {
 public:
  static Result<std::shared_ptr<const EncryptionKeyV2>> fromSeed(std::string_view seed);

  std::shared_ptr<const PublicProtoEncryptionKey> Public() const override;
  Result<std::string> unwrap(std::string_view sealed) const override;
  std::uint64_t protocolVersion() const override { return 2; }
  std::string keyBytes() const override { return encryptSeed_.str(); }

  EncryptionKeyV2(const KeyBytes<32>& seed, const BoxKeyPair& pair)
      : encryptSeed_(seed), publicKey_(pair.publicKey), privateKey_(pair.privateKey) {}

 private:
  KeyBytes<32> encryptSeed_;
  BoxPublicKey publicKey_;
  BoxPrivateKey privateKey_;
};

// ---- version 3: a hybrid Curve25519 + P-256 pair sealed through the crypto library ----

class PublicEncryptionKeyV3 final : public PublicProtoEncryptionKey {
 public:
  explicit PublicEncryptionKeyV3(const HybridPublicKey& key) : key_(key) {}
  // From the 65 bytes of the encoded form.
  static Result<std::shared_ptr<const PublicEncryptionKeyV3>> fromKeyBytes(std::string_view bytes);

  // Seals into a ZXKeys.SealedData record (FIPS key derivation, proof 1).
  Result<std::string> wrap(std::string_view secret) const override;
  std::uint64_t protocolVersion() const override { return 3; }
  std::string keyBytes() const override { return key_.bytes(); }

 private:
  HybridPublicKey key_;
  fips::HybridKeyOnFirstUse imported_;
};

class EncryptionKeyV3 final : public ProtoEncryptionKey {
 public:
  explicit EncryptionKeyV3(const HybridKeyPair& pair)
      : pair_(pair), public_(std::make_shared<const PublicEncryptionKeyV3>(pair.pub)) {}
  // From the 64 bytes of the encoded form; the public halves come from the library.
  static Result<std::shared_ptr<const EncryptionKeyV3>> fromKeyBytes(std::string_view bytes);

  std::shared_ptr<const PublicProtoEncryptionKey> Public() const override;
  // Opens a SealedData record with proof 1, else the older bare ciphertext.
  Result<std::string> unwrap(std::string_view sealed) const override;
  std::uint64_t protocolVersion() const override { return 3; }
  std::string keyBytes() const override { return pair_.privateBytes(); }

 private:
  HybridKeyPair pair_;
  // One public key object, so that what it imports serves every user of Public().
  std::shared_ptr<const PublicEncryptionKeyV3> public_;
  fips::HybridKeyOnFirstUse imported_;
};

Result<std::shared_ptr<const EncryptionKeyV3>> newV3EncryptionKey();

}  // namespace zx::collection
