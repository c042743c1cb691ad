#pragma once

// Putting local paths back to the server's state, and moving what the server does not know to
// the recycle bin.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/appdata/sync_store.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/download/sync_state.hpp"
#include "drive/filesync_daemon/syncstatetracker/syncstatetracker.hpp"

namespace zx::csclient {
class CSClientI;
}  // namespace zx::csclient

namespace zx::download {

using SyncStateFunc = std::function<SyncAnswer(const ID& collID, const ID& nodeID)>;

class RestoreHandler {
 public:
  RestoreHandler(appdata::SyncStoreI& store, std::string userRoot, std::string tempDir, csclient::CSClientI& client,
                 std::shared_ptr<const collection::CollectionI> coll, syncstatetracker::IEntryStateTracker* tracker);

  // Fetches the node stored for the path (or, while nothing exists there, for another letter
  // case of it) again from the server, unless syncState calls it OFF; a path without a node
  // goes to the recycle bin.
  Status RestorePath(const Context& ctx, std::string_view path, const SyncStateFunc& syncState,
                     std::string_view trace);
  // Moves what lies at the path to the recycle bin; what the bin refuses stays where it is, and
  // the refusal is recorded in the tracker and returned.
  Status TrashOrForceRemove(std::string_view path, std::string_view trace);
  void UpdateCollection(std::shared_ptr<const collection::CollectionI> coll);

  // Where refused items are not sent: tests point it at a folder of their own.
  std::string trashDir;

 private:
  Status restoreNode(const Context& ctx, const appdata::StoreNode& node, std::string_view path, std::string_view trace);

  appdata::SyncStoreI& store_;
  std::string userRoot_, tempDir_;
  csclient::CSClientI& client_;
  std::shared_ptr<const collection::CollectionI> coll_;
  syncstatetracker::IEntryStateTracker* tracker_;
};

std::unique_ptr<RestoreHandler> NewRestorePathHandler(appdata::SyncStoreI& store, std::string userRoot,
                                                      std::string tempDir, csclient::CSClientI& client,
                                                      std::shared_ptr<const collection::CollectionI> coll,
                                                      syncstatetracker::IEntryStateTracker* tracker);

}  // namespace zx::download
