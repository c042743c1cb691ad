/*
 * Walks a directory's path records from the top down, handing each node's unwrapped directory key
 * to the next step as parentKey. The protocol 1 walk uses the collection's own reader keys and
 * root name; the protocol 2 walk resolves reader keys per record and leaves the naming to
 * decryptPathNodeV2WithNameKey. Records must arrive in top-down order, and an error at one of them
 * discards the nodes gathered so far.
 */
#include "drive/filesync_daemon/csclient/node_paths.hpp"

#include <fmt/format.h>

#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/on_demand_rewrap.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::csclient {

namespace pb = ::collection;
using collection::PathNode;
using logging::UserField;

namespace {

PathNode pathNode(const pb::FSMessage_Dir_PathNode& record, std::string name, const ID& maintainerID,
                  const std::string& userID) {
  PathNode n;
  n.Name = std::move(name);
  n.ID = collection::ToID(record.id());
  n.MaintainerID = maintainerID;
  n.Version = record.version();
  n.UserID = userID;
  n.LastModificationDate = collection::TimeToRFC(record.last_update());
  return n;
}

// Outside trash a record passes whatever its deleted flag. This decides about output alone, so the
// walks ask it after the key and name have been opened.
bool listed(const pb::FSMessage_Dir_PathNode& record, bool inTrash) { return !inTrash || record.is_deleted(); }

}  // namespace

Result<std::vector<PathNode>> ParsePath(const PathRecords& path, const collection::CollectionV1& coll, bool inTrash,
                                        const std::string& userID) {
  if (!coll.Keys || !coll.RootDirInfo) return fail("parse path: the collection carries no keys or root directory");
  std::vector<PathNode> out;
  // Empty until the first record has been handled, which is how the loop recognises the top node.
  // With three records for "Projects", "Reports" and "2026", record 0 takes the root name, its key
  // opens "Reports", and record 1's key opens "2026".
  std::optional<std::string> parentKey;
  for (const auto& record : path) {
    std::string name;
    if (!parentKey) {
      name = coll.RootDirInfo->Name;
    } else {
      auto opened = collection::DecryptFilename(*parentKey, record.name(), userID);
      if (!opened) return fail(opened.error());
      name = std::move(*opened);
    }
    auto key = collection::UnwrapFSKWithKeyVersion(record.wrapped_dir_key(), coll.Keys->ReaderKeys, userID);
    if (!key) return fail(key.error());
    if (listed(record, inTrash)) out.push_back(pathNode(record, std::move(name), coll.RootDirInfo->ID, userID));
    parentKey = std::move(*key);
  }
  return out;
}

Result<decryptedPathNodeInfo> decryptPathNodeV2WithNameKey(const collection::CollectionV2& coll,
                                                           const collection::ACLNode& readKeyNode,
                                                           const std::string& nodeDirKey,
                                                           const std::optional<std::string>& parentKey,
                                                           const pb::FSMessage_Dir_PathNode& record,
                                                           const std::string& userID) {
  // A parent key wins over the other name sources, so a node below the top is named through its
  // parent even when its read-key node differs from the one above.
  if (parentKey) {
    auto name = collection::DecryptFilename(*parentKey, record.name(), userID);
    if (!name) return fail(name.error());
    return decryptedPathNodeInfo{std::move(*name), nodeDirKey};
  }
  // The effective root is named by the collection's attributes; another top node carries its own
  // name, sealed for the reader keys of its read-key node.
  if (coll.EffectiveRootDir.ID == readKeyNode.ID) return decryptedPathNodeInfo{coll.Attributes.Name, nodeDirKey};
  // Missing keys become a failed Result here so that they share the log entry and return of a
  // failed unseal.
  Result<std::string> name = readKeyNode.Keys
                                 ? collection::UnwrapSealContentWithKeyVersion(record.maintainer_scoped_name(),
                                                                               readKeyNode.Keys->ReaderKeys)
                                 : Result<std::string>(fail("the read-key node carries no keys"));
  if (!name) {
    UserField(userID).WithField("error", name.error()).Error("Failed to decrypt ACL node dir's name");
    return fail(name.error());
  }
  return decryptedPathNodeInfo{std::move(*name), nodeDirKey};
}

Result<std::vector<PathNode>> parsePathV2(const PathRecords& path, const collection::CollectionI& coll, bool inTrash,
                                          const std::string& userID, CSClientI& ws, const std::string& trace) {
  // Tested before the cast and the loop, so a wrong version is reported even for an empty path.
  if (coll.ProtocolVersion() != 2) return fail(ErrInvalidProtocolVersion);
  const auto* v2 = collection::ToV2(coll);
  if (!v2) return fail(collection::ErrExpectedCollectionV2);
  std::vector<PathNode> out;
  std::optional<std::string> parentKey;
  for (const auto& record : path) {
    ID maintainerID = collection::ToID(record.maintainer_id());
    ID readKeyNodeID = collection::ToID(record.read_key_node_id());
    if (readKeyNodeID.IsZero()) readKeyNodeID = maintainerID;
    // Resolution may start a background rewrap for this record, even one the trash filter leaves
    // out, and an error further down the path does not call it back. A record without a wrapped
    // key passes null: resolution can then succeed with no plaintext, which the check below turns
    // into an error.
    auto resolved = resolveReadKeysWithOnDemandRewrap(
        ws, *v2, userID, collection::ToID(record.id()), pb::DIR, maintainerID, readKeyNodeID,
        record.has_wrapped_dir_key() ? &record.wrapped_dir_key() : nullptr, trace);
    if (!resolved) return fail(resolved.error());
    if (!resolved->plaintext)
      return fail(fmt::format("path node {} has no directory key", collection::ToID(record.id()).UUID()));
    auto node = decryptPathNodeV2WithNameKey(*v2, resolved->readKeyNode, *resolved->plaintext, parentKey, record,
                                             userID);
    if (!node) return fail(node.error());
    if (listed(record, inTrash)) out.push_back(pathNode(record, std::move(node->name), maintainerID, userID));
    parentKey = std::move(node->nameKey);
  }
  return out;
}

Result<std::vector<PathNode>> ParsePathV2WithAsyncRewrap(const PathRecords& path, const collection::CollectionI& coll,
                                                         bool inTrash, CSClientI& ws, const std::string& trace) {
  return parsePathV2(path, coll, inTrash, ws.GetUserID(), ws, trace);
}

}  // namespace zx::csclient
