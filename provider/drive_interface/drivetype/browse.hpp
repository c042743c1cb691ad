#pragma once

// The drive client's paged browse replies and the cursor of the browse calls.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "provider/drive_interface/drivetype/acl.hpp"
#include "provider/drive_interface/drivetype/entry.hpp"
#include "provider/drive_interface/drivetype/path_node.hpp"

namespace zx::skyfold::drivetype {

// One page of a directory listing.
struct BrowseDirResponsePaginated {
  ACLNodeInfo ACL;               // "acl"
  std::vector<Entry> Entries;    // "entries"
  std::vector<PathNode> Path;    // "path"
  drivetype::LocalSyncStatus LocalSyncStatus = 0;
  std::uint64_t TotalCount = 0;  // "total_count"
  std::uint64_t NextSeq = 0;     // "next_seq"
  std::uint64_t NextSubseq = 0;  // "next_subseq"
};

// One page of a link (shared collection) listing; the two ids stay texts.
struct CollectionResponse {
  std::string ID;              // "id"
  std::string Name;            // "name"
  std::string RootID;          // "rootid"
  std::vector<Entry> Entries;  // "entries"
  ACLNodeInfo RootACL;         // "rootacl"
  drivetype::LocalSyncStatus LocalSyncStatus = 0;
  std::uint64_t TotalCount = 0;
  std::uint64_t NextSeq = 0;
  std::uint64_t NextSubseq = 0;
};

// Where the next page of a browse call starts.
struct BrowseCursor {
  std::uint64_t Seq = 0;
  std::uint64_t Subseq = 0;
};

zx::Result<BrowseDirResponsePaginated> DecodeBrowseDirResponse(std::string_view text);
zx::Result<CollectionResponse> DecodeCollectionResponse(std::string_view text);

}  // namespace zx::skyfold::drivetype
