/*
 * Walks the snapshot depth-first from the maintainer's directory and turns each directory key
 * wrapped for another node into a REWRAP update in the build result. The build function creates
 * one rewrapRun whose references let the recursive steps share that result, the signature
 * collector and the set of walked directories. A directory's own key is handled first and its
 * entries after that, and the entry loop calls back into rewrapDir for subdirectories. Errors of
 * single items travel up as a Status and are recorded by the entry loop, while a cancellation or a
 * cycle passes through it and ends the build.
 */
#include "drive/filesync_daemon/csclient/rewrap_walk.hpp"

#include <fmt/format.h>

#include "drive/filesync_daemon/csclient/rewrap_read_keys.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::csclient {

rewrapContentTreeSignatureCollector::rewrapContentTreeSignatureCollector(const collection::CollectionV2& collV2,
                                                                         const ID& primaryMaintainerID,
                                                                         std::string trace, std::string userID)
    : collV2_(collV2), primaryMaintainerID_(primaryMaintainerID), trace_(std::move(trace)), userID_(std::move(userID)) {}

Status rewrapContentTreeSignatureCollector::collectIfNeeded(const ID& nodeID, const ID& newMaintainerID,
                                                            const ID& currentMaintainerID) {
  // The primary maintainer is fixed for the whole build. With descendants on, an item governed by
  // nested node Q and rewrapped for Q still goes on from here, because the primary is the outer
  // target, and so Q's keys are collected too.
  if (currentMaintainerID == primaryMaintainerID_) return {};
  logging::UserField(userID_)
      .WithField("trace", trace_)
      .WithField("serverMaintainerID", currentMaintainerID.UUID())
      .WithField("newMaintainerID", newMaintainerID.UUID())
      .WithField("nodeID", nodeID.UUID())
      .Warn("");
  // Comes after the warning, so each item under another maintainer is logged while that
  // maintainer's keys are added once.
  if (seenMaintainers_.contains(currentMaintainerID)) return {};
  auto node = collV2_.ACLTree.find(currentMaintainerID);
  // A maintainer that is gone from the ACL tree, or present without keys, cannot sign, so the
  // caller has to give up the item it just added.
  if (node == collV2_.ACLTree.end() || !node->second.Keys)
    return fail(fmt::format("past maintainer not found {}", currentMaintainerID.UUID()));
  auto keys = ACLNodeACLWriteSignature(rewrapCollectionKeys(collV2_), *node->second.Keys, currentMaintainerID);
  if (!keys) return fail(keys.error());
  signKeys_.insert(signKeys_.end(), keys->begin(), keys->end());
  // Marked as seen only after its keys were stored. A maintainer whose lookup failed therefore
  // fails again for the next item instead of passing as already collected.
  seenMaintainers_.insert(currentMaintainerID);
  return {};
}

// Failures of single items still give a successful Result with entries in Failures. An error
// return drops the whole build, including updates already made.
Result<RewrapBuildResult> rewrapContentTreeUnderNewMaintainer(const Context& ctx,
                                                              const collection::IndexedSnapshot& snap,
                                                              const collection::CollectionV2& collV2,
                                                              const collection::PrivateKey& newReaderKey,
                                                              const ID& nodeID, const std::string& trace,
                                                              const std::string& userID,
                                                              const RewrapContentTreeOptions& options) {
  if (auto st = rewrapContextError(ctx); !st) return fail(st.error());
  if (auto st = options.validateSingleNodeTarget(); !st) return fail(st.error());
  // The result takes the target and the maintainer separately, since in single-node scope the
  // target may be a file or directory below the maintainer.
  auto result = newRewrapBuildResult(collV2.GetID(), options.targetNodeID(nodeID), nodeID, trace, userID, options);
  rewrapContentTreeSignatureCollector collector(collV2, nodeID, trace, userID);
  std::unordered_set<ID> walkedDirs;
  const rewrapRun run{ctx, snap, collV2, trace, userID, options, collector, result, walkedDirs};
  if (options.singleNode()) {
    if (auto st = rewrapSingleSnapshotNode(run, newReaderKey, nodeID); !st) return fail(st.error());
  } else {
    const auto* fromDir = snap.GetDir(nodeID);
    if (!fromDir) return fail("rewrapContentTreeUnderNewMaintainer.fromDir=nil");
    // The maintainer's own directory key stays as it is: only what lies below it moves.
    if (auto st = rewrapDirEntries(run, *fromDir, newReaderKey, nodeID); !st) return fail(st.error());
  }
  // Moves the keys out of the collector, so it has to come after the walk. UpdatesBuilt is taken
  // from the list itself, which leaves out records that were appended and then removed again.
  result.AdditionalACLSignKeys = collector.takeSignKeys();
  result.Stats.UpdatesBuilt = static_cast<std::int64_t>(result.BulkUpload.Updates.size());
  return result;
}

