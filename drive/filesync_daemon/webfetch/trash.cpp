/*
 * Builds the trash list from the server's deleted entries: for each one it finds reader keys
 * through the cached collection, unwraps the directory key with them and decrypts the name with
 * that key. In protocol 2 the reader keys come from the cached access-control tree or, failing
 * that, from the deleted node fetched from the server. Trouble with one entry's keys or name is
 * logged and skips that entry, but a failed listing, a collection of an unexpected type or an
 * unknown protocol version fails the whole call.
 */
#include "drive/filesync_daemon/webfetch/trash.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/enums.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/webfetch/listing.hpp"
#include "proto/collections.pb.h"

namespace zx::webfetch {
namespace {

namespace pb = ::collection;
using collection::ID;

constexpr std::int64_t kDirPageLimit = 500;

std::string b64(const ID& id) { return base64::encode(id.view()); }

// The read keys of a deleted entry, or the whole record when the entry is itself a deleted
// access-control node, which is named and described by its own node. None: skip the entry.
struct readKeys {
  collection::PermissionRoleKey keys;
  std::optional<TrashEntry> aclNodeEntry;
};

// A read-key node that the cached tree no longer holds was deleted too: fetch and open it.
std::optional<collection::ACLNode> fetchDeletedNode(cached::FilesyncUser& user, const collection::CollectionV2& coll,
                                                    const ID& nodeID, bool isEntry, const logging::Entry& log) {
  // coll.Keys is dereferenced here without a test, so the caller has to rule out null first.
  auto dir = user.WS()->FetchDirV2WithLimit(coll.Attributes.ID, nodeID, coll.Keys->AccessKey(-1), false, true, true,
                                            false, kDirPageLimit);
  if (!dir) {
    log.WithField("error", dir.error())
        .Warn(isEntry ? "fail to include a deleted acl node" : "fail to fetch a deleted maintainer node");
    return std::nullopt;
  }
  auto node = user.WS()->DecryptACLNode(coll.Attributes.ID, *coll.Keys, *dir);
  // A node may decrypt and still carry no keys. Both cases end here, which lets the caller use
  // node->Keys unchecked.
  if (!node || !node->Keys) {
    log.WithField("error", node ? Error("no keys") : node.error())
        .Warn(isEntry ? "fail to fetch acl keys of a deleted acl node" : "fail to fetch acl keys of a deleted maintainer node");
    return std::nullopt;
  }
  node->ID = collection::ToID(dir->id());
  return std::move(*node);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const TrashEntry& r) {
  // "acl" is written for every entry, also for plain files and directories, whose default
  // ACLNodeInfo holds no rights.
  j = nlohmann::ordered_json{{"name", r.Name},
                             {"id", r.ID},
                             {"coll_id", r.CollectionID},
                             {"type", r.Type},
                             {"acl", collection::ACLNodeInfoToJSON(r.ACL)},
                             {"deleted_at", r.DeletedAt},
                             {"parent_id", r.ParentID},
                             {"deleted_by", r.DeletedBy}};
}

Result<std::vector<TrashEntry>> FetchDeletedEntities(cached::FilesyncUser& user) {
  auto log = logging::UserField(user.UID());
  auto deleted = user.WS()->FetchDeletedEntries();
  if (!deleted) return fail(deleted.error());
  std::vector<TrashEntry> out;
  for (const auto& e : *deleted) {
    if (e.type() == pb::LINK) continue;
    const ID collID = collection::ToID(e.collection_id());
    const ID id = collection::ToID(e.id());
    const ID parentID = collection::ToID(e.parent_id());
    // Replaced on each turn so that the warnings below, and those of fetchDeletedNode, name this
    // entry's collection.
    log = log.WithField("collID", collID.UUID());
    TrashEntry entry;
    entry.ID = b64(id);
    entry.CollectionID = b64(collID);
    entry.ParentID = b64(parentID);
    entry.Type = collection::EnumText(pb::FSType_descriptor(), e.type());
    entry.DeletedAt = e.deleted_at();
    entry.DeletedBy = e.deleted_by();

    auto coll = user.CollectionsMonitor().Collection(collID);
    if (!coll) {
      log.WithField("error", coll.error()).Warn("FetchDeletedEntities: collection not cached");
      continue;
    }
    collection::PermissionRoleKey readerKeys;
    // Inside this switch a break goes on to decrypting the name, while a continue leaves the entry
    // out and moves the loop to the next one.
    switch ((*coll)->ProtocolVersion()) {
      case 1: {
        const auto* v1 = collection::ToV1(**coll);
        if (!v1) return fail(collection::ErrExpectedCollectionV1);
        // Without keys readerKeys stays empty and the entry still goes on to the unwrapping below,
        // which settles whether it is listed.
        if (v1->Keys) readerKeys = v1->Keys->ReaderKeys;
        break;
      }
      case 2: {
        const auto* v2 = collection::ToV2(**coll);
        if (!v2) return fail(collection::ErrExpectedCollectionV2);
        const ID readKeyNode = collection::ToID(e.read_key_node_id());
        // The entry names the access-control node whose reader keys open it. A node that is in the
        // tree but has no keys is treated like one that is absent.
        if (auto it = v2->ACLTree.find(readKeyNode); it != v2->ACLTree.end() && it->second.Keys) {
          readerKeys = it->second.Keys->ReaderKeys;
          break;
        }
        if (!v2->Keys) {
          log.WithField("error", Error(csclient::ErrAccessKeyNil)).Warn("fail to fetch a deleted maintainer node");
          continue;
        }
        // A deleted directory D that names D as its read-key node is itself an access-control
        // node. A file inside it that names D as well is not: D is then fetched only for its
        // reader keys.
        const bool isEntry = readKeyNode == id;
        auto node = fetchDeletedNode(user, *v2, readKeyNode, isEntry, log);
        if (!node) continue;
        if (isEntry) {
          // DecryptACLNode has already opened the name, so this entry is complete without the
          // directory key steps below. This is the one path that fills ACL.
          entry.Name = node->Name;
          entry.ACL = RightsOf(*node->Keys, node->ID, node->Grantees);
          out.push_back(std::move(entry));
          continue;
        }
        readerKeys = node->Keys->ReaderKeys;
        break;
      }
      default: return fail(collection::ErrInvalidProtocolVersion);
    }
    // The whole set of reader keys goes in, not just the newest, since an entry may have been
    // sealed under an older version.
    auto dirKey = collection::UnwrapFSKWithKeyVersion(e.wrapped_dir_key(), readerKeys, user.UID());
    if (!dirKey) {
      log.WithField("error", dirKey.error()).Warn("FetchDeletedEntities: fail to unwrap parent dir key");
      continue;
    }
    auto name = collection::DecryptFilename(*dirKey, e.name(), user.UID());
    if (!name) {
      log.WithField("error", name.error()).Warn("FetchDeletedEntities: fail to decrypt entry name");
      continue;
    }
    // The entry joins the list only once its name is known, so a skipped one leaves no nameless
    // record behind.
    entry.Name = std::move(*name);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace zx::webfetch
