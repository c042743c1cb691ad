#include "drive/filesync_daemon/webfetch/remote_node.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/enums.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::webfetch {
namespace {

namespace pb = ::collection;
using collection::CollectionI;
using collection::ID;

constexpr std::int64_t kParentPageLimit = 500;
using collection::kNewest;

// What buildNodeInfo takes of a server record.
struct nodeFields {
  std::string id, parentID, maintainerID, version, linkedCollectionID;
  std::uint64_t lastUpdate = 0, lastUpdateMsecs = 0;
};

template <typename Record>
nodeFields fieldsOf(const Record& r) {
  return {r.id(), r.parent_id(), {}, r.version(), {}, r.last_update(), r.last_update_msecs()};
}

RemoteNodeInfo buildNodeInfo(const CollectionI& coll, const nodeFields& f, std::string name, pb::FSType kind) {
  RemoteNodeInfo r;
  r.ParentID = collection::ToID(f.parentID);
  r.ID = collection::ToID(f.id);
  r.Name = std::move(name);
  r.FStype = kind;
  r.LastModificationDate = f.lastUpdate;
  r.MsecsModTime = f.lastUpdateMsecs;
  if (coll.ProtocolVersion() == 2) r.MaintainerID = collection::ToID(f.maintainerID);
  if (!f.linkedCollectionID.empty()) r.LinkedCollectionID = collection::ToID(f.linkedCollectionID);
  r.Version = collection::ToVersion(f.version);
  return r;
}

std::optional<collection::PrivateKey> signingKey(const CollectionI& coll) {
  auto keys = coll.GetKeys();
  if (!keys) return std::nullopt;
  return coll.ProtocolVersion() == 1 ? keys->ReaderKey(kNewest) : keys->AccessKey(kNewest);
}

// The reader keys of the ACL node that maintains a protocol-2 directory.
Result<collection::PermissionRoleKey> maintainerReaderKeys(const CollectionI& coll, const ID& maintainerID) {
  const auto* v2 = collection::ToV2(coll);
  if (!v2) return fail(collection::ErrExpectedCollectionV2);
  auto it = v2->ACLTree.find(maintainerID);
  if (it == v2->ACLTree.end() || !it->second.Keys) return fail(collection::ErrMaintainerACLNodeMissing);
  return it->second.Keys->ReaderKeys;
}

// A node's name lies in its parent's entry, under the parent's directory key.
Result<std::string> getNameFromParentDir(csclient::Client& ws, const CollectionI& coll, const ID& parentID,
                                         const ID& nodeID, const std::string& userID) {
  const ID collID = coll.GetID();
  Result<pb::FSMessage_Dir> parent = fail(collection::ErrInvalidProtocolVersion);
  switch (coll.ProtocolVersion()) {
    case 1: parent = ws.FetchDirWithLimit(collID, parentID, signingKey(coll), false, false, kParentPageLimit); break;
    case 2:
      parent = ws.FetchDirV2WithLimit(collID, parentID, signingKey(coll), false, false, false, false, kParentPageLimit);
      break;
    default: return fail(collection::ErrInvalidProtocolVersion);
  }
  if (!parent) return fail(parent.error().wrap("failed to fetch parent dir"));
  collection::PermissionRoleKey readerKeys;
  if (coll.ProtocolVersion() == 1) {
    readerKeys = coll.GetKeys()->ReaderKeys;
  } else {
    auto keys = maintainerReaderKeys(coll, collection::ToID(parent->maintainer_id()));
    if (!keys) return fail(keys.error());
    readerKeys = std::move(*keys);
  }
  auto parentKey = collection::UnwrapFSKWithKeyVersion(parent->wrapped_dir_key(), readerKeys, userID);
  if (!parentKey) return fail(parentKey.error().wrap("failed to unwrap parent dir key"));
  for (const auto& e : parent->entries())
    if (collection::ToID(e.id()) == nodeID) return collection::DecryptFilename(*parentKey, e.name(), userID);
  return fail(fmt::format("node {} not found in parent directory entries", nodeID.UUID()));
}

std::string getRootDirName(const CollectionI& coll) {
  if (const auto* v1 = collection::ToV1(coll); v1 && coll.ProtocolVersion() == 1)
    return v1->RootDirInfo ? v1->RootDirInfo->Name : std::string{};
  if (const auto* v2 = collection::ToV2(coll); v2 && coll.ProtocolVersion() == 2) return v2->Attributes.Name;
  return "defaultCollection";
}

Result<RemoteNodeInfo> fetchFile(csclient::Client& ws, const CollectionI& coll, const ID& nodeID,
                                 const std::string& userID) {
  Result<pb::FSMessage_File> file = fail(collection::ErrInvalidProtocolVersion);
  switch (coll.ProtocolVersion()) {
    case 1:
      if (!coll.GetKeys()) return fail(csclient::ErrReaderKeyNil);
      file = ws.FetchFileV1(coll.GetID(), nodeID, *coll.GetKeys(), false);
      break;
    case 2: file = ws.FetchFileV2(coll.GetID(), nodeID, signingKey(coll), false); break;
    default: return fail(collection::ErrInvalidProtocolVersion);
  }
  if (!file) return fail(file.error().wrap("failed to fetch file from server"));
  auto name = getNameFromParentDir(ws, coll, collection::ToID(file->parent_id()), nodeID, userID);
  if (!name) return fail(name.error().wrap("failed to decrypt filename"));
  auto f = fieldsOf(*file);
  f.maintainerID = file->maintainer_id();
  return buildNodeInfo(coll, f, std::move(*name), pb::FILE);
}

Result<RemoteNodeInfo> fetchDir(csclient::Client& ws, const CollectionI& coll, const ID& nodeID,
                                const std::string& userID) {
  Result<pb::FSMessage_Dir> dir = fail(collection::ErrInvalidProtocolVersion);
  switch (coll.ProtocolVersion()) {
    case 1: dir = ws.FetchDirWithoutEntriesV1(coll.GetID(), nodeID, signingKey(coll)); break;
    case 2: dir = ws.FetchDirWithoutEntriesV2(coll.GetID(), nodeID, signingKey(coll)); break;
    default: return fail(collection::ErrInvalidProtocolVersion);
  }
  if (!dir) return fail(dir.error().wrap("failed to fetch dir from server"));
  const ID parentID = collection::ToID(dir->parent_id());
  std::string name;
  if (dir->is_root()) {
    name = getRootDirName(coll);
  } else if (parentID.IsZero() && collection::ToID(dir->maintainer_id()) == nodeID) {
    // An ACL node whose parent the user cannot see: its name is sealed for its own readers.
    auto keys = maintainerReaderKeys(coll, nodeID);
    if (!keys) return fail(keys.error());
    auto unsealed = collection::UnwrapSealContentWithKeyVersion(dir->maintainer_scoped_name(), *keys);
    if (unsealed) {
      name = std::move(*unsealed);
    } else {
      logging::UserField(userID)
          .WithField("error", unsealed.error())
          .WithField("dirID", nodeID.UUID())
          .WithField("collID", coll.GetID().UUID())
          .Warn("Failed to decrypt disjointed ACL node name via MaintainerScopedName, falling back to empty name");
    }
  } else {
    auto fromParent = getNameFromParentDir(ws, coll, parentID, nodeID, userID);
    if (!fromParent) return fail(fromParent.error());
    name = std::move(*fromParent);
  }
  auto f = fieldsOf(*dir);
  f.maintainerID = dir->maintainer_id();
  return buildNodeInfo(coll, f, std::move(name), pb::DIR);
}

Result<RemoteNodeInfo> fetchLink(csclient::Client& ws, const CollectionI& coll, const ID& nodeID,
                                 const std::string& userID) {
  if (coll.ProtocolVersion() != 1) return fail("links are only supported in collection V1");
  if (!coll.GetKeys()) return fail(csclient::ErrReaderKeyNil);
  auto link = ws.FetchLink(coll.GetID(), nodeID, *coll.GetKeys(), false);
  if (!link) return fail(link.error().wrap("failed to fetch link from server"));
  auto name = getNameFromParentDir(ws, coll, collection::ToID(link->parent_id()), nodeID, userID);
  if (!name) return fail(name.error());
  auto f = fieldsOf(*link);
  f.linkedCollectionID = link->linked_collection_id();
  return buildNodeInfo(coll, f, std::move(*name), pb::LINK);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const RemoteNodeInfo& r) {
  j = nlohmann::ordered_json{{"parent_id", r.ParentID.String()},
                             {"id", r.ID.String()},
                             {"name", r.Name},
                             {"fs_type", r.FStype},
                             {"last_modification_date", r.LastModificationDate},
                             {"msecs_mod_time", r.MsecsModTime},
                             {"maintainer_id", r.MaintainerID.String()},
                             {"linked_collection_id", r.LinkedCollectionID.String()},
                             {"version", r.Version.String()}};
}

Result<RemoteNodeInfo> GetRemoteNodeInfo(cached::FilesyncUser& user, const ID& collectionID, const ID& nodeID,
                                         pb::FSType kind) {
  auto coll = user.CollectionsMonitor().Collection(collectionID);
  if (!coll) return fail(coll.error().wrap(fmt::format("failed to fetch collection {}", collectionID.UUID())));
  auto ws = user.WS();
  switch (kind) {
    case pb::FILE: return fetchFile(*ws, **coll, nodeID, user.UID());
    case pb::DIR: return fetchDir(*ws, **coll, nodeID, user.UID());
    case pb::LINK: return fetchLink(*ws, **coll, nodeID, user.UID());
    default:
      return fail(fmt::format("unsupported FSType: {} for node {} in collection {}",
                              collection::EnumText(pb::FSType_descriptor(), kind), nodeID.UUID(), collectionID.UUID()));
  }
}

}  // namespace zx::webfetch
