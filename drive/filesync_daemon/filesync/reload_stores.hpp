#pragma once

// The stores of a linked collection whose syncer is not loaded, opened from disk for one
// reader (who closes them) through the collection's local root.

#include <memory>

#include "common/error.hpp"
#include "drive/filesync_daemon/appdata/sync_store.hpp"
#include "drive/filesync_daemon/appdata/sync_tree_store.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::filesync {

class SyncerManager;

// "collection not found in SyncRootPaths" for a collection without a linked root (the default
// collection's root is never one), and the tag file's message for a root without its tag file.
Result<std::unique_ptr<appdata::SyncStoreI>> ReloadNodeStore(SyncerManager& manager, const collection::ID& collID);
Result<std::unique_ptr<appdata::SyncTreeStore>> ReloadSyncTreeStore(SyncerManager& manager,
                                                                     const collection::ID& collID);

}  // namespace zx::filesync
