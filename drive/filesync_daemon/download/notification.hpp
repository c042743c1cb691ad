#pragma once

// Applying the server's notifications of one collection, one at a time and in sequence, by the
// snapshot applier's rules.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "drive/filesync_daemon/appdata/sync_store.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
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

  // Applies one in-sequence CREATE, UPDATE or DELETE.
  Status Sync(std::string_view trace, const ::collection::FSMessage_Notification& notification);
};

}  // namespace zx::download
