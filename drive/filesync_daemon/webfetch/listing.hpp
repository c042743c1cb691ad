#pragma once

// The records the browse routes answer: a collection's top level or one directory, whole or
// one page of it, each with the user's rights and the local sync status. Every key is always
// written; a path that was not asked for is null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/collection/entry.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"

namespace zx::webfetch {

struct CollectionResponse {
  std::string CollectionID;      // "id", padded base64url
  std::string CollectionName;    // "name"
  std::string CollectionRootID;  // "rootid", padded base64url of the listed top directory
  std::vector<collection::Entry> Entries;
  collection::ACLNodeInfo RootACL;  // "rootacl"
  collection::LocalSyncStatus LocalSyncStatus = collection::LocalSyncStatus::OFF;
};

struct CollectionResponsePaginated : CollectionResponse {
  std::uint64_t TotalCount = 0;  // "total_count"
  std::uint64_t Seq = 0;         // "next_seq"
  std::uint64_t Subseq = 0;      // "next_subseq"
};

struct BrowseDirResponse {
  collection::ACLNodeInfo ACL;  // "acl"
  std::vector<collection::Entry> Entries;
  std::optional<std::vector<collection::PathNode>> Path;
  collection::LocalSyncStatus LocalSyncStatus = collection::LocalSyncStatus::OFF;
};

struct BrowseDirResponsePaginated : BrowseDirResponse {
  std::uint64_t TotalCount = 0;
  std::uint64_t Seq = 0;
  std::uint64_t Subseq = 0;
};

void to_json(nlohmann::ordered_json& j, const CollectionResponse& r);
void to_json(nlohmann::ordered_json& j, const CollectionResponsePaginated& r);
void to_json(nlohmann::ordered_json& j, const BrowseDirResponse& r);
void to_json(nlohmann::ordered_json& j, const BrowseDirResponsePaginated& r);

// The user's rights from an ACL node's key set: what each role key held allows, with the
// given node id (base64url) and grantees.
collection::ACLNodeInfo RightsOf(const collection::ACLPermission& keys, const collection::ID& nodeID,
                                 const std::map<std::string, std::shared_ptr<collection::Grantee>>& grantees = {});

}  // namespace zx::webfetch
