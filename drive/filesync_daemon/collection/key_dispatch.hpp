#pragma once

// The entry points through which the drive client encrypts blocks and names, wraps keys for
// public keys, unwraps wrapped keys with a role's keys and decodes stored key bytes. Keys are
// passed in their encoded form and their own version picks the algorithm.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/collection/user_key.hpp"

namespace collection {
class FSEnvelope_Signature;
class FSMessage_PublicKey;
class FSWrappedKey;
class SealedContent;
}  // namespace collection

namespace zx::collection {

// Holds a role, group or user key; forwards every operation to the key it holds.
class PrivateKey final : public PrivateKeyI {
 public:
  explicit PrivateKey(std::shared_ptr<const PrivateKeyI> privateKey) : privateKey_(std::move(privateKey)) {}

  Result<std::string> Encode() const override { return privateKey_->Encode(); }
  std::shared_ptr<const PublicKeyI> Public() const override { return privateKey_->Public(); }
  Result<KeySignature> Sign(std::string_view message) const override { return privateKey_->Sign(message); }
  Result<std::string> Unwrap(std::string_view wrapped, std::uint64_t keyVersion) const override {
    return privateKey_->Unwrap(wrapped, keyVersion);
  }
  std::uint64_t Version() const override { return privateKey_->Version(); }

 private:
  std::shared_ptr<const PrivateKeyI> privateKey_;
};

// The keys of one role, filed under their own Version(). Version -1 asks for the newest.
using PermissionRoleKey = std::map<std::int64_t, PrivateKey>;

// Wrapped previous keys. Sort them with ByVersion, ascending key_version; every record sorted
// must carry one.
using CollWrappedLastKeys = std::vector<::collection::FSWrappedKey>;
struct ByVersion {
  bool operator()(const ::collection::FSWrappedKey& a, const ::collection::FSWrappedKey& b) const;
};

// Signs a request envelope's payload as a collection role, an access-control role or a group.
class SigningKeyI {
 public:
  virtual ~SigningKeyI() = default;
  virtual Result<::collection::FSEnvelope_Signature> Sign(std::string_view payload) const = 0;
};

// A public key pair as the server or the crypto service hands it out.
class EncodedPublicKeyI {
 public:
  virtual ~EncodedPublicKeyI() = default;
  virtual std::string GetPublicKey() const = 0;
  virtual std::uint64_t GetPublicKeyProtocol() const = 0;
  virtual std::string GetVerifyKey() const = 0;
  virtual std::uint64_t GetVerifyKeyProtocol() const = 0;
  virtual std::uint64_t GetVersion() const = 0;
};

// The server's FSMessage.PublicKey record seen as an encoded public key.
class FSMessagePublicKey final : public EncodedPublicKeyI {
 public:
  explicit FSMessagePublicKey(const ::collection::FSMessage_PublicKey& record) : record_(record) {}
  std::string GetPublicKey() const override;
  std::uint64_t GetPublicKeyProtocol() const override;
  std::string GetVerifyKey() const override;
  std::uint64_t GetVerifyKeyProtocol() const override;
  std::uint64_t GetVersion() const override;

 private:
  const ::collection::FSMessage_PublicKey& record_;
};

Result<std::string> EncryptBlock(std::string_view encodedFileKey, std::string_view plaintext, std::string_view userID);
Result<std::string> DecryptBlock(std::string_view encodedFileKey, std::string_view ciphertext, std::string_view userID);
Status DecryptBlockWithBuffer(std::string_view encodedFileKey, std::string_view ciphertext, std::string& buffer,
                              std::string_view userID);
// Deterministic: one name under one directory key always gives the same base64 text.
Result<std::string> EncryptFilename(std::string_view encodedDirKey, std::string_view name, std::string_view userID);
Result<std::string> DecryptFilename(std::string_view encodedDirKey, std::string_view encryptedName,
                                    std::string_view userID);

Result<::collection::FSWrappedKey> WrapFSK(std::string_view encodedKey, const WrapKeyI& publicKey);
Result<WrappedSecret> WrapPrivate(const PrivateKeyI& privateKey, const WrapKeyI& publicKey);

// Tries the key of the stated version first, then every other version held.
Result<std::string> UnwrapFSKWithKeyVersion(const ::collection::FSWrappedKey& wrapped, const PermissionRoleKey& keys,
                                            std::string_view userID);
// Only the key of the stated version.
Result<std::string> UnwrapSealContentWithKeyVersion(const ::collection::SealedContent& sealed,
                                                    const PermissionRoleKey& keys);

// SHA-256 as 64 lower-case hex digits; EmptyHash is that of empty input.
std::string Sha256hash(std::string_view bytes);
std::string EmptyHash();

Result<std::shared_ptr<const PrivateKeyI>> DeserializePrivateKey(std::string_view encoded, std::string_view userID);
Result<std::shared_ptr<const PublicKeyI>> DecodePublicKey(const EncodedPublicKeyI& encoded);

Result<PrivateKey> NewKey(std::uint64_t version);

}  // namespace zx::collection
