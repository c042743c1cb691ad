#pragma once

// The public keys the stand-in collection server verifies envelopes with: users' and devices'
// keys (as the crypto-service stand-in's world file lists them) and the role, access-control and
// group keys that collections and groups register.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "common/error.hpp"
#include "common/p256.hpp"

namespace collection {
class PublicUserKey;
}

namespace zx::collserver {

// A hybrid key's P-256 half as the library holds it, made by its first check and shared by the
// key's copies, so that the requests after it do not parse the point again.
class P256KeyOnFirstUse {
 public:
  // Null when the bytes are no point on the curve.
  EVP_PKEY* Get(std::string_view point) const;

 private:
  mutable std::once_flag once_;
  mutable p256::Key key_;
};

// A verify half: its signing protocol version (0 and 1: Ed25519, 3: hybrid) and its bytes.
struct VerifyKey {
  std::uint64_t protocol = 1;
  std::string key;
  bool expired = false;
  std::shared_ptr<const P256KeyOnFirstUse> p256 = std::make_shared<const P256KeyOnFirstUse>();
};

// A hybrid signature is an Ed25519 and a P-256 signature of the same message, which verifies
// only when both do: its halves can be checked apart, side by side.
enum class SignatureHalf { kWhole, kEd25519, kP256 };
// Whether a check of this protocol's signatures can be split into halves.
bool HasHalves(std::uint64_t protocol);

// Bytes of a signature made by a key of that signing protocol version; 0 when unknown.
std::size_t SignatureLength(std::uint64_t protocol);
// Checks a signature, or one half of a hybrid one; false for a protocol this stand-in cannot
// check.
bool Verify(const VerifyKey& key, std::string_view message, std::string_view signature,
            SignatureHalf half = SignatureHalf::kWhole);
// The verify half of a public key as requests carry it.
VerifyKey VerifyKeyOf(const ::collection::PublicUserKey& key);

// A data export as the world file gives it: the administrator who may run it and the users of
// the organisation whose collections it opens (lower case, as mail addresses compare).
struct ExportGrant {
  std::string adminUserID;
  std::set<std::string> users;
};

class KeyDirectory {
 public:
  // Reads the users, devices and verify keys of a crypto-service world file.
  static Result<KeyDirectory> FromWorldFile(const std::string& path);
  static Result<KeyDirectory> FromWorldJSON(const std::string& text);

  KeyDirectory() = default;
  KeyDirectory(const KeyDirectory& other);
  KeyDirectory& operator=(const KeyDirectory& other);

  void AddUserKey(const std::string& userID, std::uint64_t version, VerifyKey key);
  void AddDeviceKey(const std::string& userID, const std::string& deviceID, std::uint64_t version, VerifyKey key);
  void ExpireUserKey(const std::string& userID, std::uint64_t version);
  void ExpireDeviceKey(const std::string& userID, const std::string& deviceID, std::uint64_t version);
  // Keys of roles (by collection), access-control roles (by maintainer node) and groups.
  void AddRoleKey(const std::string& collectionID, int role, std::uint64_t version, VerifyKey key);
  void AddACLKey(const std::string& maintainerID, int aclRole, std::uint64_t version, VerifyKey key);
  void AddGroupKey(const std::string& groupID, std::uint64_t version, VerifyKey key);
  // A data export, by its 16-byte id.
  void AddExport(const std::string& exportID, ExportGrant grant);

  std::optional<VerifyKey> UserKey(const std::string& userID, std::uint64_t version) const;
  std::optional<VerifyKey> DeviceKey(const std::string& userID, const std::string& deviceID,
                                     std::uint64_t version) const;
  std::optional<VerifyKey> RoleKey(const std::string& collectionID, int role, std::uint64_t version) const;
  // Every key a role of a collection holds, by version.
  std::map<std::uint64_t, VerifyKey> RoleKeys(const std::string& collectionID, int role) const;
  std::optional<VerifyKey> ACLKey(const std::string& maintainerID, int aclRole, std::uint64_t version) const;
  // The newest version of an access-control role's keys; none before the first.
  std::optional<std::uint64_t> NewestACLKeyVersion(const std::string& maintainerID, int aclRole) const;
  std::optional<VerifyKey> GroupKey(const std::string& groupID, std::uint64_t version) const;
  std::optional<ExportGrant> Export(const std::string& exportID) const;

 private:
  using Key2 = std::tuple<std::string, std::uint64_t>;
  using Key3 = std::tuple<std::string, std::string, std::uint64_t>;
  using KeyR = std::tuple<std::string, int, std::uint64_t>;

  mutable std::mutex mu_;
  std::map<Key2, VerifyKey> users_;
  std::map<Key3, VerifyKey> devices_;
  std::map<KeyR, VerifyKey> roles_;
  std::map<KeyR, VerifyKey> acls_;
  std::map<Key2, VerifyKey> groups_;
  std::map<std::string, ExportGrant> exports_;
};

}  // namespace zx::collserver
