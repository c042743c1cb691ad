#pragma once

// Moving a directory's subtree into a new collection without re-encrypting anything: keys
// are unwrapped with the old reader keys and wrapped for the new reader key, names stay as
// they are, and every block becomes a pointer to where its data already lies.

#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/indexed_snapshot.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {

inline constexpr ErrorKind ErrDirContainsLink{"can't share dir that contains link"};

struct BulkUpload {
  std::vector<::collection::FSRequest_BulkUpdate_Block> Blocks;
  std::vector<::collection::FSRequest_Delete> Deletes;
  std::vector<::collection::FSRequest_Create> Creates;
  std::vector<::collection::FSRequest_Update> Updates;
};

// The creates, deletes and pointer blocks that rebuild the directory's contents under the
// new collection's root. All or nothing: the first failure ends the rekey.
Result<BulkUpload> RekeyDirectoryFromSnapshot(const ID& collID, const IndexedSnapshot& snap,
                                              const PermissionRoleKey& originalReaderKey,
                                              const PrivateKey& newReaderKey, const ID& dirID,
                                              const CollectionV1& newCollection, std::string_view userID);

}  // namespace zx::collection
