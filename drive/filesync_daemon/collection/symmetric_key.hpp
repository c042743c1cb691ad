#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/key_bytes.hpp"

namespace collection {
class Key;
}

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
// The most bytes a block's ciphertext holds beyond its plaintext, whichever key version wrote
// it: the secretbox nonce and tag (an AES-GCM block adds only its 12-byte IV and 16-byte tag).
inline constexpr std::size_t kBlockCipherOverhead = kSecretboxNonceLength + 16;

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

// Version 1: an AES-256-GCM key used through the crypto library. Every new key is version 1.
class SymmetricKeyV1 final : public SymmetricKey {
 public:
  SymmetricKeyV1(const KeyBytes<kSymmetricKeyLength>& key, std::string userID)
      : key_(key), userID_(std::move(userID)) {}

  Result<std::string> DecryptBlock(std::string_view encrypted) const override;
  Status DecryptBlockWithBuffer(std::string_view encrypted, std::string& buffer) const override;
  Result<std::string> DecryptFilename(std::string_view encryptedName) const override;
  Result<std::string> Encode() const override;
  Result<std::string> EncryptBlock(std::string_view plaintext) const override;
  Result<std::string> EncryptFilename(std::string_view name, std::string_view iv) const override;
  int Version() const override { return 1; }

 private:
  KeyBytes<kSymmetricKeyLength> key_;
  std::string userID_;
};

// A new random version 1 key in its encoded form (36 bytes): the key of every new file,
// directory and collection root.
Result<std::string> NewFileKey(std::string_view userID);
Result<std::shared_ptr<const SymmetricKeyV1>> newV1SymmetricKey(std::string_view userID);

// Turns an encoded file or directory key back into a key object.
Result<std::shared_ptr<const SymmetricKey>> decodeSymmetricKey(std::string_view encoded, std::string_view userID);
Result<std::shared_ptr<const SymmetricKey>> _deserializeSymmetricKey(const ::collection::Key& record,
                                                                    std::string_view userID);

// The version 1 block layout: ciphertext || IV (12) || tag (16). An empty IV lets the library
// choose a fresh one.
Result<std::string> aesEncrypt(const KeyBytes<kSymmetricKeyLength>& key, std::string_view plaintext,
                               std::string_view iv);
Result<std::string> aesDecrypt(const KeyBytes<kSymmetricKeyLength>& key, std::string_view encrypted);
// Decrypts straight into out, which takes the plaintext's size (emptied on failure).
Status aesDecryptInto(const KeyBytes<kSymmetricKeyLength>& key, std::string_view encrypted, std::string& out);

}  // namespace zx::collection
