#pragma once

// Link folders named after their collections: the collection's name as its root directory
// carries it, and the manager's "rename a link" command.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/indexed_snapshot.hpp"

namespace collection {
class SealedContent;
}  // namespace collection
#include "drive/filesync_daemon/filesync/syncer_manager_event.hpp"

namespace zx::filesync {

// The collection's name sealed in its root directory record: for the newest reader keys of a
// protocol-1 collection, the access keys of a protocol-2 one.
Result<std::string> decryptCollectionName(const collection::CollectionI& coll, const collection::DirRecord& rootDir);
Result<std::string> decryptCollectionName(const collection::CollectionI& coll,
                                          const ::collection::SealedContent& sealedName);

// Asks the manager to give the collection's link folder the new name; the manager's answer.
Status requestLinkRename(syncerManagerEventChan& eventChan, std::string_view newName, std::string_view userID,
                         std::string_view trace, std::uint64_t lastUpdate, const ID& collID,
                         const Context& ctx = Context());

}  // namespace zx::filesync
