// Importing a collection's root and access-control tree into a new node store.

#include "drive/filesync_daemon/appdata/sync_store_v2.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"

namespace zx::appdata {

// Stores the collection's root for syncRoot, then its directories, and last removes what hung
// under a different earlier root. The first step that fails ends the import with its error.
Status SyncTxV2::UpsertACLTree(const collection::CollectionI& coll, std::string_view syncRoot) {
  StoreDir rootDir;
  // Stays null for protocol 1, which has no access-control tree to import.
  const collection::ACLTree* tree = nullptr;
  switch (coll.ProtocolVersion()) {
    case 1: {
      const auto* v1 = collection::ToV1(coll);
      if (v1 == nullptr) return fail(collection::ErrExpectedCollectionV1);
      // A collection without its root directory's record has no root to import.
      if (!v1->RootDirInfo) return fail("collection V1 has no root directory information");
      rootDir = StoreDir{v1->RootDirInfo->ID, v1->RootDirInfo->Version, v1->RootDirInfo->Key};
      break;
    }
    case 2: {
      const auto* v2 = collection::ToV2(coll);
      if (v2 == nullptr) return fail(collection::ErrExpectedCollectionV2);
      // When the effective root has a zero ID, the pseudo root supplies the ID, version and name
      // key instead.
      const collection::ACLNode& root = v2->EffectiveRootDir.ID.IsZero() ? collection::PseudoRoot() : v2->EffectiveRootDir;
      rootDir = StoreDir{root.ID, root.Version, root.NameKey};
      tree = &v2->ACLTree;
      break;
    }
    default:
      return fail(collection::ErrInvalidProtocolVersion);
  }

  std::optional<StoreNode> oldRoot;
  // Has to be read before putRootEntry records the new root. A missing root ID only means that no
  // root was stored yet; any other error ends the import.
  if (auto current = rootNode()) {
    oldRoot = std::move(*current);
  } else if (!current.error().is(ErrMissingRootNodeID)) {
    return fail(current.error());
  }

  if (auto s = UpdateDir(rootDir.ID, rootDir.Dirkey, rootDir.Version); !s) return s;
  if (auto s = putRootEntry(rootDir.ID, syncRoot); !s) return s;
  // The root's record carries the file-system identifier of syncRoot, so the import fails if that
  // path cannot be identified.
  auto identity = osutil::GetFSNodeIdentifierForPath(syncRoot, osutil::FSType::DIR);
  if (!identity) return fail(identity.error());
  StoreNode rootNodeRecord;
  rootNodeRecord.ID = rootDir.ID;
  rootNodeRecord.Name = syncRoot;
  rootNodeRecord.FStype = kDir;
  // The root is its own maintainer, as is each directory of the tree below.
  rootNodeRecord.MaintainerID = rootDir.ID;
  rootNodeRecord.FSNodeID = std::move(*identity);
  if (auto s = putNode(rootNodeRecord); !s) return s;

  if (tree != nullptr) {
    for (const auto& [id, aclNode] : *tree) {
      // The true root is not stored as a directory under a parent.
      if (aclNode.TrueRoot) continue;
      StoreNode node;
      node.ID = id;
      node.Name = aclNode.Name;
      node.FStype = kDir;
      node.MaintainerID = id;
      if (auto s = UpsertNode(node, aclNode.ParentID); !s) return s;
      if (auto s = UpdateDir(id, aclNode.NameKey, aclNode.Version); !s) return s;
    }
  }

  // Importing again under the same root ID keeps the existing children; they are deleted only when
  // the root has changed.
  if (oldRoot && oldRoot->ID != rootDir.ID) {
    auto children = GetNodeChildren(oldRoot->ID);
    if (!children) return fail(children.error());
    for (const auto& [child, name] : *children) {
      if (auto s = DeleteNode(child); !s) return s;
    }
  }
  return {};
}

}  // namespace zx::appdata
