#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/box_key.hpp"
#include "drive/filesync_daemon/collection/signing_key.hpp"

namespace collection {
class FSRequest_PublicKey;
class Key;
class PublicUserKey;
}  // namespace collection

namespace zx::collection {

// What a public key's Wrap gives: the sealed bytes and the version of the key that sealed them.
struct WrappedSecret {
  std::string wrapped;
  std::uint64_t keyVersion = 0;
};

// What a private key's Sign gives: the signature and the version of the key that made it.
struct KeySignature {
  std::string signature;
  std::uint64_t keyVersion = 0;
};

// Seals a secret for the holder of the matching private key.
class WrapKeyI {
 public:
  virtual ~WrapKeyI() = default;
  virtual Result<WrappedSecret> Wrap(std::string_view plaintext) const = 0;
};

// Opens what was sealed for a key of the stated key version.
class DecryptKeyI {
 public:
  virtual ~DecryptKeyI() = default;
  virtual Result<std::string> Unwrap(std::string_view wrapped, std::uint64_t keyVersion) const = 0;
};

class PublicKeyI : public WrapKeyI {
 public:
  virtual ::collection::FSRequest_PublicKey FSRequestKey() const = 0;
  virtual ::collection::PublicUserKey PublicPermissionKey() const = 0;
  virtual bool Verify(std::string_view message, std::string_view signature, std::uint64_t keyVersion) const = 0;
};

class PrivateKeyI : public DecryptKeyI {
 public:
  // The encoded private key: secret, wipe it after use.
  virtual Result<std::string> Encode() const = 0;
  virtual std::shared_ptr<const PublicKeyI> Public() const = 0;
  virtual Result<KeySignature> Sign(std::string_view message) const = 0;
  virtual std::uint64_t Version() const = 0;
};

// The Key record of an encryption or signing half.
::collection::Key keyRecord(std::uint64_t protocolVersion, std::string keyBytes);

// ---- version 0: seed-derived halves, encoded as JSON ----

class PublicKeyV0 final : public PublicKeyI {
 public:
  PublicKeyV0(std::uint64_t version, const PublicEncryptionKeyV0& encryptKey, const VerifyKeyV0& verifyKey,
              std::string userID)
      : version_(version), encryptKey_(encryptKey), verifyKey_(verifyKey), userID_(std::move(userID)) {}

  ::collection::FSRequest_PublicKey FSRequestKey() const override;
  ::collection::PublicUserKey PublicPermissionKey() const override;
  bool Verify(std::string_view message, std::string_view signature, std::uint64_t keyVersion) const override;
  Result<WrappedSecret> Wrap(std::string_view plaintext) const override;

 private:
  std::uint64_t version_;
  PublicEncryptionKeyV0 encryptKey_;
  VerifyKeyV0 verifyKey_;
  std::string userID_;
};

class PrivateKeyV0 final : public PrivateKeyI {
 public:
  // isCryptoKey is the flag the key was decoded with; it is written back unchanged.
  PrivateKeyV0(std::uint64_t version, const EncryptionKeyV0& encryptionKey, const SigningKeyV0& signingKey,
               bool isCryptoKey, std::string userID)
      : version_(version),
        encryptionKey_(encryptionKey),
        signingKey_(signingKey),
        isCryptoKey_(isCryptoKey),
        userID_(std::move(userID)) {}

  Result<std::string> Encode() const override;
  std::shared_ptr<const PublicKeyI> Public() const override;
  Result<KeySignature> Sign(std::string_view message) const override;
  Result<std::string> Unwrap(std::string_view wrapped, std::uint64_t keyVersion) const override;
  std::uint64_t Version() const override { return version_; }

 private:
  std::uint64_t version_;
  EncryptionKeyV0 encryptionKey_;
  SigningKeyV0 signingKey_;
  bool isCryptoKey_;
  std::string userID_;
};

// ---- version 1: halves of any supported version, encoded as a UserKey record ----

class PublicKeyV1 final : public PublicKeyI {
 public:
  PublicKeyV1(std::uint64_t version, std::shared_ptr<const PublicProtoEncryptionKey> encryptKey,
              std::shared_ptr<const ProtoVerifyKey> verifyKey, std::string userID = {})
      : version_(version),
        encryptKey_(std::move(encryptKey)),
        verifyKey_(std::move(verifyKey)),
        userID_(std::move(userID)) {}

  ::collection::FSRequest_PublicKey FSRequestKey() const override;
  ::collection::PublicUserKey PublicPermissionKey() const override;
  bool Verify(std::string_view message, std::string_view signature, std::uint64_t keyVersion) const override;
  Result<WrappedSecret> Wrap(std::string_view plaintext) const override;

 private:
  std::uint64_t version_;
  std::shared_ptr<const PublicProtoEncryptionKey> encryptKey_;
  std::shared_ptr<const ProtoVerifyKey> verifyKey_;
  std::string userID_;
};

class PrivateKeyV1 final : public PrivateKeyI {
 public:
  PrivateKeyV1(std::uint64_t version, std::shared_ptr<const ProtoEncryptionKey> encryptionKey,
               std::shared_ptr<const ProtoSiginingKey> signingKey, std::string userID = {})
      : version_(version),
        encryptionKey_(std::move(encryptionKey)),
        signingKey_(std::move(signingKey)),
        userID_(std::move(userID)) {}

  Result<std::string> Encode() const override;
  std::shared_ptr<const PublicKeyI> Public() const override;
  Result<KeySignature> Sign(std::string_view message) const override;
  Result<std::string> Unwrap(std::string_view wrapped, std::uint64_t keyVersion) const override;
  std::uint64_t Version() const override { return version_; }

 private:
  std::uint64_t version_;
  std::shared_ptr<const ProtoEncryptionKey> encryptionKey_;
  std::shared_ptr<const ProtoSiginingKey> signingKey_;
  std::string userID_;
};

// A new key of the given key version with hybrid (version 3) encryption and signing halves.
Result<std::shared_ptr<const PrivateKeyV1>> newV1PrivateKey(std::uint64_t version);

}  // namespace zx::collection
