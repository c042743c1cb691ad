/*
 * Lists the contents of a collection or directory, whole or page by page, for protocol 1, and
 * hands protocol 2 over to its own functions. Each public call looks the collection up in the
 * cache and branches on whether a protocol-1 view was found. The protocol-1 path then fetches the
 * directory with the reader key, parses its entries, filters and decorates them, and moves them
 * into the response last. Any failing step returns its error, so a caller gets no partly filled
 * response.
 */
#include "drive/filesync_daemon/webfetch/browse.hpp"

#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/node_paths.hpp"
#include "drive/filesync_daemon/webfetch/browse_internal.hpp"
#include "proto/collections.pb.h"

namespace zx::webfetch {
namespace {

using collection::CollectionV1;
using collection::ID;

// v1 is borrowed from the collection that coll holds, so a Found has to stay alive while v1 is in
// use. After a successful lookup, a null v1 means protocol 2.
struct Found {
  cmonitor::CollectionPtr coll;
  const CollectionV1* v1 = nullptr;  // set for protocol 1
};

// The collection from the cache, and whether the protocol-1 code lists it.
Result<Found> lookUp(cached::FilesyncUser& user, const ID& collID) {
  auto coll = user.Collection(collID);
  if (!coll) return fail(coll.error());
  Found f{*coll};
  switch ((*coll)->ProtocolVersion()) {
    case 1:
      f.v1 = collection::ToV1(**coll);
      // Catches a collection that reports version 1 but is not a protocol-1 object; without this
      // the null would be taken for protocol 2.
      if (f.v1 == nullptr) return fail(collection::ErrExpectedCollectionV1);
      return f;
    case 2: return f;
    // An unknown version is refused here, so callers have just the two cases to tell apart.
    default: return fail(collection::ErrInvalidProtocolVersion);
  }
}

// No key set gives no key instead of an error; the fetch still runs, and parse then reports the
// missing key.
std::optional<collection::PrivateKey> readerKey(const CollectionV1& coll) {
  if (!coll.Keys) return std::nullopt;
  return coll.Keys->ReaderKey(-1);
}

Result<std::vector<collection::Entry>> parse(cached::FilesyncUser& user, const ::collection::FSMessage_Dir& dir,
                                             const CollectionV1& coll, bool inTrash,
                                             const std::vector<collection::ParseEntriesOption>& options = {}) {
  // Guards the dereference on the next line.
  if (!coll.Keys) return fail(csclient::ErrReaderKeyNil);
  return collection::ParseEntries(dir, coll, *coll.Keys, inTrash, user.UID(), options);
}

// Without root directory info the name is empty and the ID below is a default one, so callers need
// no null check.
std::string rootName(const CollectionV1& coll) { return coll.RootDirInfo ? coll.RootDirInfo->Name : std::string{}; }
ID rootID(const CollectionV1& coll) { return coll.RootDirInfo ? coll.RootDirInfo->ID : ID{}; }

Result<CollectionResponsePaginated> collectionPageV1(cached::FilesyncUser& user,
                                                     const std::vector<csclient::CallOption>& opts,
                                                     const CollectionV1& coll, const csclient::FetchDirParams& params) {
  auto page = user.WS()->FetchDirPaginated(coll.ID, rootID(coll), readerKey(coll), params, opts);
  if (!page) return fail(page.error());
  // The root listing is not a trash view, so the flag is fixed to false and no trash filter
  // follows.
  auto entries = parse(user, page->first, coll, false);
  if (!entries) return fail(entries.error());
  fillACLInfo(*entries, coll);
  CollectionResponsePaginated r;
  // The caller gets either the sync status or the root ACL, depending on the flag; the other field
  // keeps its default.
  if (params.LoadSyncStatus) {
    // For the root, the collection's ID stands in for the node ID too, while the fetch above uses
    // the root directory's ID.
    auto status = loadSyncStatus(user, *entries, false, coll.ID, coll.ID);
    if (!status) return fail(status.error());
    r.LocalSyncStatus = *status;
  } else {
    r.RootACL = collection::GetCollV1RootACLDetail(coll);
  }
  r.CollectionID = coll.ID.URLEncode();
  r.CollectionName = rootName(coll);
  r.CollectionRootID = rootID(coll).URLEncode();
  // Moved only now, because the ACL details and the sync status are worked out on entries first.
  r.Entries = std::move(*entries);
  r.TotalCount = static_cast<std::uint64_t>(page->second.TotalCount);
  r.Seq = static_cast<std::uint64_t>(page->second.Seq);
  r.Subseq = static_cast<std::uint64_t>(page->second.Subseq);
  return r;
}

// The unpaged listing: it fetches up to kWholeListingLimit and, unlike the paged one, fills in no
// ACL details.
Result<CollectionResponse> collectionV1(cached::FilesyncUser& user, bool withSyncStatus, const CollectionV1& coll) {
  auto dir = user.WS()->FetchDirWithLimit(coll.ID, rootID(coll), readerKey(coll), false, false, kWholeListingLimit);
  if (!dir) return fail(dir.error());
  auto entries = parse(user, *dir, coll, false);
  if (!entries) return fail(entries.error());
  CollectionResponse r;
  if (withSyncStatus) {
    auto status = loadSyncStatus(user, *entries, false, coll.ID, coll.ID);
    if (!status) return fail(status.error());
    r.LocalSyncStatus = *status;
  }
  r.CollectionID = coll.ID.URLEncode();
  r.CollectionName = rootName(coll);
  r.CollectionRootID = rootID(coll).URLEncode();
  r.Entries = std::move(*entries);
  return r;
}

Result<BrowseDirResponsePaginated> dirPageV1(cached::FilesyncUser& user, const std::vector<csclient::CallOption>& opts,
                                             const CollectionV1& coll, const BrowseDirRequest& req) {
  const auto& params = req.Params;
  auto page = user.WS()->FetchDirPaginated(coll.ID, req.DirID, readerKey(coll), params, opts);
  if (!page) return fail(page.error());
  // Passes a collection lookup so that the root of a linked collection can be resolved through the
  // user's cache; the other protocol-1 listings parse without it.
  auto entries = parse(user, page->first, coll, params.InTrash,
                       {collection::WithGetLinkedCollRootID(collectionLookup(user))});
  if (!entries) return fail(entries.error());
  // Runs before the ACL details are filled in, so no work goes into entries that are dropped.
  keepTrashed(*entries, params.InTrash);
  fillACLInfo(*entries, coll);
  BrowseDirResponsePaginated r;
  // With the flag set the response carries path and sync status, without it the directory's ACL. A
  // caller that needs the path therefore has to ask for the sync status.
  if (params.LoadSyncStatus) {
    auto manager = user.SyncManager();
    if (!manager) return fail(manager.error());
    auto path = csclient::ParsePath(page->first.path(), coll, params.InTrash, user.UID());
    if (!path) return fail(path.error());
    // The path ends up including the directory itself, so even a directory at the top has one
    // node, and an empty path means the fetched data is unusable.
    if (path->empty()) return fail("expected at least one path node because it should include itself");
    auto status = (*manager)->FillEntryLocalSyncStatus(*entries, params.InTrash, coll.ID, req.DirID);
    if (!status) return fail(status.error());
    r.Path = std::move(*path);
    r.LocalSyncStatus = *status;
  } else {
    r.ACL = collection::GetCollV1ACLDetail(coll, req.DirID);
  }
  r.Entries = std::move(*entries);
  // Total and sequence numbers come from the fetched page, not from the entries left after
  // filtering, so TotalCount can differ from the size of Entries.
  r.TotalCount = static_cast<std::uint64_t>(page->second.TotalCount);
  r.Seq = static_cast<std::uint64_t>(page->second.Seq);
  r.Subseq = static_cast<std::uint64_t>(page->second.Subseq);
  return r;
}

// The unpaged form returns path and sync status every time and no ACL details.
Result<BrowseDirResponse> dirV1(cached::FilesyncUser& user, bool inTrash, const CollectionV1& coll, const ID& dirID) {
  auto dir = user.WS()->FetchDirWithLimit(coll.ID, dirID, readerKey(coll), true, inTrash, kWholeListingLimit);
  if (!dir) return fail(dir.error());
  auto path = csclient::ParsePath(dir->path(), coll, inTrash, user.UID());
  if (!path) return fail(path.error());
  auto entries = parse(user, *dir, coll, inTrash);
  if (!entries) return fail(entries.error());
  // Has to come before the status is loaded, so that the status covers just the entries that are
  // returned.
  keepTrashed(*entries, inTrash);
  auto status = loadSyncStatus(user, *entries, inTrash, coll.ID, dirID);
  if (!status) return fail(status.error());
  BrowseDirResponse r;
  r.Entries = std::move(*entries);
  r.Path = std::move(*path);
  r.LocalSyncStatus = *status;
  return r;
}

}  // namespace

// The lookup holds a reference to user, so it must not be kept longer than that object.
collection::GetCollFunc collectionLookup(cached::FilesyncUser& user) {
  return [&user](const ID& id) { return user.Collection(id); };
}

// Takes the entries by mutable reference, so call it before they are moved into a response. A user
// without a sync manager gets that error and no status.
Result<collection::LocalSyncStatus> loadSyncStatus(cached::FilesyncUser& user, std::vector<collection::Entry>& entries,
                                                   bool inTrash, const ID& collID, const ID& nodeID) {
  auto manager = user.SyncManager();
  if (!manager) return fail(manager.error());
  return (*manager)->FillEntryLocalSyncStatus(entries, inTrash, collID, nodeID);
}

// In a trash view, entries not marked Deleted are removed: of three entries with one deleted, one
// stays. Outside the trash the list is left as it is, deleted entries included.
void keepTrashed(std::vector<collection::Entry>& entries, bool inTrash) {
  if (inTrash) std::erase_if(entries, [](const collection::Entry& e) { return !e.Deleted; });
}

// Replaces whatever ACL an entry had with the one the collection gives for the entry's ID.
void fillACLInfo(std::vector<collection::Entry>& entries, const CollectionV1& coll) {
  for (auto& e : entries) e.ACL = collection::GetCollV1ACLDetail(coll, e.ID);
}

Result<CollectionResponsePaginated> BrowseCollectionPaginated(cached::FilesyncUser& user,
                                                              const std::vector<csclient::CallOption>& opts,
                                                              const ID& collID, csclient::FetchDirParams params) {
  auto found = lookUp(user, collID);
  if (!found) return fail(found.error());
  // Protocol 2 gets the ID and not the collection found here.
  if (!found->v1) return browseCollectionV2Paginated(user, opts, collID, params);
  return collectionPageV1(user, opts, *found->v1, params);
}

Result<CollectionResponse> BrowseCollection(cached::FilesyncUser& user, bool loadSyncStatus, const ID& collID) {
  auto found = lookUp(user, collID);
  if (!found) return fail(found.error());
  if (!found->v1) return browseCollectionV2(user, loadSyncStatus, collID);
  // Inside this function loadSyncStatus is the bool parameter, which hides the function of the
  // same name.
  return collectionV1(user, loadSyncStatus, *found->v1);
}

Result<BrowseDirResponsePaginated> BrowseDirPaginated(cached::FilesyncUser& user,
                                                      const std::vector<csclient::CallOption>& opts,
                                                      BrowseDirRequest req) {
  auto found = lookUp(user, req.CollID);
  if (!found) return fail(found.error());
  // req is moved from in this branch alone, and the branch returns, so the call below still sees
  // it intact.
  if (!found->v1) return browseDirV2Paginated(user, opts, std::move(req));
  return dirPageV1(user, opts, *found->v1, req);
}

Result<BrowseDirResponse> BrowseDir(cached::FilesyncUser& user, bool inTrash, const ID& collID, const ID& dirID) {
  auto found = lookUp(user, collID);
  if (!found) return fail(found.error());
  if (!found->v1) return browseDirV2(user, inTrash, collID, dirID);
  // found stays in scope until dirV1 returns, which keeps the collection behind the reference
  // alive.
  return dirV1(user, inTrash, *found->v1, dirID);
}

}  // namespace zx::webfetch
