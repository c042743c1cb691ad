#pragma once

// One entry's current record from the server, read with the keys of the collection's protocol,
// for applying it alone (a notification, a restore).

#include <string>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/indexed_snapshot.hpp"

namespace collection {
enum FSType : int;
}  // namespace collection

namespace zx::csclient {
class CSClientI;
}  // namespace zx::csclient

namespace zx::download {

// Adds the record of the entry to the page and gives its version. A folder's record without
// its parent gets parentHint.
Result<std::string> AddEntryRecord(csclient::CSClientI& client, const collection::CollectionI& coll,
                                   const collection::ID& id, ::collection::FSType type, collection::IndexedSnapshot& page,
                                   const std::string& parentHint = {});

}  // namespace zx::download
