#include "drive/filesync_daemon/webfetch/lookups.hpp"

#include <nlohmann/json.hpp>

#include "common/base64.hpp"

#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/collection/parse_entries.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/webfetch/browse_internal.hpp"
#include "drive/filesync_daemon/webfetch/downloads.hpp"
#include "drive/filesync_daemon/webfetch/listing.hpp"
#include "platform/fs/paths.hpp"
#include "proto/collections.pb.h"

namespace zx::webfetch {
namespace {

using collection::ID;

FetchFileResponse responseOf(const ::collection::FSMessage_File& file, collection::ACLNodeInfo acl) {
  FetchFileResponse r;
  r.ID = base64::encode(file.id(), base64::Variant::url);
  r.ACL = std::move(acl);
  r.LastModificationDate = file.has_last_update() ? collection::TimeToRFC(file.last_update()) : std::string{};
  r.LockInfo = collection::AsLockInfo(file.has_lock_info() ? &file.lock_info() : nullptr);
  r.Size = file.file_size();
  return r;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const FetchFileResponse& r) {
  j = nlohmann::ordered_json::object();
  j["id"] = r.ID;
  j["acl"] = collection::ACLNodeInfoToJSON(r.ACL);
  j["lastModificationDate"] = r.LastModificationDate;
  j["lockInfo"] = {{"lockedByUserId", r.LockInfo.LockedByUserID},
                   {"lockedByDeviceId", r.LockInfo.LockedByDeviceID},
                   {"lockedAt", r.LockInfo.LockedAt},
                   {"canForceUnlockAt", r.LockInfo.CanForceUnlockAt}};
  if (r.Size != 0) j["size"] = r.Size;
}

void to_json(nlohmann::ordered_json& j, const DownloadDirInfo& r) { j = nlohmann::ordered_json{{"id", r.ID}}; }

Result<ID> FetchLinkedCollectionID(cached::FilesyncUser& user, const std::vector<csclient::CallOption>& opts,
                                   const ID& linkID) {
  auto dc = collection::ToV1LegacyAPI(user.CollectionsMonitor(), user.DefaultCollectionID());
  if (!dc) return fail(dc.error());
  if (!(*dc)->Keys) return fail(csclient::ErrReaderKeyNil);
  auto link = user.WS()->FetchLink((*dc)->ID, linkID, *(*dc)->Keys, false, opts);
  if (!link) return fail(link.error());
  return collection::ToID(link->linked_collection_id());
}

Result<FetchFileResponse> FetchFileInfo(cached::FilesyncUser& user, const ID& collID, const ID& fileID) {
  auto coll = user.Collection(collID);
  if (!coll) return fail(coll.error());
  auto ws = user.WS();
  switch ((*coll)->ProtocolVersion()) {
    case 1: {
      const auto* v1 = collection::ToV1(**coll);
      if (!v1) return fail(collection::ErrExpectedCollectionV1);
      if (!v1->Keys) return fail(csclient::ErrReaderKeyNil);
      auto file = ws->FetchFileV1(collID, fileID, *v1->Keys, false);
      if (!file) return fail(file.error());
      auto acl = collection::GetCollV1ACLDetail(*v1, fileID);
      acl.Expiration = v1->Keys->Expiration;
      acl.Shareable = v1->Keys->SharerKey(-1).has_value();
      return responseOf(*file, std::move(acl));
    }
    case 2: {
      const auto* v2 = collection::ToV2(**coll);
      if (!v2) return fail(collection::ErrExpectedCollectionV2);
      if (!v2->Keys) return fail(csclient::ErrAccessKeyNil);
      auto file = ws->FetchFileV2(collID, fileID, v2->Keys->AccessKey(-1), false);
      if (!file) return fail(file.error());
      auto node = v2->ACLTree.find(collection::ToID(file->maintainer_id()));
      if (node == v2->ACLTree.end() || !node->second.Keys) return fail(collection::ErrMaintainerACLNodeMissing);
      return responseOf(*file, RightsOf(*node->second.Keys, fileID));
    }
    default: return fail(collection::ErrInvalidProtocolVersion);
  }
}

Result<DownloadDirInfo> FetchDownloadFolderDirID(cached::FilesyncUser& user) {
  auto ws = user.WS();
  auto dc = ws->FetchDefaultCollection();
  if (!dc) return fail(dc.error());
  const auto& coll = **dc;
  if (!coll.Keys || !coll.RootDirInfo) return fail(csclient::ErrReaderKeyNil);
  auto dir = ws->FetchDirWithLimit(coll.ID, coll.RootDirInfo->ID, coll.Keys->ReaderKey(-1), false, false,
                                   kWholeListingLimit);
  if (!dir) return fail(dir.error());
  auto entries = collection::ParseEntries(*dir, coll, *coll.Keys, false, user.UID());
  if (!entries) return fail(entries.error());
  for (const auto& e : *entries)
    if (platform::fs::EqualFold(e.Name, kDownloadsFolderName)) return DownloadDirInfo{e.ID.URLEncode()};
  return DownloadDirInfo{ID{}.URLEncode()};
}

}  // namespace zx::webfetch
