/*
 * Keeps verify keys in maps under one mutex and checks signatures with them. A directory is filled
 * from a world file's JSON or through the Add methods, and lookups hand out copies, so a caller
 * verifies without holding the lock. User ids are lower-cased on the way in and on lookup, while
 * the other ids are compared byte for byte. Copies of a hybrid key share one parsed P-256 key,
 * which the first check creates.
 */
#include "standins/collection_server/key_directory.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/ed25519.hpp"
#include "common/utf8.hpp"
#include "drive/filesync_daemon/collection/key_bytes.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/signing_key.hpp"
#include "proto/collections.pb.h"

namespace zx::collserver {
namespace {

// Returns a copy made under the lock, so a later change or replacement in the map cannot touch
// what the caller holds. The copy still shares the parsed P-256 key with the entry.
template <class M, class K>
std::optional<VerifyKey> find(std::mutex& mu, const M& map, const K& key) {
  std::lock_guard lock(mu);
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// A key without a protocol counts as protocol 1, and one without the expired flag as current.
// Lengths are not checked here; Verify refuses a key of the wrong size.
Result<VerifyKey> keyFromJSON(const nlohmann::json& k) {
  VerifyKey key;
  key.protocol = k.value("verify_key_protocol", std::uint64_t{1});
  auto bytes = base64::decode(k.value("verify_key", std::string()));
  if (!bytes) return fail(bytes.error().wrap("verify_key"));
  key.key = std::move(*bytes);
  key.expired = k.value("expired", false);
  return key;
}

}  // namespace

std::size_t SignatureLength(std::uint64_t protocol) {
  switch (protocol) {
    case 0:
    case 1:
      return collection::kEd25519SignatureLength;
    case 3:
      // Ed25519's 64 bytes followed by 64 for P-256.
      return 128;
    default:
      return 0;
  }
}

EVP_PKEY* P256KeyOnFirstUse::Get(std::string_view point) const {
  // Only the first call parses its point; later calls ignore the argument, so one object must stay
  // with one key's bytes. A failed parse is remembered too and gives null each time. The pointer
  // belongs to key_ and lives as long as some copy of the VerifyKey does.
  std::call_once(once_, [&] { key_ = p256::KeyFromPoint(point); });
  return key_.get();
}

bool HasHalves(std::uint64_t protocol) { return protocol == 3; }

// The expired flag plays no part here: an expired key still verifies its signatures.
bool Verify(const VerifyKey& key, std::string_view message, std::string_view signature, SignatureHalf half) {
  if (key.protocol == 3) {
    // A hybrid verify half: the Curve25519 key (32 bytes), then the compressed P-256 key (33);
    // the signature: Ed25519's (64 bytes), then P-256's.
    if (key.key.size() != 65 || signature.size() != 128) return false;
    // With the sizes checked above, the fixed offsets below stay in range: 32 + 33 = 65 key bytes
    // and 64 + 64 = 128 signature bytes.
    const std::string_view k(key.key);
    auto ed25519 = [&] { return ed25519::verify(k.substr(0, 32), message, signature.substr(0, 64)); };
    auto p256 = [&] { return p256::Verify(key.p256->Get(k.substr(32)), message, signature.substr(64)); };
    switch (half) {
      case SignatureHalf::kEd25519:
        return ed25519();
      case SignatureHalf::kP256:
        return p256();
      case SignatureHalf::kWhole:
        return ed25519() && p256();
    }
    return false;
  }
  // Protocols 0 and 1 go on to the plain Ed25519 check; 2 and anything above 3 are refused. The
  // half argument is not looked at from here on, so callers ask HasHalves before splitting a
  // check.
  if (key.protocol > 1) return false;
  if (key.key.size() != 32) return false;
  collection::VerifyKeyV1 verify{collection::KeyBytes<32>(key.key)};
  return verify.verify(message, signature, "");
}

// A mutex cannot be copied, so the new directory gets its own and only the source is locked. The
// maps are assigned in the body, not in an initializer list, so that the lock is already held. A
// new map has to be added both here and in the assignment.
KeyDirectory::KeyDirectory(const KeyDirectory& other) {
  std::lock_guard lock(other.mu_);
  users_ = other.users_;
  devices_ = other.devices_;
  roles_ = other.roles_;
  acls_ = other.acls_;
  groups_ = other.groups_;
  exports_ = other.exports_;
}

KeyDirectory& KeyDirectory::operator=(const KeyDirectory& other) {
  if (this == &other) return *this;
  // The source is copied before this object's mutex is taken, so the two locks are never held
  // together and a = b alongside b = a cannot deadlock. Readers see the old maps or the new ones,
  // not a mix.
  KeyDirectory copy(other);
  std::lock_guard lock(mu_);
  users_ = std::move(copy.users_);
  devices_ = std::move(copy.devices_);
  roles_ = std::move(copy.roles_);
  acls_ = std::move(copy.acls_);
  groups_ = std::move(copy.groups_);
  exports_ = std::move(copy.exports_);
  return *this;
}

Result<KeyDirectory> KeyDirectory::FromWorldFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return fail(fmt::format("open {}: cannot read the world file", path));
  std::stringstream ss;
  ss << in.rdbuf();
  auto dir = FromWorldJSON(ss.str());
  if (!dir) return fail(dir.error().wrap(path));
  return dir;
}

Result<KeyDirectory> KeyDirectory::FromWorldJSON(const std::string& text) {
  // The last argument turns parse exceptions off; bad text gives a discarded value instead.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("world file: not a JSON object");
  KeyDirectory dir;
  // Missing arrays count as empty. The first key that fails to decode ends the load with an error
  // naming its owner, so no partly filled directory is returned.
  for (const auto& user : doc.value("users", nlohmann::json::array())) {
    std::string uid = user.value("user_id", std::string());
    for (const auto& k : user.value("keys", nlohmann::json::array())) {
      auto key = keyFromJSON(k);
      if (!key) return fail(key.error().wrap("user " + uid));
      dir.AddUserKey(uid, k.value("version", std::uint64_t{0}), std::move(*key));
    }
    for (const auto& device : user.value("devices", nlohmann::json::array())) {
      std::string did = device.value("device_id", std::string());
      for (const auto& k : device.value("keys", nlohmann::json::array())) {
        auto key = keyFromJSON(k);
        if (!key) return fail(key.error().wrap("device " + did));
        dir.AddDeviceKey(uid, did, k.value("version", std::uint64_t{0}), std::move(*key));
      }
    }
  }
  // Groups are named by UUID text in the file and by their 16 bytes in envelopes.
  for (const auto& group : doc.value("groups", nlohmann::json::array())) {
    auto gid = collection::UUIDToID(group.value("group_id", std::string()));
    if (!gid) return fail(gid.error().wrap("group"));
    for (const auto& k : group.value("keys", nlohmann::json::array())) {
      auto key = keyFromJSON(k);
      if (!key) return fail(key.error().wrap("group " + group.value("group_id", std::string())));
      dir.AddGroupKey(gid->str(), k.value("version", std::uint64_t{0}), std::move(*key));
    }
  }
  // An export opens the collections of its organisation's users.
  for (const auto& e : doc.value("exports", nlohmann::json::array())) {
    auto eid = collection::UUIDToID(e.value("export_id", std::string()));
    if (!eid) return fail(eid.error().wrap("export"));
    ExportGrant grant{utf8::ToLower(e.value("user_id", std::string())), {}};
    const std::string org = e.value("org_id", std::string());
    // Without the test for an empty org, an export lacking org_id would match every user lacking
    // one, as both default to the same value.
    for (const auto& user : doc.value("users", nlohmann::json::array()))
      if (!org.empty() && user.value("org_id", std::string()) == org)
        grant.users.insert(utf8::ToLower(user.value("user_id", std::string())));
    dir.AddExport(eid->str(), std::move(grant));
  }
  return dir;
}

void KeyDirectory::AddExport(const std::string& exportID, ExportGrant grant) {
  std::lock_guard lock(mu_);
  exports_[exportID] = std::move(grant);
}

std::optional<ExportGrant> KeyDirectory::Export(const std::string& exportID) const {
  std::lock_guard lock(mu_);
  auto it = exports_.find(exportID);
  if (it == exports_.end()) return std::nullopt;
  return it->second;
}

void KeyDirectory::AddUserKey(const std::string& userID, std::uint64_t version, VerifyKey key) {
  std::lock_guard lock(mu_);
  // Adding the same user and version again replaces the key, its expired flag included.
  users_[{utf8::ToLower(userID), version}] = std::move(key);
}

void KeyDirectory::AddDeviceKey(const std::string& userID, const std::string& deviceID, std::uint64_t version,
                                VerifyKey key) {
  std::lock_guard lock(mu_);
  devices_[{utf8::ToLower(userID), deviceID, version}] = std::move(key);
}

// The key stays in the map and is only marked; an unknown user or version is ignored. Copies
// handed out earlier keep their old flag.
void KeyDirectory::ExpireUserKey(const std::string& userID, std::uint64_t version) {
  std::lock_guard lock(mu_);
  if (auto it = users_.find({utf8::ToLower(userID), version}); it != users_.end()) it->second.expired = true;
}

void KeyDirectory::ExpireDeviceKey(const std::string& userID, const std::string& deviceID, std::uint64_t version) {
  std::lock_guard lock(mu_);
  if (auto it = devices_.find({utf8::ToLower(userID), deviceID, version}); it != devices_.end())
    it->second.expired = true;
}

void KeyDirectory::AddRoleKey(const std::string& collectionID, int role, std::uint64_t version, VerifyKey key) {
  std::lock_guard lock(mu_);
  roles_[{collectionID, role, version}] = std::move(key);
}

void KeyDirectory::AddACLKey(const std::string& maintainerID, int aclRole, std::uint64_t version, VerifyKey key) {
  std::lock_guard lock(mu_);
  acls_[{maintainerID, aclRole, version}] = std::move(key);
}

void KeyDirectory::AddGroupKey(const std::string& groupID, std::uint64_t version, VerifyKey key) {
  std::lock_guard lock(mu_);
  groups_[{groupID, version}] = std::move(key);
}

std::optional<VerifyKey> KeyDirectory::UserKey(const std::string& userID, std::uint64_t version) const {
  return find(mu_, users_, Key2{utf8::ToLower(userID), version});
}
std::optional<VerifyKey> KeyDirectory::DeviceKey(const std::string& userID, const std::string& deviceID,
                                                 std::uint64_t version) const {
  return find(mu_, devices_, Key3{utf8::ToLower(userID), deviceID, version});
}
std::optional<VerifyKey> KeyDirectory::RoleKey(const std::string& collectionID, int role,
                                               std::uint64_t version) const {
  return find(mu_, roles_, KeyR{collectionID, role, version});
}
std::map<std::uint64_t, VerifyKey> KeyDirectory::RoleKeys(const std::string& collectionID, int role) const {
  std::lock_guard lock(mu_);
  std::map<std::uint64_t, VerifyKey> out;
  // Tuples sort by collection, role, then version, so a role's keys lie side by side from version
  // 0 up. With versions 2 and 5 of role 1 and version 1 of role 2, asking for role 1 yields 2 and
  // 5 and stops at role 2.
  for (auto it = roles_.lower_bound(KeyR{collectionID, role, 0});
       it != roles_.end() && std::get<0>(it->first) == collectionID && std::get<1>(it->first) == role; ++it)
    out.emplace(std::get<2>(it->first), it->second);
  return out;
}
std::optional<VerifyKey> KeyDirectory::ACLKey(const std::string& maintainerID, int aclRole,
                                              std::uint64_t version) const {
  return find(mu_, acls_, KeyR{maintainerID, aclRole, version});
}
std::optional<std::uint64_t> KeyDirectory::NewestACLKeyVersion(const std::string& maintainerID, int aclRole) const {
  std::lock_guard lock(mu_);
  std::optional<std::uint64_t> newest;
  // Versions ascend, so the last one seen is the highest number, whatever order they were added
  // in.
  for (auto it = acls_.lower_bound(KeyR{maintainerID, aclRole, 0});
       it != acls_.end() && std::get<0>(it->first) == maintainerID && std::get<1>(it->first) == aclRole; ++it)
    newest = std::get<2>(it->first);
  return newest;
}
std::optional<VerifyKey> KeyDirectory::GroupKey(const std::string& groupID, std::uint64_t version) const {
  return find(mu_, groups_, Key2{groupID, version});
}

VerifyKey VerifyKeyOf(const ::collection::PublicUserKey& key) {
  // Each call starts with an empty P-256 holder, so only copies of this result share its parsed
  // key.
  return VerifyKey{key.verify_key().protocol_version(), key.verify_key().key(), false};
}

}  // namespace zx::collserver
