#include "drive/filesync_daemon/webfetch/local_stores.hpp"

namespace zx::webfetch {

Status reopenedNodeStore(cached::FilesyncUser&, cached::SyncManagerI& manager, const collection::ID& collID,
                         Held<appdata::SyncStoreI>& held) {
  auto type = manager.ShouldSyncedToLocalDeviceFS(collID, collID);
  if (!type || *type == collection::SyncType::OFF) return fail(kSyncOff);
  auto reloaded = manager.ReloadNodeStore(collID);
  if (!reloaded) return fail(reloaded.error());
  held.store = *reloaded;
  held.reloaded = true;
  return {};
}

Status nodeStore(cached::FilesyncUser& user, cached::SyncManagerI& manager, const collection::ID& collID,
                 Held<appdata::SyncStoreI>& held) {
  auto running = manager.RetrieveNodeStore(collID);
  if (running) {
    held.store = *running;
    return {};
  }
  if (collID == user.DefaultCollectionID())
    return fail(running.error().wrap("failed to retrieve node store from default collection"));
  return reopenedNodeStore(user, manager, collID, held);
}

}  // namespace zx::webfetch
