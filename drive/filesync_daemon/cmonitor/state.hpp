#pragma once

// The monitor's state and the steps of its tasks, shared by the package's source files.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/context.hpp"
#include "common/task_group.hpp"
#include "drive/filesync_daemon/cmonitor/cmonitor.hpp"
#include "drive/filesync_daemon/cmonitor/key_cache_lock.hpp"
#include "drive/filesync_daemon/cmonitor/tracker.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/permission_keys.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace collection {
class FSMessage_Notification;
}  // namespace collection

namespace zx::cmonitor {

class ConnectionSignals;
using KeySets = std::unordered_map<ID, collection::PermissionKeys>;

struct CollectionsMonitor::State {
  State(const Context& userContext, std::string userRoot, std::string tempDir,
        std::shared_ptr<const collection::CollectionV1> defaultCollection, std::shared_ptr<csclient::Client> ws,
        std::shared_ptr<csclient::Client> gws, const ID& adminGroupID);
  ~State();

  // Guards cachedCollectionKeys.
  KeyCacheLock keysMu;
  // A child of the user's context that Stop also ends, so that the monitor's tasks end with
  // either.
  Cancellable stopper;
  const std::shared_ptr<const collection::CollectionV1> defaultCollection;
  collectionTracker userCollections;
  collectionTracker groupCollections;
  // Written and read by the group loop alone. The key is kept with the group it was fetched
  // for, so that it is never used for another group.
  std::optional<collection::PrivateKey> groupKey;
  ID groupKeyGroupID;
  const std::shared_ptr<csclient::Client> ws;
  const std::shared_ptr<csclient::Client> gws;
  ID adminGroupID;
  const std::string userRoot;
  const std::string tempDir;
  const std::string userID;
  std::unordered_map<ID, std::shared_ptr<const collection::PermissionKeys>> cachedCollectionKeys;

  TaskGroup tasks;
  std::unique_ptr<ConnectionSignals> userSignals;
  std::unique_ptr<ConnectionSignals> groupSignals;
  std::atomic<bool> stopped{false};

  const Context& ctx() const { return stopper.ctx; }
  logging::Entry log() const { return logging::UserField(userID); }

  void start();
  void stop();

  // ---- the user connection (user_loop.cpp) ----
  void monitor();
  void handleUserNotification(const ::collection::FSMessage_Notification& n);
  void refreshCollectionKeys();
  void applyCollectionKeys(const collection::PermissionKeys& keys, const ID& id);
  // Brings back the link folder of a collection that stopped being view-only.
  void restoreLinkFolder(const ID& id);
  void scheduleLoad(const collection::PermissionKeys& keys, const ID& id);
  void loadCollection(const collection::PermissionKeys& keys, const ID& id);
  void loadCollectionV1(const collection::PermissionKeys& keys, const ID& id);

  // ---- the group connection (group_loop.cpp) ----
  void monitorGroupWS();
  void handleGroupNotification(const ::collection::FSMessage_Notification& n, std::vector<ID>& groups);
  std::vector<ID> fetchGroups();
  void updateGroupKeys(const std::vector<ID>& groups);
  void updateGroupCollections();
  KeySets getGroupCollections();

  // ---- lookups (monitor.cpp) ----
  Result<CollectionPtr> fetchCollection(const ID& id);
};

}  // namespace zx::cmonitor
