#include "drive/filesync_daemon/webfetch/browse.hpp"

#include "common/base64.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/collection/parse_entries.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "proto/collections.pb.h"

namespace zx::webfetch {
namespace {

Result<std::vector<collection::Entry>> listDir(cached::FilesyncUser& user, const collection::CollectionV1& coll,
                                               const collection::ID& dirID, bool inTrash) {
  if (!coll.Keys) return fail(csclient::ErrReaderKeyNil);
  auto reader = coll.Keys->ReaderKey(-1);
  if (!reader) return fail(csclient::ErrReaderKeyNil);
  auto ws = user.WS();
  auto listing = ws->FetchDir(coll.ID, dirID, reader, false, inTrash);
  if (!listing) return fail(listing.error());
  auto entries = collection::ParseEntries(*listing, coll, *coll.Keys, inTrash, ws->GetUserID());
  if (!entries) return fail(entries.error());
  if (inTrash) std::erase_if(*entries, [](const collection::Entry& e) { return !e.Deleted; });
  return entries;
}

Result<std::shared_ptr<const collection::CollectionV1>> v1Of(cached::FilesyncUser& user,
                                                             const collection::ID& collID) {
  auto coll = user.Collection(collID);
  if (!coll) return fail(coll.error());
  const auto* v1 = collection::ToV1(**coll);
  if (v1 == nullptr) return fail(collection::ErrExpectedCollectionV1);
  return std::shared_ptr<const collection::CollectionV1>(*coll, v1);
}

}  // namespace

Result<CollectionResponse> BrowseCollection(cached::FilesyncUser& user, bool, const collection::ID& collID) {
  auto coll = v1Of(user, collID);
  if (!coll) return fail(coll.error());
  if (!(*coll)->RootDirInfo) return fail(csclient::ErrUnauthorizedCollAccess);
  auto entries = listDir(user, **coll, (*coll)->RootDirInfo->ID, false);
  if (!entries) return fail(entries.error());
  return CollectionResponse{base64::encode((*coll)->RootDirInfo->ID.view(), base64::Variant::url),
                            std::move(*entries)};
}

Result<BrowseDirResponse> BrowseDir(cached::FilesyncUser& user, bool inTrash, const collection::ID& collID,
                                    const collection::ID& dirID) {
  auto coll = v1Of(user, collID);
  if (!coll) return fail(coll.error());
  auto entries = listDir(user, **coll, dirID, inTrash);
  if (!entries) return fail(entries.error());
  return BrowseDirResponse{std::move(*entries)};
}

}  // namespace zx::webfetch
