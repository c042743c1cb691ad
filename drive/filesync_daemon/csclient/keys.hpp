#pragma once

// The key operations that envelopes are signed with, kept narrow so that the request engine
// works with any user, device or role key that can sign.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/frame.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/user_key.hpp"

namespace collection {
class FSEnvelope_Signature;
}  // namespace collection

namespace zx::csclient {

using ID = collection::ID;
using DeviceKeyI = collection::DeviceKeyI;
using KeySignature = collection::KeySignature;
using PrivateKeyI = collection::PrivateKeyI;
using SigningKeyI = collection::SigningKeyI;

using SigningKeys = std::vector<std::shared_ptr<const SigningKeyI>>;

// Role values as the schema numbers them; kept as integers so this header needs no schema.
enum class FSRole : int { OWNER = 0, READER = 1, WRITER = 2, ACL_VIEWER = 3, SHARER = 4, LOG_VIEWER = 5, ACCESS = 6, VIEWER = 7 };
enum class ACLRole : int { READER = 0, WRITER = 1, ACL_READER = 2, ACL_WRITER = 3 };

// A shared copy of a key, for the signers below to hold.
inline std::shared_ptr<const PrivateKeyI> SharedKey(const collection::PrivateKey& key) {
  return std::make_shared<collection::PrivateKey>(key);
}

// Signs as a collection role.
class SigningKey final : public SigningKeyI {
 public:
  SigningKey(FSRole role, std::shared_ptr<const PrivateKeyI> key) : Role(role), Key(std::move(key)) {}
  Result<::collection::FSEnvelope_Signature> Sign(std::string_view payload) const override;

  FSRole Role;
  std::shared_ptr<const PrivateKeyI> Key;
};

// Signs as an access-control role of the node `MaintainerID`.
class ACLSigningKey final : public SigningKeyI {
 public:
  ACLSigningKey(std::shared_ptr<const PrivateKeyI> key, ACLRole role, ID maintainerID)
      : Key(std::move(key)), ACLRole_(role), MaintainerID(maintainerID) {}
  Result<::collection::FSEnvelope_Signature> Sign(std::string_view payload) const override;

  std::shared_ptr<const PrivateKeyI> Key;
  ACLRole ACLRole_;
  ID MaintainerID;
};

// Signs as a group; the record names the group and no role.
class GroupSigningKey final : public SigningKeyI {
 public:
  GroupSigningKey(ID groupID, std::shared_ptr<const PrivateKeyI> key) : GroupID(groupID), Key(std::move(key)) {}
  Result<::collection::FSEnvelope_Signature> Sign(std::string_view payload) const override;

  ID GroupID;
  std::shared_ptr<const PrivateKeyI> Key;
};

// A device key held locally (test users); real users' device keys live in the crypto service.
class DeviceKey final : public DeviceKeyI {
 public:
  DeviceKey(std::shared_ptr<const PrivateKeyI> deviceKey, std::string deviceIDAsUUID)
      : deviceKey_(std::move(deviceKey)), deviceIDAsUUID_(std::move(deviceIDAsUUID)) {}
  std::string GetDeviceID() const override;
  void SetDeviceID(std::string newDeviceID) override;
  Result<collection::Signed> Sign(std::string_view payload) const override;

 private:
  std::shared_ptr<const PrivateKeyI> deviceKey_;
  mutable std::mutex mu_;
  std::string deviceIDAsUUID_;
};

}  // namespace zx::csclient
