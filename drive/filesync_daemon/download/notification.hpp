#pragma once

// Applying the server's notifications of one collection, one at a time and in sequence, by the
// snapshot applier's rules.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/appdata/sync_store.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/indexed_snapshot.hpp"
#include "drive/filesync_daemon/download/snapshot.hpp"
#include "drive/filesync_daemon/syncstatetracker/syncstatetracker.hpp"

namespace collection {
class FSMessage_Notification;
}  // namespace collection

namespace zx::csclient {
class CSClientI;
}  // namespace zx::csclient

namespace zx::download {

inline constexpr ErrorKind ErrNeedACLTreeRefresh{"must refresh acl tree"};
inline constexpr ErrorKind ErrNeedResyncACLNodeSnapshotHistory{"must sync acl node's subtree snapshots"};
inline constexpr ErrorKind ErrViewOnlyACLNode{"view only acl node"};

// What to do with a notification: 0 nothing (or a full resync for OVERFLOW and
// COLLECTION_RENAME), 1 an unshare, 2 an in-sequence event other than an entry change, 3 an
// in-sequence CREATE, UPDATE or DELETE.
int NotifEventAction(std::uint64_t seq, int event, std::uint64_t lastSeq, std::string_view userID,
                     std::string_view trace);

// What applying a CREATE or UPDATE of a file needs, fetched while the notifications before it
// were applied: the entry's record as the server gave it then and, for a small file wanted on
// this device, its blocks.
struct FetchedEntry {
  collection::IndexedSnapshot page;
  std::string version;  // the record's
  FetchedBlocks blocks;
};

// The fetch for one notification, on whichever thread runs it; none when the record could not
// be read (the notification's own turn then asks for it again). withBlocks: the file is kept on
// this device, so its blocks are downloaded too when the record is the notification's version.
std::unique_ptr<FetchedEntry> FetchEntryAhead(const Context& ctx, csclient::CSClientI& ws,
                                              const collection::CollectionI& coll, const FSSnapshot& snap,
                                              const ::collection::FSMessage_Notification& notification,
                                              bool withBlocks);

// Whether what was fetched ahead can be applied for the notification as it stands: the record
// is of the notification's version, and its keys need no refetch of the collection first.
bool AppliesAsFetched(const collection::CollectionI& coll, const ::collection::FSMessage_Notification& notification,
                      const FetchedEntry& fetched);

class NotificationHandler {
 public:
  std::string userRoot;
  appdata::SyncStoreI* store = nullptr;
  FSSnapshot* syncer = nullptr;  // the applier the notifications go through
  csclient::CSClientI* ws = nullptr;
  std::shared_ptr<const collection::CollectionI> coll;
  syncstatetracker::IEntryStateTracker* tracker = nullptr;
  ShouldSyncedToLocalDeviceFSFunc shouldSyncedToLocalDeviceFS;
  std::function<bool(const ID&)> isViewOnlyACLNodeFunc;
  std::function<Status()> updateDefaultCollectionSyncTree;
  // Fetched ahead for this notification: used when its record is the notification's version.
  FetchedEntry* fetched = nullptr;

  // Applies one in-sequence CREATE, UPDATE or DELETE.
  Status Sync(std::string_view trace, const ::collection::FSMessage_Notification& notification);
  // Applies in-sequence CREATEs and UPDATEs of different files, each fetched ahead and
  // AppliesAsFetched, as one page, so that their records are committed together.
  Status SyncFetched(std::string_view trace, std::span<const ::collection::FSMessage_Notification* const> notifications,
                     std::span<FetchedEntry* const> fetched);

 private:
  // What every page of a notification is applied with.
  SyncSnapshotOptions options(std::string_view trace) const;
};

}  // namespace zx::download
