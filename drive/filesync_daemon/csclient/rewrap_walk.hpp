#pragma once

// Builds the changes of a content-tree rewrap in memory: a depth-first walk from the new
// maintainer's directory rewraps every directory key still wrapped for another read-key node,
// hands every file to the file rewrap (one update record per file, its block keys unwrapped
// and wrapped again in parallel), descends into nested ACL nodes when asked, collects the
// signing keys of past maintainers and records what it cannot handle. Sends nothing.

#include <string>
#include <unordered_set>

#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/indexed_snapshot.hpp"
#include "drive/filesync_daemon/csclient/rewrap_result.hpp"
#include "drive/filesync_daemon/csclient/rewrap_support.hpp"

namespace zx::csclient {

// The signing keys an upload needs for items still governed by other maintainers: one pair
// (the collection's access key, the maintainer's ACL writer key) per past maintainer.
class rewrapContentTreeSignatureCollector {
 public:
  rewrapContentTreeSignatureCollector(const collection::CollectionV2& collV2, const ID& primaryMaintainerID,
                                      std::string trace, std::string userID);

  // Called once a node's record was added, with the maintainer it is rewrapped for and its
  // current maintainer as the server holds it.
  Status collectIfNeeded(const ID& nodeID, const ID& newMaintainerID, const ID& currentMaintainerID);
  SigningKeys takeSignKeys() { return std::move(signKeys_); }

 private:
  const collection::CollectionV2& collV2_;
  ID primaryMaintainerID_;
  std::string trace_;
  std::string userID_;
  std::unordered_set<ID> seenMaintainers_;
  SigningKeys signKeys_;
};

// What every step of one build shares, unchanged down the walk.
struct rewrapRun {
  const Context& ctx;
  const collection::IndexedSnapshot& snap;
  const collection::CollectionV2& collV2;
  const std::string& trace;
  const std::string& userID;
  const RewrapContentTreeOptions& options;
  rewrapContentTreeSignatureCollector& signatureCollector;
  RewrapBuildResult& buildResult;
  // The directories whose entries were walked: a snapshot in which a folder lists itself or an
  // ancestor would otherwise be walked without end.
  std::unordered_set<ID>& walkedDirs;
};

// A directory reached a second time: the snapshot is not a tree, and nothing of it is sent.
inline constexpr ErrorKind errRewrapContentTreeCycle{"content tree reaches a directory more than once"};

// The build; nodeID is the target maintainer.
Result<RewrapBuildResult> rewrapContentTreeUnderNewMaintainer(const Context& ctx,
                                                              const collection::IndexedSnapshot& snap,
                                                              const collection::CollectionV2& collV2,
                                                              const collection::PrivateKey& newReaderKey,
                                                              const ID& nodeID, const std::string& trace,
                                                              const std::string& userID,
                                                              const RewrapContentTreeOptions& options);

// Errors of the directory steps are a cancellation, an item error (to be recorded by the
// caller) or an error that ends the build.
Status rewrapDir(const rewrapRun& run, const ::collection::FSMessage_Dir& currentDir,
                 const collection::PrivateKey& newReaderKey, const ID& maintainerID);
Status rewrapDirSnapshotNode(const rewrapRun& run, const ::collection::FSMessage_Dir& currentDir,
                             const collection::PrivateKey& newReaderKey, const ID& maintainerID);
Status rewrapDirEntries(const rewrapRun& run, const ::collection::FSMessage_Dir& currentDir,
                        const collection::PrivateKey& newReaderKey, const ID& maintainerID);

// The single-node scope: the target directory or file of the snapshot.
Status rewrapSingleSnapshotNode(const rewrapRun& run, const collection::PrivateKey& newReaderKey,
                                const ID& maintainerID);
// Returns only a cancellation; every other outcome is recorded in the build result.
Status rewrapFileSnapshotNode(const rewrapRun& run, const ::collection::FSMessage_File& currentFile,
                              const ID& parentDirID, const collection::PrivateKey& newReaderKey,
                              const ID& maintainerID);
bool rewrapFileBlocksAreReadableWithCurrentMaintainer(const collection::CollectionV2& collV2,
                                                      const ::collection::FSMessage_File& file,
                                                      const ID& readKeyNodeID, const std::string& userID,
                                                      const RewrapContentTreeOptions& options);
// Appends the file's one REWRAP record on success.
Status rewrapFileWithOptions(const Context& parentCtx, const ::collection::FSMessage_File& currentFile,
                             const collection::PermissionRoleKey& originalReaderKey,
                             const collection::PrivateKey& newReaderKey, const collection::Version& newVersion,
                             const ID& maintainerID, collection::BulkUpload& bulkUpdate, const std::string& trace,
                             const std::string& userID, const RewrapContentTreeOptions& options);

}  // namespace zx::csclient
