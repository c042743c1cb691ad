#pragma once

// The snapshot of a collection or of one directory subtree as the remote listings read it: a
// paging task fetches pages of at most 5000 entries (no block lists, no deleted entries, no
// older file versions) up to 10 pages ahead, and the command's thread merges them.

#include <functional>
#include <optional>
#include <string>

#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/indexed_snapshot.hpp"

namespace zx::csclient {
class CSClientI;
}

namespace zx::cmd {

// `reportPage` gets the line "Snapshot paging took about ..." once a page, on the paging task;
// a page that fails ends the process.
collection::IndexedSnapshot fetchSnapshotPages(csclient::CSClientI& ws, const collection::CollectionI& coll,
                                               const std::optional<collection::ID>& dirID,
                                               const std::function<void(const std::string&)>& reportPage);

// The snapshot of a whole collection. It is asked for below the collection's root (the user's
// top ACL node in protocol 2), since only a snapshot below a directory starts with that
// directory's record: without the root's entries the names of everything at the top, links
// included, could not be decrypted. A collection whose user sees no single top is asked for
// whole.
collection::IndexedSnapshot fetchCollectionSnapshotPages(csclient::CSClientI& ws, const collection::CollectionI& coll,
                                                         const std::function<void(const std::string&)>& reportPage);

}  // namespace zx::cmd