Status rewrapDir(const rewrapRun& run, const ::collection::FSMessage_Dir& currentDir,
                 const collection::PrivateKey& newReaderKey, const ID& maintainerID) {
  if (auto st = rewrapContextError(run.ctx); !st) return st;
  // If the directory's own key cannot be moved, its entries are not walked: the directory becomes
  // one failure and nothing below it gets an update. On success the parent's update comes before
  // those of its children.
  if (auto st = rewrapDirSnapshotNode(run, currentDir, newReaderKey, maintainerID); !st) return st;
  return rewrapDirEntries(run, currentDir, newReaderKey, maintainerID);
}

Status rewrapDirSnapshotNode(const rewrapRun& run, const ::collection::FSMessage_Dir& currentDir,
                             const collection::PrivateKey& newReaderKey, const ID& maintainerID) {
  if (auto st = rewrapContextError(run.ctx); !st) return st;
  const ID dirID = collection::ToID(currentDir.id());
  const ID serverMaintainerID = collection::ToID(currentDir.maintainer_id());
  const ID readKeyNodeID = collection::ToID(currentDir.read_key_node_id());
  // The read-key node decides, not the maintainer. A directory already wrapped for this node gets
  // no update and no signing key even if another maintainer governs it, and rewrapDir still goes
  // on to its entries.
  if (readKeyNodeID == maintainerID) return {};

  // Adds the directory's IDs to an error of any phase. The key version stays 0 for phases that do
  // not pass one.
  auto itemError = [&](std::string phase, Error err, std::uint64_t keyVersion = 0) {
    return fail(newRewrapItemError({.NodeID = dirID,
                                    .NodeType = "dir",
                                    .Phase = std::move(phase),
                                    .Err = std::move(err),
                                    .ServerMaintainerID = serverMaintainerID,
                                    .ReadKeyNodeID = readKeyNodeID,
                                    .WrappedKeyVersion = keyVersion}));
  };
  const auto base = logging::UserField(run.userID).WithField("trace", run.trace);
  base.WithField("serverMaintainerID", serverMaintainerID.UUID())
      .WithField("newMaintainerID", maintainerID.UUID())
      .WithField("pastMaintainerID", readKeyNodeID.UUID())
      .WithField("dirID", dirID.UUID())
      .Info("");
  const auto failed = base.WithField("dirID", dirID.UUID())
                          .WithField("readKeyNodeID", readKeyNodeID.UUID())
                          .WithField("newMaintainerID", maintainerID.UUID())
                          .WithField("serverMaintainerID", serverMaintainerID.UUID());

  if (!currentDir.has_wrapped_dir_key()) {
    Error err("rewrapDir.currentWrappedKey=nil");
    failed.WithError(err).Error("failed to rewrap dir");
    return itemError("unwrap_dir_key", err.wrap(fmt::format("failed to rewrap dir {}", dirID.UUID())));
  }
  const auto& wrapped = currentDir.wrapped_dir_key();
  // With fallback resolution the key may be opened by another node than the one the directory
  // names. In that case usedFallback is set and the warning below logs both nodes.
  auto resolved =
      resolveRewrapReadKeysWithOptions(run.collV2, readKeyNodeID, wrapped, run.trace, run.userID, run.options);
  if (!resolved) {
    failed.WithError(resolved.error())
        .WithField("wrappedKeyVersion", wrapped.key_version())
        .Error("failed to unwrap dir key during rewrap");
    // Tells a read-key node that could not be found from a key that would not open, so the
    // recorded phase shows which of the two happened.
    const bool missing = resolved.error().is(errRewrapReadKeyNodeMissing);
    return itemError(missing ? "missing_past_maintainer" : "unwrap_dir_key",
                     resolved.error().wrap(fmt::format(
                         "failed to unwrap dir key during rewrap dirID={} readKeyNodeID={} newMaintainerID={}",
                         dirID.UUID(), readKeyNodeID.UUID(), maintainerID.UUID())),
                     wrapped.key_version());
  }
  if (resolved->usedFallback) {
    base.WithField("dirID", dirID.UUID())
        .WithField("serverMaintainerID", serverMaintainerID.UUID())
        .WithField("newMaintainerID", maintainerID.UUID())
        .WithField("requestedReadKeyNodeID", readKeyNodeID.UUID())
        .WithField("actualReadKeyNodeID", resolved->actualReadKeyNodeID.UUID())
        .WithField("wrappedKeyVersion", wrapped.key_version())
        .WithField("reason", resolved->fallbackReason)
        .Warn("rewrap dir recovered with fallback read key node");
  }
  // The same plaintext directory key is wrapped again for the new reader; no new key is made.
  // Wrapping and the new version both come before the append, so an error in either leaves the
  // update list as it was.
  auto newKey = collection::WrapFSK(resolved->plaintext, *newReaderKey.Public());
  if (!newKey) return itemError("wrap_dir_key", newKey.error());
  auto newVersion = collection::NewVer();
  if (!newVersion) return itemError("rewrap_dir", newVersion.error());

  auto& updates = run.buildResult.BulkUpload.Updates;
  auto& update = updates.emplace_back();
  update.set_id(currentDir.id());
  update.set_old_version(currentDir.version());
  update.set_new_version(newVersion->str());
  auto* change = update.add_changes();
  change->set_op(::collection::FSRequest_Update::REWRAP);
  *change->mutable_new_dir_key() = std::move(*newKey);
  change->set_read_key_node_id(maintainerID.str());

  // Runs last, when the record is already in the list. Nothing else is appended in between, so on
  // failure pop_back removes exactly this directory's record and no update stays without its
  // maintainer's signing keys.
  if (auto st = run.signatureCollector.collectIfNeeded(dirID, maintainerID, serverMaintainerID); !st) {
    updates.pop_back();
    return itemError("missing_past_maintainer", st.error());
  }
  return {};
}

