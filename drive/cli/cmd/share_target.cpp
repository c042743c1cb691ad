// What the share command shares: the directory a drive URL names, with its name decrypted from
// its parent's listing, and for a directory of the user's default collection the collection
// it is first promoted to.

#include <fmt/format.h>

#include "drive/cli/cmd/share.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/webfetch/upgrade.hpp"
#include "proto/collections.pb.h"

namespace zx::cmd {
namespace {

namespace pb = ::collection;
using collection::ID;

// Enough entries a page that a large parent is still read in a few requests.
constexpr std::int64_t kParentEntriesPage = 500;

Result<std::string> decryptDirEntryNameFromParent(const pb::FSMessage_Dir& parent, const std::string& parentKey,
                                                  const std::string& userID, const ID& dirID) {
  for (const auto& e : parent.entries()) {
    if (e.type() != pb::DIR || collection::ToID(e.id()) != dirID) continue;
    auto name = collection::DecryptFilename(parentKey, e.name(), userID);
    if (!name) return fail(name.error());
    if (name->empty()) return fail("empty directory name");
    return *name;
  }
  return fail(fmt::format("directory {} not found under parent {}", dirID.UUID(), collection::ToID(parent.id()).UUID()));
}

Result<std::string> dirNameV1(csclient::Client& ws, const collection::CollectionI& coll, const ID& dirID) {
  const auto* v1 = collection::ToV1(coll);
  if (!v1 || !v1->Keys) return fail(collection::ErrExpectedCollectionV1);
  const ID collID = coll.GetID();
  auto reader = v1->Keys->ReaderKey(-1);
  auto dir = ws.FetchDirWithoutEntriesV1(collID, dirID, reader);
  if (!dir) return fail(dir.error());
  auto parent = ws.FetchDirWithLimit(collID, collection::ToID(dir->parent_id()), reader, false, false,
                                     kParentEntriesPage);
  if (!parent) return fail(parent.error());
  auto parentKey = collection::UnwrapFSKWithKeyVersion(parent->wrapped_dir_key(), v1->Keys->ReaderKeys, ws.GetUserID());
  if (!parentKey) return fail(parentKey.error());
  return decryptDirEntryNameFromParent(*parent, *parentKey, ws.GetUserID(), dirID);
}

Result<std::string> dirNameV2(csclient::Client& ws, const collection::CollectionI& coll, const ID& dirID) {
  const auto* v2 = collection::ToV2(coll);
  if (!v2 || !v2->Keys) return fail(collection::ErrExpectedCollectionV2);
  const ID collID = coll.GetID();
  auto access = v2->Keys->AccessKey(-1);
  auto dir = ws.FetchDirWithoutEntriesV2(collID, dirID, access);
  if (!dir) return fail(dir.error());
  auto parent = ws.FetchDirV2WithLimit(collID, collection::ToID(dir->parent_id()), access, false, false, false, false,
                                       kParentEntriesPage);
  if (!parent) return fail(parent.error());
  const ID maintainer = collection::ToID(parent->maintainer_id());
  auto node = v2->ACLTree.find(maintainer);
  if (node == v2->ACLTree.end() || !node->second.Keys)
    return fail(fmt::format("maintainer {} not found in ACL tree", maintainer.UUID()));
  auto parentKey =
      collection::UnwrapFSKWithKeyVersion(parent->wrapped_dir_key(), node->second.Keys->ReaderKeys, ws.GetUserID());
  if (!parentKey) return fail(parentKey.error());
  return decryptDirEntryNameFromParent(*parent, *parentKey, ws.GetUserID(), dirID);
}

}  // namespace

Result<std::string> fetchShareDirName(csclient::Client& ws, const std::string& collUUID, const std::string& dirUUID) {
  auto collID = collection::UUIDToID(collUUID);
  if (!collID) return fail(collID.error());
  auto dirID = collection::UUIDToID(dirUUID);
  if (!dirID) return fail(dirID.error());
  auto coll = ws.FetchCollection(*collID);
  if (!coll) return fail(coll.error());
  if (*dirID == (*coll)->RootNodeID() && !(*coll)->CollectionName().empty()) return (*coll)->CollectionName();
  switch ((*coll)->ProtocolVersion()) {
    case 1:
      return dirNameV1(ws, **coll, *dirID);
    case 2:
      return dirNameV2(ws, **coll, *dirID);
    default:
      return fail(collection::ErrInvalidProtocolVersion);
  }
}

Result<shareTarget> resolveShareTarget(csclient::Client& ws, const URLInfo& info) {
  auto name = fetchShareDirName(ws, info.CollUUID, info.DirUUID);
  if (!name) return fail(name.error().wrap("failed to fetch directory name"));
  return shareTarget{info.CollUUID, info.DirUUID, *name, info.CollUUID, false};
}

}  // namespace zx::cmd
