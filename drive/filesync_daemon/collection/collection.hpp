#pragma once

// Collections of both protocol versions behind one interface, new collections ready for the
// server's INIT request, lookups with a required kind, view-only tests and rights summaries.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/collection/acl_info.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/collection/permission_keys.hpp"

namespace collection {
class FSRequest_Init;
class FSRequest_Init_Key;
}  // namespace collection

namespace zx::collection {

class CollectionI {
 public:
  virtual ~CollectionI() = default;
  virtual std::string CollectionName() const = 0;
  virtual zx::collection::ID GetID() const = 0;
  virtual std::shared_ptr<PermissionKeys> GetKeys() const = 0;
  virtual bool IsViewOnly() const = 0;
  virtual bool IsViewOnlyACLNode(const zx::collection::ID& node) const = 0;
  virtual std::uint64_t ProtocolVersion() const = 0;
  virtual zx::collection::ID RootNodeID() const = 0;
};

// The root directory of a protocol-1 collection.
struct RootDirInfo {
  std::string Name;
  std::string Key;  // the root's unwrapped directory key, encoded
  zx::collection::ID ID;
  zx::collection::Version Version;
  bool IsComplete = false;

  const zx::collection::ID& GetID() const { return ID; }
  const zx::collection::Version& GetVersion() const { return Version; }
  const std::string& GetNameKey() const { return Key; }
  const std::string& GetName() const { return Name; }
  const zx::collection::ID& GetMaintainerID() const { return ID; }
  const zx::collection::ID& GetReadKeyNodeID() const { return ID; }
  zx::collection::ID GetParentID() const { return {}; }
};

class CollectionV1 final : public CollectionI {
 public:
  std::shared_ptr<PermissionKeys> Keys;
  zx::collection::ID ID;
  std::shared_ptr<zx::collection::RootDirInfo> RootDirInfo;

  std::string CollectionName() const override;
  zx::collection::ID GetID() const override { return ID; }
  std::shared_ptr<PermissionKeys> GetKeys() const override { return Keys; }
  bool IsViewOnly() const override { return Keys && Keys->ViewOnly; }
  bool IsViewOnlyACLNode(const zx::collection::ID&) const override { return false; }
  std::uint64_t ProtocolVersion() const override { return 1; }
  zx::collection::ID RootNodeID() const override;
  bool IsACLNode(const zx::collection::ID&) const { return false; }
  std::string String() const;
};

struct Attributes {
  std::uint64_t ProtocolVersion = 0;
  std::string Name;
  zx::collection::ID ID;
};

class CollectionV2 final : public CollectionI {
 public:
  zx::collection::Attributes Attributes;
  std::shared_ptr<PermissionKeys> Keys;
  ACLNode EffectiveRootDir;  // zero id when the user's view has no single root
  zx::collection::ACLTree ACLTree;

  std::string CollectionName() const override { return Attributes.Name; }
  zx::collection::ID GetID() const override { return Attributes.ID; }
  std::shared_ptr<PermissionKeys> GetKeys() const override { return Keys; }
  bool IsViewOnly() const override;
  bool IsViewOnlyACLNode(const zx::collection::ID& node) const override;
  std::uint64_t ProtocolVersion() const override { return 2; }
  zx::collection::ID RootNodeID() const override { return EffectiveRootDir.ID; }
  bool IsACLNode(const zx::collection::ID& node) const { return ACLTree.contains(node); }

  // Every ACL node below the node (itself not included); empty for an unknown id. The tree
  // comes from the server, so a cycle is reported instead of walked for ever.
  Result<std::unordered_set<zx::collection::ID>> AllDescendants(const zx::collection::ID& node) const;
};

const CollectionV1* ToV1(const CollectionI& c);
const CollectionV2* ToV2(const CollectionI& c);

// The collection lookup of the collections monitor and of a user's services.
class collLookup {
 public:
  virtual ~collLookup() = default;
  // May be called from several tasks at once.
  virtual Result<std::shared_ptr<const CollectionI>> Collection(const zx::collection::ID& id) = 0;
};

Result<std::shared_ptr<const CollectionV1>> ToV1LegacyAPI(collLookup& cache, const ID& id);
Result<std::shared_ptr<const CollectionV2>> ToCollV2(collLookup& cache, const ID& id);
std::shared_ptr<CollectionV1> NewCollection(std::shared_ptr<PermissionKeys> keys, const ID& id,
                                            std::shared_ptr<RootDirInfo> root);

// A new collection ready for the INIT request.
class InitCollectionI {
 public:
  virtual ~InitCollectionI() = default;
  virtual std::shared_ptr<CollectionV1> AsCollection() const = 0;
  virtual std::shared_ptr<CollectionV2> AsCollectionV2() const = 0;
  virtual std::shared_ptr<PermissionKeys> GetCollectionKeys() const = 0;
  virtual const std::string& GetEncCollectionName() const = 0;
  virtual zx::collection::ID GetID() const = 0;
  virtual ::collection::FSRequest_Init GetInitRequest() const = 0;
  virtual const std::string& GetName() const = 0;
};

Result<std::unique_ptr<InitCollectionI>> NewInitCollection(const PrivateKeyI& userKey, std::string name,
                                                           std::uint64_t protocolVersion, std::string_view userID);
// A protocol-1 collection whose root is an existing directory, which keeps its id, version and key.
Result<std::unique_ptr<InitCollectionI>> NewInitCollectionWithDirKey(const PrivateKeyI& userKey, std::string name,
                                                                     std::string dirKey, std::string_view userID,
                                                                     const ID& rootID, const Version& rootVersion);

Result<ACLNodeInfo> GetCollRootACLDetail(const CollectionI& c);
ACLNodeInfo GetCollV1RootACLDetail(const CollectionV1& c);
ACLNodeInfo GetCollV1ACLDetail(const CollectionV1& c, const ID& node);
ACLNodeInfo GetCollV2RootACLDetail(const CollectionV2& c);

}  // namespace zx::collection
