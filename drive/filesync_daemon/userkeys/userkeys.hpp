#pragma once

// The machine's users and their keys as the local crypto service holds them. Every key object
// here carries out each operation by one request to the service; none holds key material.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/frame.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/user_key.hpp"
#include "drive/filesync_daemon/cryptorequest/cryptorequest.hpp"
#include "drive/filesync_daemon/httpclient/json_body.hpp"

namespace zx::userkeys {

inline constexpr ErrorKind ErrEncodeRemoteKey{"unable to encode remote private key"};

// The one way the key objects reach the service. The body is JSON text written by the caller,
// or one that carries a payload as base64 (a signing request's body holds a whole block), which
// is written as it goes out.
class httpPutClientI {
 public:
  virtual ~httpPutClientI() = default;
  virtual Status Put(std::string_view server, std::string_view endpoint, std::string_view body,
                     nlohmann::json* result, std::string_view userID) = 0;
  virtual Status PutWithBytes(std::string_view server, std::string_view endpoint,
                              const httpclient::JSONWithBytes& body, nlohmann::json* result,
                              std::string_view userID) = 0;
};

// Sends with the shared client's PutJSONText and PutJSONWithBytes.
class httpPutClient final : public httpPutClientI {
 public:
  Status Put(std::string_view server, std::string_view endpoint, std::string_view body, nlohmann::json* result,
             std::string_view userID) override;
  Status PutWithBytes(std::string_view server, std::string_view endpoint, const httpclient::JSONWithBytes& body,
                      nlohmann::json* result, std::string_view userID) override;
};

// The service asked on behalf of one local user (the do-as user, the first path segment).
class doasCryptoServerClient {
 public:
  doasCryptoServerClient(std::string cryptoServerAddress, std::shared_ptr<httpPutClientI> putClient,
                         std::string doasUserID);

  // The ciphertext and its "encrypt_key_version".
  Result<collection::WrappedSecret> encrypt(std::string_view plaintext, std::string_view encryptFor, bool isText) const;
  Result<bool> verify(std::string_view plaintext, std::string_view verifyFrom, std::uint64_t keyVersion,
                      std::string_view signature, bool isText) const;
  Result<std::string> decrypt(std::string_view ciphertext, std::string_view decryptFor,
                              std::uint64_t decryptKeyVersion, bool isText, bool ignoreHeader) const;
  Result<collection::KeySignature> sign(std::string_view plaintext, std::string_view signAs, bool isText) const;
  Result<collection::KeySignature> deviceKeySign(std::string_view plaintext, std::string_view signAs, bool isText) const;

  const std::string& doasUserID() const { return doasUserID_; }

 private:
  Result<collection::KeySignature> signAt(std::string_view route, std::string_view plaintext, std::string_view signAs,
                            bool isText) const;
  // One request to "/post/<do-as user><route>"; a body that could not be written fails it.
  Status put(std::string_view route, const Result<httpclient::JSONWithBytes>& body, nlohmann::json* answer) const;

  std::string cryptoServerAddress_;
  std::shared_ptr<httpPutClientI> putClient_;
  std::string doasUserID_;
};

std::shared_ptr<doasCryptoServerClient> newDoasCryptoServerClient(std::string cryptoServerAddress,
                                                                  std::string doasUserID);

// A block of an exported message: its id and its raw bytes in standard base64.
struct Block {
  std::string ID;
  std::string Data;
};

struct MessageBlockIDs {
  std::vector<std::string> BlockIDs;
  collection::ID CollectionID;
};

// The service asked on behalf of an administrator for one organisation export.
class ExportCryptoServerClient {
 public:
  ExportCryptoServerClient(std::string cryptoServerAddress, std::shared_ptr<httpPutClientI> putClient,
                           std::string doasUserID, collection::ID exportID);

  Result<std::string> decrypt(std::string_view ciphertext, std::string_view decryptFor,
                              std::uint64_t decryptKeyVersion, bool isText, bool ignoreHeader) const;
  Result<MessageBlockIDs> FetchMessageBlockIDs(const collection::ID& collectionID, std::string_view forUserID,
                                               const collection::ID& id, const collection::Version& version) const;
  // The message's MIME text in standard base64.
  Result<std::string> FetchMessageWithRawBlocks(const collection::ID& collectionID, std::string_view forUserID,
                                                const collection::ID& id, const collection::Version& version,
                                                const std::map<std::string, Block>& rawBlocks) const;
  Result<std::string> FetchAndStore(const collection::ID& collectionID, std::string_view forUserID,
                                    const collection::ID& id, const collection::Version& version) const;

 private:
  std::string endpoint(std::string_view operation) const;
  Result<nlohmann::json> putMessage(std::string_view operation, const nlohmann::ordered_json& body) const;

  std::string cryptoServerAddress_;
  std::shared_ptr<httpPutClientI> putClient_;
  std::string doasUserID_;
  collection::ID exportID_;
};

std::shared_ptr<ExportCryptoServerClient> NewExportCryptoServerClient(std::string server, std::string doasUserID,
                                                                      collection::ID exportID);

// A user's private key at the service; uid is the user whose key it is.
class remotePrivateKey final : public collection::PrivateKeyI {
 public:
  remotePrivateKey(std::shared_ptr<const doasCryptoServerClient> doasClient, std::string uid)
      : doasClient_(std::move(doasClient)), uid_(std::move(uid)) {}

