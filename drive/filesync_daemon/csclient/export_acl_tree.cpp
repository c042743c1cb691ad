// ACL trees and protocol-2 collections as an exported user sees them, opened with the export's
// decrypt key for that user.

#include <fmt/format.h>

#include "drive/filesync_daemon/csclient/acl_tree.hpp"
#include "drive/filesync_daemon/csclient/collections_v2.hpp"
#include "drive/filesync_daemon/csclient/export_client.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

namespace pb = ::collection;
using collection::ACLNode;
using collection::PermissionKeys;

// Asks for the raw tree with deleted entries included, indexes it, and opens the node dirs through
// DecryptACLNode.
Result<collection::ACLTree> ExportClient::GetACLTree(const std::string& forUserID, const ID& collID,
                                                     const PermissionKeys& keys) {
  auto raw = GetRawACLTree(forUserID, collID, true);
  if (!raw) return fail(raw.error());
  auto index = collection::Index(*raw);
  return DecryptIndexedACLTree(
      index, [&](const pb::FSMessage_Dir& dir) { return DecryptACLNode(collID, keys, dir, forUserID); });
}

// Opens one node for forUserID in stages: the export's decrypt key opens the role keys in the acl
// entries, the newest reader key leads to its history, and the completed key set decrypts the
// node. A failed stage fails the node.
Result<ACLNode> ExportClient::DecryptACLNode(const ID& collID, const PermissionKeys& collKeys,
                                             const pb::FSMessage_Dir& encryptedACLDir, const std::string& forUserID) {
  const ID nodeID = collection::ToID(encryptedACLDir.id());
  // A node has to be its own maintainer, since nodeID is sent as the maintainer id when the key
  // history is fetched below.
  if (collection::ToID(encryptedACLDir.maintainer_id()) != nodeID) return fail("maintainer id is not its id");
  if (encryptedACLDir.acl_size() == 0) return fail("missing acl keys");
  const auto log = logging::UserField(ws_->GetUserID()).WithField("aclNodeID", nodeID.UUID());
  if (!eks_) return fail("export client: no user-key source");
  auto decryptKey = eks_->GetDecryptKey(forUserID, ws_->GetUserID(), exportID_);
  if (!decryptKey) return fail("export client: no export decrypt key");
  auto parsed = ParseAndDecryptACLRoleKeys(forUserID, *decryptKey, encryptedACLDir.acl());
  if (!parsed) {
    log.WithError(parsed.error()).Error("Failed to decrypt ACL node dir's acls");
    return fail(parsed.error());
  }
  auto& [keys, grantees] = *parsed;
  // Version 0 has no older versions, so the history is fetched only above it: a key at version 3
  // costs one more request, a key at version 0 or a missing key none.
  if (auto newest = keys.ReaderKey(-1); newest && newest->Version() > 0) {
    auto history = GetACLRoleKeyHistory(collID, collKeys.AccessKey(-1), nodeID, pb::Node::READER, *newest);
    if (!history) {
      log.WithError(history.error()).Error("Failed to fetch acl node's reader key history");
      return fail(history.error());
    }
    // The history replaces the parsed reader keys, and must do so before the node is decrypted
    // with this set.
    keys.ReaderKeys = std::move(*history);
  }
  auto node = DecryptACLNodeWithKey(encryptedACLDir, keys, ws_->GetUserID());
  if (!node) return fail(node.error());
  node->Grantees = std::move(grantees);
  return node;
}

Result<std::shared_ptr<collection::CollectionV2>> ExportClient::FetchCollectionV2(const std::string& forUserID,
                                                                                 const ID& collID,
                                                                                 const PermissionKeys& ckeys) {
  // The attributes come first, so a missing access key fails here before a request is sent.
  auto attributes = GetCollectionAttributes(collID, ckeys);
  if (!attributes) return fail(attributes.error());
  auto tree = GetACLTree(forUserID, collID, ckeys);
  if (!tree) return fail(tree.error());
  auto coll = std::make_shared<collection::CollectionV2>();
  coll->Attributes = std::move(*attributes);
  coll->Keys = std::make_shared<PermissionKeys>(ckeys);
  coll->ACLTree = std::move(*tree);
  // Computed from the stored tree, because the local one has been moved from by now.
  coll->EffectiveRootDir = EffectiveRoot(coll->ACLTree);
  return coll;
}

}  // namespace zx::csclient
