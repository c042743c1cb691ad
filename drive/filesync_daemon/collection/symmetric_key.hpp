#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/key_bytes.hpp"

namespace zx::collection {

// A file key (encrypts a file's blocks) or a directory key (encrypts the names of the entries
// inside the directory). Byte strings are std::string, as in the protocol records.
class SymmetricKey {
 public:
  virtual ~SymmetricKey() = default;

  virtual Result<std::string> DecryptBlock(std::string_view encrypted) const = 0;
  // Writes the plaintext into the caller's reused buffer; fails when its capacity is too small
  // and leaves the buffer untouched on every failure.
  virtual Status DecryptBlockWithBuffer(std::string_view encrypted, std::string& buffer) const = 0;
  virtual Result<std::string> DecryptFilename(std::string_view encryptedName) const = 0;
  virtual Result<std::string> Encode() const = 0;
  virtual Result<std::string> EncryptBlock(std::string_view plaintext) const = 0;
  // The nonce (version 0) or IV (version 1) comes from the caller so that names are stable.
  virtual Result<std::string> EncryptFilename(std::string_view name, std::string_view nonce) const = 0;
  virtual int Version() const = 0;
};

inline constexpr std::size_t kSymmetricKeyLength = 32;
inline constexpr std::size_t kSecretboxNonceLength = 24;

// Version 0: a NaCl secretbox key, found only in older data.
class SymmetricKeyV0 final : public SymmetricKey {
 public:
  explicit SymmetricKeyV0(const KeyBytes<kSymmetricKeyLength>& key) : key_(key) {}

  Result<std::string> DecryptBlock(std::string_view encrypted) const override;
  Status DecryptBlockWithBuffer(std::string_view encrypted, std::string& buffer) const override;
  Result<std::string> DecryptFilename(std::string_view encryptedName) const override;
  Result<std::string> Encode() const override;
  Result<std::string> EncryptBlock(std::string_view plaintext) const override;
  Result<std::string> EncryptFilename(std::string_view name, std::string_view nonce) const override;
  int Version() const override { return 0; }

 private:
  Result<std::string> seal(std::string_view nonce, std::string_view plaintext) const;
  Result<std::string> open(std::string_view encrypted, std::string_view notAuthenticated) const;

  KeyBytes<kSymmetricKeyLength> key_;
};

// Turns an encoded file or directory key back into a key object.
Result<std::shared_ptr<const SymmetricKey>> decodeSymmetricKey(std::string_view encoded, std::string_view userID);

}  // namespace zx::collection
