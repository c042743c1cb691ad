/*
 * Opens the on-disk stores of a linked collection on request, without going through a syncer. Both
 * public functions start from findLinkedRoot, which turns a collection ID into its local root and
 * the monitor's collection object. The node store is built from both, the tree store from the
 * collection alone. A failure at any step goes back to the caller, and the manager's own maps are
 * left as they were.
 */
#include "drive/filesync_daemon/filesync/reload_stores.hpp"

#include <map>
#include <string>
#include <utility>

#include "drive/filesync_daemon/cmonitor/cmonitor.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/filesync/syncer_manager.hpp"
#include "drive/filesync_daemon/fsutil/fsutil.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "platform/fs/paths.hpp"

namespace zx::filesync {
namespace {

struct linkedRoot {
  std::string root;
  cmonitor::CollectionPtr coll;
};

Result<linkedRoot> findLinkedRoot(SyncerManager& m, const ID& collID) {
  // A copy, so that loads and unloads of syncers meanwhile do not wait for this reader.
  std::map<std::string, ID> roots;
  for (const auto& [root, id] : m.syncerRootPaths.Snapshot()) roots.emplace(root, id);
  // The map is walked in path order and the first root with this ID decides. With /a/Docs and
  // /b/Docs on one ID, a missing tag file in /a/Docs fails the call, and /b/Docs is not tried.
  for (const auto& [root, id] : roots) {
    if (id != collID) continue;
    auto tagged = osutil::Exists(platform::fs::Join(root, fsutil::kTagFileName));
    if (!tagged) return fail(tagged.error());
    if (!*tagged)
      return fail(
          "Tag file for the collection not found. Collection may be a descendant of a sync off directory in the "
          "default collection");
    auto coll = m.collectionsMonitor->Collection(collID);
    if (!coll) return fail(coll.error());
    return linkedRoot{root, *coll};
  }
  return fail("collection not found in SyncRootPaths");
}

}  // namespace

Result<std::unique_ptr<appdata::SyncStoreI>> ReloadNodeStore(SyncerManager& m, const ID& collID) {
  auto found = findLinkedRoot(m, collID);
  if (!found) return fail(found.error());
  auto store = appdata::NewSyncStore(m.Config().DataDir(), m.ws->GetUserID(), m.ws->GetDeviceID(), *found->coll,
                                     found->root);
  if (!store) return fail(store.error());
  logging::UserField(m.ws->GetUserID())
      .WithField("collID", collID.UUID())
      .Info("reloaded sync store temporarily for node retrieval");
  // The move hands the store's ownership out of the local Result, since a unique_ptr cannot be
  // copied.
  return std::move(*store);
}

Result<std::unique_ptr<appdata::SyncTreeStore>> ReloadSyncTreeStore(SyncerManager& m, const ID& collID) {
  auto found = findLinkedRoot(m, collID);
  if (!found) return fail(found.error());
  auto store = appdata::NewSyncTreeStore(m.Config().DataDir(), m.ws->GetUserID(), *found->coll);
  if (!store) return fail(store.error());
  logging::UserField(m.ws->GetUserID())
      .WithField("collID", collID.UUID())
      .Info("reloaded sync tree store temporarily for node retrieval");
  return std::move(*store);
}

}  // namespace zx::filesync