  Result<std::string> Encode() const override;
  std::shared_ptr<const collection::PublicKeyI> Public() const override;
  Result<collection::KeySignature> Sign(std::string_view message) const override;
  Result<std::string> Unwrap(std::string_view wrapped, std::uint64_t keyVersion) const override;
  std::uint64_t Version() const override { return 0; }

 private:
  std::shared_ptr<const doasCryptoServerClient> doasClient_;
  std::string uid_;
};

// A user's public key at the service. It has no local encoded form: both records are empty.
class remotePublicKey final : public collection::PublicKeyI {
 public:
  remotePublicKey(std::shared_ptr<const doasCryptoServerClient> doasClient, std::string uid)
      : doasClient_(std::move(doasClient)), uid_(std::move(uid)) {}

  ::collection::FSRequest_PublicKey FSRequestKey() const override;
  ::collection::PublicUserKey PublicPermissionKey() const override;
  // False on any failure of the request, which is only logged.
  bool Verify(std::string_view message, std::string_view signature, std::uint64_t keyVersion) const override;
  Result<collection::WrappedSecret> Wrap(std::string_view plaintext) const override;

 private:
  std::shared_ptr<const doasCryptoServerClient> doasClient_;
  std::string uid_;
};

// A user's device key at the service. The device id is the bytes of the device's UUID text; it
// may be replaced while other threads read it.
class remoteDeviceKey final : public collection::DeviceKeyI {
 public:
  remoteDeviceKey(std::string uid, std::shared_ptr<const doasCryptoServerClient> doasClient, std::string deviceID)
      : uid_(std::move(uid)), doasClient_(std::move(doasClient)), deviceID_(std::move(deviceID)) {}

  std::string GetDeviceID() const override;
  void SetDeviceID(std::string newID) override;
  Result<collection::Signed> Sign(std::string_view message) const override;

 private:
  std::string uid_;
  std::shared_ptr<const doasCryptoServerClient> doasClient_;
  mutable std::mutex mu_;
  std::string deviceID_;
};

std::shared_ptr<remoteDeviceKey> newRemoteDeviceKey(std::string uid,
                                                    std::shared_ptr<const doasCryptoServerClient> doasClient,
                                                    std::string deviceID);

// Opens what an export's user keys sealed, through the export's client.
class remoteEdiscoveryDecryptKey final : public collection::DecryptKeyI {
 public:
  remoteEdiscoveryDecryptKey(std::shared_ptr<const ExportCryptoServerClient> exportClient, std::string uid)
      : exportClient_(std::move(exportClient)), uid_(std::move(uid)) {}

  Result<std::string> Unwrap(std::string_view wrapped, std::uint64_t keyVersion) const override;

 private:
  std::shared_ptr<const ExportCryptoServerClient> exportClient_;
  std::string uid_;
};

// How the daemon learns the machine's users and obtains their keys.
class UserKeySource {
 public:
  virtual ~UserKeySource() = default;
  virtual std::vector<cryptorequest::CryptoUser> GetAvailableUsers() = 0;
  virtual std::shared_ptr<const collection::DecryptKeyI> GetDecryptKey(std::string_view uid,
                                                                       std::string_view doasUserID,
                                                                       const collection::ID& exportID) = 0;
  virtual Result<std::shared_ptr<collection::DeviceKeyI>> GetUserDeviceKey(std::string_view uid) = 0;
  virtual std::shared_ptr<const collection::PrivateKeyI> GetUserKey(std::string_view uid,
                                                                    std::string_view doasUserID) = 0;
  virtual std::shared_ptr<collection::DeviceKeyI> RemoteDeviceKey(std::string_view uid,
                                                                  std::string_view deviceID) = 0;
};

// The user-key source over the local crypto service.
class CryptoKeySource final : public UserKeySource {
 public:
  explicit CryptoKeySource(std::string cryptoServerAddress) : cryptoServerAddress_(std::move(cryptoServerAddress)) {}

  // The service's local accounts; empty (after an error record) when it cannot be asked.
  std::vector<cryptorequest::CryptoUser> GetAvailableUsers() override;
  std::shared_ptr<const collection::DecryptKeyI> GetDecryptKey(std::string_view uid, std::string_view doasUserID,
                                                               const collection::ID& exportID) override;
  Result<std::shared_ptr<collection::DeviceKeyI>> GetUserDeviceKey(std::string_view uid) override;
  std::shared_ptr<const collection::PrivateKeyI> GetUserKey(std::string_view uid,
                                                            std::string_view doasUserID) override;
  std::shared_ptr<collection::DeviceKeyI> RemoteDeviceKey(std::string_view uid, std::string_view deviceID) override;

 private:
  std::string cryptoServerAddress_;
};

std::shared_ptr<CryptoKeySource> NewUserKeysCryptoSource(std::string cryptoServerAddress);

}  // namespace zx::userkeys
