#pragma once

// Requests to the local crypto service for accounts, organisations, groups, proxies, the CA
// bundle patch and mail contents, and the records they answer with.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/util/proxies.hpp"

namespace zx::cryptorequest {

inline constexpr ErrorKind ErrUserNotFound{"user not found"};

struct OrgInfo {
  std::string OrgID;  // "org_id"; empty for an account of no organisation
};

// The account's device on this machine.
struct DeviceInfo {
  std::string DeviceID;  // "device_id", UUID text
  std::string DeviceName;
  std::string PublicKey;
  std::string Platform;
  std::string Status;  // an account whose device is "locked" is skipped by the user store
};

// One local account of the machine.
struct CryptoUser {
  std::string DisplayName;
  std::string MailCid;   // "mail_cid", UUID text
  std::string Password;  // carried as the service gives it, never used
  std::string UserID;    // e-mail form
  std::string EncodedLuserInfo;  // "luser_info"
  OrgInfo Org;                   // "org_info"
  DeviceInfo Device;

  Result<collection::ID> GetMailCID() const;
};

// Another user's account record.
struct RemoteUser {
  std::string UserID;
  std::string MailCollectionID;   // "mail_cid"
  std::string DriveCollectionID;  // "default_collection_id"
  std::string DisplayName;

  Result<collection::ID> GetMailCID() const;
};

// A group's public key record.
class GroupInfo final : public collection::EncodedPublicKeyI {
 public:
  std::string PublicKey;
  std::uint64_t PublicKeyProtocol = 0;
  std::string VerifyKey;
  std::uint64_t VerifyKeyProtocol = 0;
  std::uint64_t Version = 0;

  std::string GetPublicKey() const override { return PublicKey; }
  std::uint64_t GetPublicKeyProtocol() const override { return PublicKeyProtocol; }
  std::string GetVerifyKey() const override { return VerifyKey; }
  std::uint64_t GetVerifyKeyProtocol() const override { return VerifyKeyProtocol; }
  std::uint64_t GetVersion() const override { return Version; }
};

// A missing or null member reads as its zero value; a member of another type fails.
void from_json(const nlohmann::json& j, OrgInfo& v);
void from_json(const nlohmann::json& j, DeviceInfo& v);
void from_json(const nlohmann::json& j, CryptoUser& v);
void from_json(const nlohmann::json& j, RemoteUser& v);

// Every cryptoServerAddress is scheme, host and port without a trailing slash.
Result<std::vector<CryptoUser>> ListLocalUsers(std::string_view cryptoServerAddress);
Result<DeviceInfo> FetchUserDeviceInfo(std::string_view cryptoServerAddress, std::string_view uid);
// The id of the admin group of the user's organisation; the zero id for a user of none.
Result<collection::ID> FetchAdminID(std::string_view cryptoServerAddress, std::string_view uid);
Result<std::map<std::string, RemoteUser>> FetchRemoteUsers(std::string_view cryptoAddress, std::string_view doas,
                                                           const std::vector<std::string>& users);
Result<GroupInfo> FetchGroupInfo(std::string_view cryptoServerAddress, std::string_view uid,
                                 std::string_view groupUUID);
Result<std::vector<util::Proxies>> FetchProxies(std::string_view cryptoServerAddress, std::string_view url,
                                                std::string_view userID);
Result<std::string> FetchCertifiPatchLocation(std::string_view cryptoAddress, std::string_view userID);
Result<std::string> FetchContent(std::string_view cryptoServerAddress, std::string_view uniqueID,
                                 std::string_view referenceID, std::string_view userID);

}  // namespace zx::cryptorequest
