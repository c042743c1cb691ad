#pragma once

// Access-control nodes of protocol-2 collections: the four role key sets of a node with their
// creation, rekeying, server records and stored form; the node and the tree as the drive
// client holds them; the pseudo root above nodes without a parent.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/acl_info.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/permission_keys.hpp"

namespace collection {
enum Node_ACLRole : int;
class Node_Permission;
class FSMessage_ACLTree;
class FSMessage_Dir;
class FSMessage_File;
}  // namespace collection

namespace zx::collection {

using ACLRole = ::collection::Node_ACLRole;
// READER, WRITER, ACL_READER, ACL_WRITER: every loop over the node roles follows this order.
extern const std::array<ACLRole, 4> AllACLRoles;

struct ACLPermission : ReaderKeysI {
  PermissionRoleKey ReaderKeys;
  PermissionRoleKey WriterKeys;
  PermissionRoleKey ACLReaderKeys;
  PermissionRoleKey ACLWriterKeys;
  bool ViewOnly = false;
  std::string Expiration;

  const PermissionRoleKey& GetReaderKeys() const override { return ReaderKeys; }
  // Files the key under its own Version(); a role outside the four is ignored.
  void AddOrUpdateRoleKey(int role, const PrivateKey& key);
  std::optional<PrivateKey> GetACLRoleKey(std::int64_t version, int role) const;
  std::optional<PrivateKey> ReaderKey(std::int64_t version) const;
  std::optional<PrivateKey> WriterKey(std::int64_t version) const;
  std::optional<PrivateKey> ACLReaderKey(std::int64_t version) const;
  std::optional<PrivateKey> ACLWriterKey(std::int64_t version) const;

  // A new key one version above the newest, filed beside it, and the server record that
  // carries the new public key and the old key wrapped for the new one.
  Result<::collection::Node_Permission> RekeyRoleKey(int role, std::string_view userID);
  // The newest public key of every role that has one.
  Result<std::vector<::collection::Node_Permission>> ToNodePermissions(std::string_view userID) const;

  // The stored form keeps every key version of every role and both flags.
  Result<std::string> MarshalBinary() const;
  static Result<ACLPermission> UnmarshalBinary(std::string_view bytes);

  const PermissionRoleKey* RoleKeys(int role) const;
  PermissionRoleKey* RoleKeys(int role);
};

// One version-0 key per role.
Result<std::shared_ptr<ACLPermission>> NewACLPermission();

struct NodeInfo {
  zx::collection::ID NodeID;
  std::string NodeName;
};

struct ACLNode {
  zx::collection::ID ParentACLNodeID;
  zx::collection::ID ParentID;
  zx::collection::ID ID;
  std::shared_ptr<ACLPermission> Keys;  // shared by copies of the node
  std::string Name;
  zx::collection::Version Version;
  bool Starred = false;
  std::string NameKey;
  bool TrueRoot = false;
  bool LeafNode = false;
  std::map<std::string, std::shared_ptr<Grantee>> Grantees;
  std::vector<NodeInfo> Children;
  unsigned Depth = 0;

  const zx::collection::ID& GetID() const { return ID; }
  const zx::collection::Version& GetVersion() const { return Version; }
  const std::string& GetNameKey() const { return NameKey; }
  const std::string& GetName() const { return Name; }
  const zx::collection::ID& GetParentID() const { return ParentID; }
  const zx::collection::ID& GetMaintainerID() const { return ID; }
  const zx::collection::ID& GetReadKeyNodeID() const { return ID; }
  bool IsTrueRoot() const { return TrueRoot; }
  bool IsLeafNode() const { return LeafNode; }

  std::string String() const;
};

// A collection's ACL nodes by id.
struct ACLTree : std::unordered_map<zx::collection::ID, ACLNode> {
  std::string String() const;
};

using ACLNodes = std::vector<ACLNode>;
void SortByDepth(ACLNodes& nodes);

struct IndexedACLTree {
  std::unordered_map<zx::collection::ID, std::shared_ptr<const ::collection::FSMessage_Dir>> Dirs;
  std::unordered_map<zx::collection::ID, std::shared_ptr<const ::collection::FSMessage_File>> Files;
};
IndexedACLTree Index(const ::collection::FSMessage_ACLTree& tree);

// The shared parent of the top-level nodes of a partial tree: id "pseudoID", version
// "pseudoVersion", each zero-filled.
const ACLNode& PseudoRoot();

}  // namespace zx::collection
