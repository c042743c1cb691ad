#pragma once

// The users, devices, organisations, groups and keys the service holds, and their JSON file.
//
// The file is shared with the collection-server stand-in, which reads from it the public keys it
// verifies signatures with ("users"[]."keys"[] and "users"[]."devices"[]."keys"[]: "version",
// "verify_key", "verify_key_protocol"). The private keys in it ("encoded_key", "signing_seed")
// are the service's own, so the file is written readable by its owner only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "standins/crypto_service/held_key.hpp"

namespace zx::cryptoservice {

struct UserKeyEntry {
  std::shared_ptr<const HeldUserKey> key;
  bool expired = false;
};

struct DeviceKeyEntry {
  std::shared_ptr<const HeldDeviceKey> key;
  bool expired = false;
};

struct Device {
  std::string deviceID;  // UUID text
  std::string deviceName;
  std::string platform;
  std::string status;  // "active" or "locked"
  bool local = true;   // the account's device on this machine
  std::vector<DeviceKeyEntry> keys;

  const DeviceKeyEntry* newestKey() const;
};

struct User {
  std::string userID;  // e-mail form
  std::string displayName;
  std::string password;
  std::string mailCID;              // UUID text
  std::string defaultCollectionID;  // UUID text
  std::string luserInfo;
  std::string orgID;
  std::vector<UserKeyEntry> keys;
  std::vector<Device> devices;
  // Mail contents by server id, then content id.
  std::map<std::string, std::map<std::string, std::string>> mail;

  const UserKeyEntry* newestKey() const;
  const UserKeyEntry* keyOfVersion(std::uint64_t version) const;
  const Device* localDevice() const;
};

struct Group {
  std::string groupID;  // UUID text
  std::vector<UserKeyEntry> keys;

  const UserKeyEntry* newestKey() const;
};

struct Org {
  std::string orgID;
  std::string adminGroupID;  // UUID text of a group of the world
};

struct ExportMessage {
  std::string collectionID;  // UUID text
  std::string id;            // UUID text of the message entry
  std::string version;       // standard base64 of the 32-byte entry version
  std::string forUserID;
  std::string message;
  std::vector<std::string> blockIDs;
};

struct Export {
  std::string exportID;  // UUID text
  std::string userID;    // the administrator who runs it
  std::string orgID;
  std::vector<ExportMessage> messages;
};

struct Proxy {
  std::string http;
  std::string https;
};

struct World {
  std::vector<User> users;
  std::vector<Org> orgs;
  std::vector<Group> groups;
  std::vector<Export> exports;
  std::vector<Proxy> proxies;
  std::string certifiPatch;

  // Users are found by id without regard to letter case, as e-mail addresses compare.
  User* findUser(std::string_view userID);
  const User* findUser(std::string_view userID) const;
  const Org* findOrg(std::string_view orgID) const;
  const Group* findGroup(std::string_view groupID) const;
  const Export* findExport(std::string_view exportID) const;
};

struct NewUserOptions {
  std::string userID;
  std::string displayName;
  std::string deviceName = "demo-device";
  bool localDevice = true;
  std::string orgID;
  bool hybridKey = false;  // see HeldUserKey::Generate
};

// A user with a new user key (version 1) and, when asked, a local device with a new device key
// (version 1), fresh mail and default collection ids.
Result<User> MakeUser(const NewUserOptions& options);

// A world with one local demo user and one device.
Result<World> MakeDemoWorld(const std::string& userID = "demo@zembrix.test", bool hybridKey = false);
// A world of local users, each with one device; with an organisation id, all of them belong to
// that organisation, whose admin group (with its key) the world holds.
Result<World> MakeWorld(const std::vector<std::string>& userIDs, const std::string& orgID = {},
                        bool hybridKey = false);

Result<World> ParseWorld(std::string_view text);
Result<std::string> SerializeWorld(const World& world);
Result<World> LoadWorld(const std::string& path);
// Writes through a temporary file in the same folder, so a reader never sees half a world.
Status SaveWorld(const World& world, const std::string& path);

// A new random UUID text.
std::string NewUUID();

bool SameUserID(std::string_view a, std::string_view b);

}  // namespace zx::cryptoservice