Status rewrapDirEntries(const rewrapRun& run, const ::collection::FSMessage_Dir& currentDir,
                        const collection::PrivateKey& newReaderKey, const ID& maintainerID) {
  if (auto st = rewrapContextError(run.ctx); !st) return st;
  const ID parentDirID = collection::ToID(currentDir.id());
  // Inserted before the loop, so a directory that lists itself is caught at its own entry. The set
  // is not emptied on the way back up, so a directory reached through two different parents is
  // caught as well.
  run.walkedDirs.insert(parentDirID);
  auto& stats = run.buildResult.Stats;
  // What the parent knows about an entry, used when an error is turned into a failure. ParentDirID
  // matters most, because the item errors of rewrapDirSnapshotNode do not set it.
  auto fallback = [&](const ID& entryID, std::string type, const ::collection::FSMessage_Dir& dir) {
    return RewrapBuildFailure{.NodeID = entryID,
                              .NodeType = std::move(type),
                              .Phase = "rewrap_dir",
                              .ParentDirID = parentDirID,
                              .ServerMaintainerID = collection::ToID(dir.maintainer_id()),
                              .ReadKeyNodeID = collection::ToID(dir.read_key_node_id())};
  };
  // A child's error ends the walk only when it is a cancellation or a cycle; any other is its
  // failure.
  auto record = [&](const Status& st, RewrapBuildFailure base) -> Status {
    if (st) return {};
    if (isRewrapContextError(st.error()) || st.error().is(errRewrapContentTreeCycle)) return st;
    run.buildResult.addFailure(rewrapFailureFromError(st.error(), std::move(base)));
    return {};
  };

  for (const auto& entry : currentDir.entries()) {
    if (auto st = rewrapContextError(run.ctx); !st) return st;
    const ID entryID = collection::ToID(entry.id());
    // Has to come before the ACL lookup. The maintainer's own directory is an ACL node too, so an
    // entry pointing back to it would otherwise count as a nested node and be skipped when
    // descendants are off.
    if (run.walkedDirs.contains(entryID))
      return fail(Error(errRewrapContentTreeCycle,
                        fmt::format("content tree reaches dir {} more than once (listed again in dir {})",
                                    entryID.UUID(), parentDirID.UUID())));
    // Looked up before the plain directory case, because a nested ACL node also has a directory
    // record. Taken as a plain directory, its key would be moved to the outer maintainer.
    if (auto acl = run.collV2.ACLTree.find(entryID); acl != run.collV2.ACLTree.end()) {
      ++stats.ACLNodesVisited;
      if (!run.options.RewrapDescendantACLNodes) {
        ++stats.SkippedACLNodes;
        logging::UserField(run.userID)
            .WithField("nodeID", maintainerID.UUID())
            .WithField("entryID", entryID.UUID())
            .Info("reached acl node in rewrapping descendants");
        continue;
      }
      const auto* nodeDir = run.snap.GetDir(entryID);
      if (!nodeDir) {
        run.buildResult.addFailure(
            {.NodeID = entryID,
             .NodeType = "acl_dir",
             .Phase = "missing_acl_dir_in_snapshot",
             .Err = Error(fmt::format("acl node dir not found in snapshot {}", entryID.UUID())),
             .ParentDirID = parentDirID,
             .ServerMaintainerID = entryID,
             .ReadKeyNodeID = entryID});
        continue;
      }
      // The nested node's content goes under its own newest reader key; its own key stays.
      auto nodeReaderKey = acl->second.Keys ? acl->second.Keys->ReaderKey(-1) : std::nullopt;
      // From here down entryID is the maintainer, so stale items below are wrapped for the nested
      // node. A node without a reader key gives an error that is recorded, and its siblings are
      // still walked.
      Status st = nodeReaderKey ? rewrapDirEntries(run, *nodeDir, *nodeReaderKey, entryID)
                                : fail(fmt::format("acl node {} has no reader key", entryID.UUID()));
      if (auto out = record(st, fallback(entryID, "acl_dir", *nodeDir)); !out) return out;
      continue;
    }
    if (const auto* dir = run.snap.GetDir(entryID)) {
      ++stats.DirsVisited;
      if (auto out = record(rewrapDir(run, *dir, newReaderKey, maintainerID), fallback(entryID, "dir", *dir)); !out)
        return out;
      continue;
    }
    // Len() > 0 guards the front() below. A file entry without versions falls through to the
    // unknown entries.
    if (const auto* file = run.snap.GetFileIndex(entryID); file && file->Len() > 0) {
      ++stats.FilesVisited;
      auto st = rewrapFileSnapshotNode(run, *file->Versions.front(), parentDirID, newReaderKey, maintainerID);
      // Other errors need no handling here, because the file step records its own outcome and
      // returns only a cancellation.
      if (!st && isRewrapContextError(st.error())) return st;
      continue;
    }
    // Reached by entries that are neither ACL node, directory nor file with a version, such as
    // links. They are logged and the walk goes on.
    run.buildResult.logUnknownSnapshotEntry(entryID, parentDirID, maintainerID);
  }
  return {};
}

}  // namespace zx::csclient
