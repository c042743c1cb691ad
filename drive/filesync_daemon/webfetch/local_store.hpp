#pragma once

// A collection's node store for one local-node reader: its running syncer's, or opened from
// disk for the call when the collection is synced here without a running syncer.

#include <memory>

#include "common/error.hpp"
#include "drive/filesync_daemon/appdata/sync_store.hpp"
#include "drive/filesync_daemon/appdata/sync_tree_store.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/cached/syncer_manager.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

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

// The collection's node store: its running syncer's, or opened from disk when the collection
// is synced here but its syncer is not running. The default collection's must be running.
inline Status nodeStore(cached::FilesyncUser& user, cached::SyncManagerI& manager, const collection::ID& collID,
                        Held<appdata::SyncStoreI>& held) {
  auto running = manager.RetrieveNodeStore(collID);
  if (running) {
    held.store = *running;
    return {};
  }
  if (collID == user.DefaultCollectionID())
    return fail(running.error().wrap("failed to retrieve node store from default collection"));
  auto type = manager.ShouldSyncedToLocalDeviceFS(collID, collID);
  if (!type || *type == collection::SyncType::OFF) return fail(kSyncOff);
  auto reloaded = manager.ReloadNodeStore(collID);
  if (!reloaded) return fail(reloaded.error());
  held.store = *reloaded;
  held.reloaded = true;
  return {};
}

}  // namespace zx::webfetch
