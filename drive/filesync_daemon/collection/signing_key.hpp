#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/ed25519.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/collection/key_bytes.hpp"
#include "drive/filesync_daemon/fips/fips.hpp"

namespace zx::collection {

inline constexpr std::size_t kEd25519SignatureLength = ed25519::kSignatureLength;

// ---- version 0: an Ed25519 pair from a seed, stored only inside the version 0 JSON form ----

class VerifyKeyV0 {
 public:
  explicit VerifyKeyV0(const KeyBytes<32>& verifyKey) : verifyKey_(verifyKey) {}
  bool verify(std::string_view message, std::string_view signature) const;
  const KeyBytes<32>& verifyKey() const { return verifyKey_; }

 private:
  KeyBytes<32> verifyKey_;
};

class SigningKeyV0 {
 public:
  // Uses the first 32 bytes of the seed; a shorter seed fails.
  static Result<SigningKeyV0> seedToV0SigningKey(std::string_view seed);

  Result<std::string> sign(std::string_view message) const { return key_.sign(message); }
  VerifyKeyV0 Public() const { return VerifyKeyV0(verifyKey_); }
  const KeyBytes<32>& signingSeed() const { return signingSeed_; }
  const KeyBytes<32>& verifyKey() const { return verifyKey_; }

 private:
  SigningKeyV0(ed25519::PrivateKey key, const KeyBytes<32>& seed)
      : key_(std::move(key)), signingSeed_(seed), verifyKey_(key_.public_key()) {}
  ed25519::PrivateKey key_;
  KeyBytes<32> signingSeed_;
  KeyBytes<32> verifyKey_;
};

// ---- versions 1 and 3: signing halves that travel as Key records ----

class ProtoVerifyKey {
 public:
  virtual ~ProtoVerifyKey() = default;
  // The user id only labels log lines.
  virtual bool verify(std::string_view message, std::string_view signature, std::string_view userID) const = 0;
  virtual std::uint64_t protocolVersion() const = 0;
  virtual std::string keyBytes() const = 0;
};

// Spelled as the system names it.
class ProtoSiginingKey {
 public:
  virtual ~ProtoSiginingKey() = default;
  virtual std::shared_ptr<const ProtoVerifyKey> Public() const = 0;
  virtual Result<std::string> sign(std::string_view message) const = 0;
  virtual std::uint64_t protocolVersion() const = 0;
  // The key bytes of the encoded signing half; secret, wipe after use.
  virtual std::string keyBytes() const = 0;
};

class VerifyKeyV1 final : public ProtoVerifyKey {
 public:
  explicit VerifyKeyV1(const KeyBytes<32>& verifyKey) : verifyKey_(verifyKey) {}
  bool verify(std::string_view message, std::string_view signature, std::string_view userID) const override;
  std::uint64_t protocolVersion() const override { return 1; }
  std::string keyBytes() const override { return verifyKey_.str(); }

 private:
  KeyBytes<32> verifyKey_;
};

class SigningKeyV1 final : public ProtoSiginingKey {
 public:
  static Result<std::shared_ptr<const SigningKeyV1>> seedToV1SigningKey(std::string_view seed);

  std::shared_ptr<const ProtoVerifyKey> Public() const override;
  Result<std::string> sign(std::string_view message) const override;
  std::uint64_t protocolVersion() const override { return 1; }
  std::string keyBytes() const override { return key_.signingSeed().str(); }

  explicit SigningKeyV1(const SigningKeyV0& key) : key_(key) {}

 private:
  SigningKeyV0 key_;  // the same Ed25519 pair as version 0
};

// ---- version 3: a hybrid Curve25519 + P-256 pair whose 128-byte signatures the library makes ----

class V3VerifyKey final : public ProtoVerifyKey {
 public:
  explicit V3VerifyKey(const HybridPublicKey& key) : key_(key) {}
  // From the 65 bytes of the encoded form.
  static Result<std::shared_ptr<const V3VerifyKey>> fromKeyBytes(std::string_view bytes);

  // A rejected signature is logged at info level for the user.
  bool verify(std::string_view message, std::string_view signature, std::string_view userID) const override;
  std::uint64_t protocolVersion() const override { return 3; }
  std::string keyBytes() const override { return key_.bytes(); }

 private:
  HybridPublicKey key_;
  fips::HybridKeyOnFirstUse imported_;
};

class SigningKeyV3 final : public ProtoSiginingKey {
 public:
  explicit SigningKeyV3(const HybridKeyPair& pair)
      : pair_(pair), public_(std::make_shared<const V3VerifyKey>(pair.pub)) {}
  // From the 64 bytes of the encoded form; the public halves come from the library.
  static Result<std::shared_ptr<const SigningKeyV3>> fromKeyBytes(std::string_view bytes);

  std::shared_ptr<const ProtoVerifyKey> Public() const override;
  Result<std::string> sign(std::string_view message) const override;
  std::uint64_t protocolVersion() const override { return 3; }
  std::string keyBytes() const override { return pair_.privateBytes(); }

 private:
  HybridKeyPair pair_;
  // One public key object, so that what it imports serves every user of Public().
  std::shared_ptr<const V3VerifyKey> public_;
  fips::HybridKeyOnFirstUse imported_;
};

Result<std::shared_ptr<const SigningKeyV3>> newV3SigningKey();

}  // namespace zx::collection
