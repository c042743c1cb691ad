#pragma once

// What steers a content-tree rewrap and what it leaves behind: the options with their checks,
// the build result the walk fills (update records, extra signing keys, failures, unknown
// entries, counters), the item error that carries one failure up the walk, and the
// partial-success error with its one-line text and its report. Both errors are found by type
// through wrapping (`Error::detail<rewrapItemError>()`, `Error::detail<RewrapPartialSuccessError>()`).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/rekey.hpp"
#include "drive/filesync_daemon/csclient/keys.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

using RewrapContentTreeScope = std::int64_t;
inline constexpr RewrapContentTreeScope RewrapScopeContentTree = 0;
inline constexpr RewrapContentTreeScope RewrapScopeSingleNode = 1;

struct RewrapContentTreeOptions {
  bool RewrapDescendantACLNodes = false;
  bool EnableReadKeyFallbackResolution = false;
  bool DryRun = false;
  RewrapContentTreeScope Scope = RewrapScopeContentTree;
  ID TargetNodeID;
  ::collection::FSType TargetNodeType = ::collection::FILE;

  // Checks a single-node target; other scopes pass.
  Status validateSingleNodeTarget() const;
  bool singleNode() const { return Scope == RewrapScopeSingleNode; }
  // The single-node target when there is one, else the maintainer.
  ID targetNodeID(const ID& maintainerID) const;
};

struct RewrapBuildStats {
  std::int64_t DirsVisited = 0;
  std::int64_t FilesVisited = 0;
  std::int64_t ACLNodesVisited = 0;
  std::int64_t UpdatesBuilt = 0;
  std::int64_t FailedItems = 0;
  std::int64_t FailedDirs = 0;
  std::int64_t FailedFiles = 0;
  std::int64_t SkippedACLNodes = 0;
  std::int64_t UnknownSnapshotEntries = 0;
};

// One skipped item.
struct RewrapBuildFailure {
  ID NodeID;
  std::string NodeType;  // "dir", "acl_dir" or "file"
  std::string Phase;
  std::optional<Error> Err;
  ID ParentDirID;
  ID ServerMaintainerID;
  ID ReadKeyNodeID;
  std::string BlockID;
  std::int64_t BlockIndex = 0;
  ::collection::FSBlockType BlockType = ::collection::BASIC;
  std::uint64_t WrappedKeyVersion = 0;
  std::int64_t NumBlocks = 0;
};

struct RewrapUnknownSnapshotEntry {
  ID EntryID;
  ID ParentDirID;
  ID MaintainerID;
};

// A failure as callers see it.
struct RewrapRemainingStaleNode {
  ID NodeID;
  std::string NodeType;
  std::string Phase;
  ID ParentDirID;
  ID ServerMaintainerID;
  ID ReadKeyNodeID;
  std::string BlockID;
  std::string Error;
};

struct RewrapOperationResult {
  std::string Trace;
  ID CollID;
  ID TargetNodeID;
  ID TargetMaintainerID;
  bool RewrapDescendantACLNodes = false;
  std::string Status;
  RewrapBuildStats Stats;
  std::int64_t UploadedChunks = 0;
  std::int64_t TotalChunks = 0;
  std::vector<RewrapBuildFailure> Failures;
  std::vector<RewrapUnknownSnapshotEntry> UnknownSnapshotEntries;
};

struct RewrapBuildResult {
  collection::BulkUpload BulkUpload;  // only Updates is filled, in walk order
  SigningKeys AdditionalACLSignKeys;
  std::vector<RewrapBuildFailure> Failures;
  std::vector<RewrapUnknownSnapshotEntry> UnknownSnapshotEntries;
  RewrapBuildStats Stats;
  std::string trace;
  std::string userID;
  ID collID;
  ID targetNodeID;
  ID targetMaintainerID;
  RewrapContentTreeOptions options;

  // Records a skipped item, counts it and logs "rewrap item failed".
  void addFailure(RewrapBuildFailure failure);
  void logUnknownSnapshotEntry(const ID& entryID, const ID& parentDirID, const ID& maintainerID);
  // "success", or "success_with_skips" once a failure or an unknown entry was recorded.
  std::string status() const;
  RewrapOperationResult operationResult(std::int64_t uploadedChunks, std::int64_t totalChunks) const;
};

RewrapBuildResult newRewrapBuildResult(const ID& collID, const ID& targetNodeID, const ID& targetMaintainerID,
                                       std::string trace, std::string userID, const RewrapContentTreeOptions& options);

inline constexpr std::string_view kRewrapStatusSuccess = "success";
inline constexpr std::string_view kRewrapStatusSuccessWithSkips = "success_with_skips";
inline constexpr std::string_view kRewrapStatusFailed = "failed";

// The detail of an error that carries one failure up the walk; the error's cause is the
// failure's Err.
struct rewrapItemError : ErrorDetail {
  explicit rewrapItemError(RewrapBuildFailure f) : failure(std::move(f)) {}
  RewrapBuildFailure failure;
};
Error newRewrapItemError(RewrapBuildFailure failure);

// The failure a child's error stands for: the item error's own record with its empty fields
// filled from the fallback, else the fallback with the error as its cause.
RewrapBuildFailure rewrapFailureFromError(const Error& err, RewrapBuildFailure fallback);

// A rewrap that uploaded what it could and skipped the rest.
struct RewrapPartialSuccessError : ErrorDetail {
  explicit RewrapPartialSuccessError(RewrapOperationResult r) : Result(std::move(r)) {}
  RewrapOperationResult Result;

  std::string Error() const;
  std::vector<RewrapRemainingStaleNode> RemainingStaleNodes() const;
  // Lists at most maxItems stale nodes and unknown entries each; zero or less lists all.
  std::string Report(int maxItems) const;
};
zx::Error newRewrapPartialSuccessError(const RewrapBuildResult& buildResult, std::int64_t uploadedChunks,
                                       std::int64_t totalChunks);

std::string rewrapUpdateID(const ::collection::FSRequest_Update* update);
std::vector<std::string> rewrapUpdateIDs(const std::vector<::collection::FSRequest_Update>& updates);
int rewrapReportLimit(int total, int maxItems);

}  // namespace zx::csclient
