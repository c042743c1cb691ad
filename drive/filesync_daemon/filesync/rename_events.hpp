#pragma once

// The manager's side of link renames: the stale-name test of a load, the requests built from a
// collection, the rename of the link entry on the server, and the server's rename notification.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/filesync/syncer_manager.hpp"

namespace zx::filesync {

// Whether the link already carries the conflict name made for this requested name.
bool alreadyHandledConflictName(std::string_view requestedName, std::string_view current);

// Whether the link folder's name lags behind the stored link's name.
Result<bool> hasStaleLocalLinkName(SyncerManager& m, const ID& serverCollID, const std::string& collRoot,
                                   const logging::Entry& logEntry);
Status requestLinkRenameWithFetchLastUpdate(SyncerManager& m, const collection::CollectionI& coll,
                                            const std::string& trace);
Status requestLinkRenameIfChanged(SyncerManager& m, const std::string& collRoot, const collection::CollectionI& coll,
                                  const std::string& trace);
// Renames the user's link entry of the collection on the server.
Status handleRenameLink(SyncerManager& m, const renameLinkEventData& data);
// A COLLECTION_RENAME notification becomes a "rename a link" request from a task of its own.
Status handleCollectionRenameEvent(SyncerManager& m, const logging::Entry& logEntry,
                                   const ::collection::FSMessage_Notification& notification);

}  // namespace zx::filesync
