#pragma once

// One page of a collection's or a directory's snapshot as a flat list of nodes (directories,
// then files, then links), for clients that walk a whole tree page by page.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/indexed_snapshot.hpp"

namespace zx::cached {
class FilesyncUser;
}

namespace zx::webfetch {

struct SnapshotNode {
  std::string Type;                       // "dir", "file" or "link"
  std::string ID;                         // UUID text
  std::string ParentID;                   // "parent_id", UUID text
  std::optional<std::string> Version;     // bytes, standard base64 in JSON; null when absent
  bool IsDeleted = false;                 // "is_deleted"
  bool IsExpunged = false;                // "is_expunged"
  std::string LinkedCollectionID;         // "linked_collid", links only
};

struct SnapshotResponse {
  std::string CollectionID;  // "collid", UUID text
  std::vector<SnapshotNode> Nodes;
  std::uint64_t Seq = 0;
  std::uint64_t CursorSeq = 0;     // "cursor_seq"
  std::uint64_t CursorSubseq = 0;  // "cursor_subseq"
  bool HasMore = false;            // "has_more"
};

void to_json(nlohmann::ordered_json& j, const SnapshotNode& n);
void to_json(nlohmann::ordered_json& j, const SnapshotResponse& r);

// Without a directory, the whole collection; blocks and older file versions are not asked for.
Result<SnapshotResponse> BrowseSnapshot(cached::FilesyncUser& user, const std::optional<collection::ID>& dirID,
                                        const collection::SnapshotSeqCursor& cursor, bool includeDeleted,
                                        std::uint64_t limit, const collection::ID& collID);

}  // namespace zx::webfetch
