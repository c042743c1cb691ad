#pragma once

// A collection's local stores for one call: the running syncer's, or opened from disk when the
// collection is synced here but its syncer is not running.

#include <memory>

#include "common/error.hpp"
#include "drive/filesync_daemon/appdata/sync_store.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"

namespace zx::webfetch {

inline constexpr ErrorKind kSyncOff{"collection is sync off"};

// A store opened from disk for this call is closed when the call ends, however it ends; a
// running syncer's store is left open.
template <class Store>
struct Held {
  std::shared_ptr<Store> store;
  bool reloaded = false;
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (reloaded && store) (void)store->Close();
  }
};

// The default collection's store must be running; a collection synced off has none.
Status nodeStore(cached::FilesyncUser& user, cached::SyncManagerI& manager, const collection::ID& collID,
                 Held<appdata::SyncStoreI>& held);

// The store opened from disk, for a collection whose running store failed to answer.
Status reopenedNodeStore(cached::FilesyncUser& user, cached::SyncManagerI& manager, const collection::ID& collID,
                         Held<appdata::SyncStoreI>& held);

}  // namespace zx::webfetch
