#pragma once

// The options and results of paged directory reads and node lookups, apart from the client
// so that its interface can name them.

#include <cstdint>

#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::csclient {

// One page of a directory listing. `InTrash` and `LoadSyncStatus` are for the caller only and
// never reach the server.
struct FetchDirParams {
  std::int64_t Offset = 0;  // not 0: offset paging, else the cursor below
  bool InTrash = false;
  std::int64_t Limit = 0;
  std::uint64_t Seq = 0;
  std::int64_t Subseq = 0;
  bool IncludeTotal = false;
  bool IncludePath = false;
  bool IncludeDeleted = false;
  bool IncludeAcl = false;
  bool IncludeIsFavorite = false;
  bool LoadFileSize = false;
  bool LoadSyncStatus = false;
  bool IncludeTransactionFields = false;
};

// What a page reports besides its entries; Seq and Subseq are the cursor of the next page.
// Each is 0 when the answer lacks it.
struct FetchDirMetaData {
  std::int64_t TotalCount = 0;
  std::int64_t Seq = 0;
  std::int64_t Subseq = 0;
  friend bool operator==(const FetchDirMetaData&, const FetchDirMetaData&) = default;
};

// What a rename, move or delete needs of a node: its current version and the collection it
// lives in (for a link, the collection it leads to).
struct EntityInfo {
  collection::Version CurrentVersion;
  collection::ID CollID;
};

}  // namespace zx::csclient
