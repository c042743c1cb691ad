/*
 * Moves one file's block keys from the reader keys they are wrapped for to the new maintainer's
 * key, and adds the result to the run's bulk upload as a single REWRAP update.
 * rewrapFileSnapshotNode decides whether a file needs this and finds its old keys;
 * rewrapFileWithOptions then spreads the blocks over workers that share one fileRewrap. Each
 * worker fills the slot of its own block, and the update is built from the slots after the workers
 * are done. A file that cannot be rewrapped is recorded in the build result and leaves no update
 * behind, while context errors go back to the caller.
 */
#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "common/workers.hpp"
#include "drive/filesync_daemon/csclient/rewrap_read_keys.hpp"
#include "drive/filesync_daemon/csclient/rewrap_walk.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::csclient {

namespace {

// Block keys of one file are rewrapped on at most this many threads: a file of thousands of
// blocks must not take a thread per block.
constexpr std::size_t kRewrapBlockWorkers = 8;

using BlockUpdate = ::collection::FSRequest_Update_BlockUpdate;

// One file's block tasks: their slots, and the first failure, which stops the rest.
struct fileRewrap {
  // The reference members are borrowed from the arguments of rewrapFileWithOptions, so this object
  // must not outlive that call.
  const ::collection::FSMessage_File& file;
  const collection::PermissionRoleKey& readerKeys;
  const collection::PrivateKey& newReaderKey;
  const ID& maintainerID;
  const std::string& trace;
  const std::string& userID;
  const RewrapContentTreeOptions& options;
  Cancellable cancel;
  // One entry per block, sized before the workers start. Workers write different elements and the
  // vector does not grow meanwhile, so no lock is needed.
  std::vector<std::optional<BlockUpdate>> slots;
  std::once_flag firstFailure;
  // Written inside call_once and read after the workers have finished; empty means that no block
  // failed.
  std::optional<Error> firstError;

  ID fileID() const { return collection::ToID(file.id()); }
  ID readKeyNodeID() const { return collection::ToID(file.read_key_node_id()); }

  // Only the first failing block of the file logs and is recorded; it cancels the others.
  void failBlock(std::size_t i, std::string phase, Error err, const char* logMessage, bool logKeyVersion,
                 bool logNumBlocks) {
    // First means first in time, not the lowest index: if blocks 7 and 2 both fail and 7 gets here
    // sooner, the error names block 7.
    std::call_once(firstFailure, [&] {
      const auto& b = file.data(static_cast<int>(i));
      const std::uint64_t keyVersion = b.has_wrapped_key() ? b.wrapped_key().key_version() : 0;
      // A null message records the failure without a log entry; the wrap failures and an id that
      // is not valid hex use this.
      if (logMessage) {
        auto entry = logging::UserField(userID)
                         .WithError(err)
                         .WithField("trace", trace)
                         .WithField("fileID", fileID().UUID())
                         .WithField("blockID", b.id())
                         .WithField("blockIndex", static_cast<std::int64_t>(i))
                         .WithField("blockType", ::collection::FSBlockType_Name(b.block_type()));
        if (logKeyVersion) entry = entry.WithField("wrappedKeyVersion", keyVersion);
        if (logNumBlocks) entry = entry.WithField("numBlocks", static_cast<std::int64_t>(file.data_size()));
        entry.WithField("readKeyNodeID", readKeyNodeID().UUID())
            .WithField("newMaintainerID", maintainerID.UUID())
            .Error(logMessage);
      }
      firstError = newRewrapItemError({.NodeID = fileID(),
                                       .NodeType = "file",
                                       .Phase = std::move(phase),
                                       .Err = std::move(err),
                                       .ServerMaintainerID = collection::ToID(file.maintainer_id()),
                                       .ReadKeyNodeID = readKeyNodeID(),
                                       .BlockID = b.id(),
                                       .BlockIndex = static_cast<std::int64_t>(i),
                                       .BlockType = b.block_type(),
                                       .WrappedKeyVersion = keyVersion,
                                       .NumBlocks = file.data_size()});
      // Blocks not yet started are skipped from here on; a block already running finishes, and its
      // result is dropped with the rest of the file.
      cancel.cancel();
    });
  }

  std::string during(std::string_view what, const ::collection::FSMessage_Block& b) const {
    return fmt::format("{} fileID={} blockID={} readKeyNodeID={} newMaintainerID={}", what, fileID().UUID(), b.id(),
                       readKeyNodeID().UUID(), maintainerID.UUID());
  }

  void runBlock(std::size_t i) {
    if (cancel.ctx.done()) return;
    const auto& b = file.data(static_cast<int>(i));
    // A block without a wrapped key fails the whole file instead of being left out, since the
    // update carries one entry for each block.
    if (!b.has_wrapped_key()) {
      failBlock(i, "unwrap_file_block_key",
                Error("rewrapFile.currentWrappedKey=nil")
                    .wrap(fmt::format("failed to rewrap file {} block {}", fileID().UUID(), b.id())),
                "failed to rewrap file block", false, true);
      return;
    }
    auto fileKey = rewrapUnwrapFSKWithOptions(b.wrapped_key(), readerKeys, userID, options);
    if (!fileKey) {
      failBlock(i, "unwrap_file_block_key",
                fileKey.error().wrap(during("failed to unwrap file block during rewrap", b)),
                "failed to unwrap file block during rewrap", true, true);
      return;
    }
    const auto newPublic = newReaderKey.Public();
    auto newWrappedKey = collection::WrapFSK(*fileKey, *newPublic);
    if (!newWrappedKey) {
      failBlock(i, "wrap_file_block_key", newWrappedKey.error(), nullptr, false, false);
      return;
    }
    BlockUpdate update;
    update.set_block_id(b.id());
    *update.mutable_rewrapped_key() = std::move(*newWrappedKey);
    // A pointer block keeps its target in its id, which is wrapped with the same reader keys as
    // the block key. The id therefore has to be opened and wrapped again too, or the holder of the
    // new key could open the block key but not the pointer.
    if (b.block_type() == ::collection::POINTER) {
      auto raw = hex::decode(b.id());
      if (!raw) {
        failBlock(i, "unwrap_pointer_block_id", raw.error().wrap(fmt::format("invalid pointer block id {}", b.id())),
                  nullptr, false, false);
        return;
      }
      ::collection::FSWrappedKey wrappedID;
      // The id holds only the wrapped bytes, so the key version comes from the block's wrapped
      // key.
      wrappedID.set_key_version(b.wrapped_key().key_version());
      wrappedID.set_wrapped_key(std::move(*raw));
      auto pointer = rewrapUnwrapFSKWithOptions(wrappedID, readerKeys, userID, options);
      if (!pointer) {
        failBlock(i, "unwrap_pointer_block_id",
                  pointer.error().wrap(during("failed to unwrap pointer block id during rewrap", b)),
                  "failed to unwrap pointer block id during rewrap", true, false);
        return;
      }
      auto newID = newPublic->Wrap(*pointer);
      if (!newID) {
        failBlock(i, "wrap_file_block_key", newID.error(), nullptr, false, false);
        return;
      }
      // The new id again stores only the bytes. Its version can be read from rewrapped_key because
      // both were wrapped with the same newPublic.
      update.set_new_block_id(hex::encode(newID->wrapped));
    }
    // The slot is set only once the key and, for a pointer, the new id are both ready, so a filled
    // slot is a complete block update.
    slots[i] = std::move(update);
  }
};

}  // namespace

// Either appends one complete update to bulkUpdate or returns an error with bulkUpdate unchanged,
// because the append comes after the last check that can fail.
Status rewrapFileWithOptions(const Context& parentCtx, const ::collection::FSMessage_File& currentFile,
                             const collection::PermissionRoleKey& originalReaderKey,
                             const collection::PrivateKey& newReaderKey, const collection::Version& newVersion,
                             const ID& maintainerID, collection::BulkUpload& bulkUpdate, const std::string& trace,
                             const std::string& userID, const RewrapContentTreeOptions& options) {
  fileRewrap work{currentFile, originalReaderKey, newReaderKey, maintainerID, trace, userID, options,
                  with_cancel(parentCtx)};
  // Cancels the derived context on every way out. It is declared after work, so it is destroyed
  // first and its reference to the cancel function is still valid.
  struct CancelOnExit {
    const CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } cancelOnExit{work.cancel.cancel};
  if (auto st = rewrapContextError(work.cancel.ctx); !st) return st;

  const auto count = static_cast<std::size_t>(currentFile.data_size());
  work.slots.resize(count);
  // A file of 3 blocks gets 3 workers and one of 5000 gets 8. The lines after this call read the
  // slots and firstError without a lock, so they depend on the workers having finished.
  ForEachOnWorkers(count, std::min(count, kRewrapBlockWorkers), [&](std::size_t, std::size_t i) {
    if (work.cancel.ctx.done()) return false;
    work.runBlock(i);
    return true;
  });
  // The block error is checked before the context because it says which block failed and why.
  if (work.firstError) return fail(*work.firstError);
  // If the parent context ends midway, blocks are skipped without firstError being set. Returning
  // here keeps the loop below from dereferencing empty slots.
  if (auto st = rewrapContextError(parentCtx); !st) return st;

  auto& update = bulkUpdate.Updates.emplace_back();
  update.set_id(currentFile.id());
  update.set_old_version(currentFile.version());
  update.set_new_version(newVersion.str());
  auto* change = update.add_changes();
  change->set_op(::collection::FSRequest_Update::REWRAP);
  // Slots follow block order, so the entries do too, whatever order the workers finished in.
  for (auto& slot : work.slots) *change->add_block_updates() = std::move(*slot);
  // Names the new maintainer as the read key node, which is what a later run compares to decide
  // whether the file is current.
  change->set_read_key_node_id(maintainerID.str());
  return {};
}

// Probes the first wrapped block key only and says nothing about later blocks. A file without any
// wrapped key counts as readable, since there is nothing to open; a node that is not in the tree
// or has no keys gives false, which lets the rewrap go ahead.
bool rewrapFileBlocksAreReadableWithCurrentMaintainer(const collection::CollectionV2& collV2,
                                                      const ::collection::FSMessage_File& file,
                                                      const ID& readKeyNodeID, const std::string& userID,
                                                      const RewrapContentTreeOptions& options) {
  const auto* probe = rewrapFileProbeWrappedKey(file);
  if (!probe) return true;
  auto node = collV2.ACLTree.find(readKeyNodeID);
  if (node == collV2.ACLTree.end() || !node->second.Keys) return false;
  return rewrapUnwrapFSKWithOptions(*probe, node->second.Keys->ReaderKeys, userID, options).has_value();
}

// Returns an error only when the context ended. Other failures are added to the build result and
// reported as success, so that one bad file does not end the run.
Status rewrapFileSnapshotNode(const rewrapRun& run, const ::collection::FSMessage_File& currentFile,
                              const ID& parentDirID, const collection::PrivateKey& newReaderKey,
                              const ID& maintainerID) {
  const ID fileID = collection::ToID(currentFile.id());
  const ID readKeyNodeID = collection::ToID(currentFile.read_key_node_id());
  const ID serverMaintainerID = collection::ToID(currentFile.maintainer_id());
  const auto base = logging::UserField(run.userID)
                        .WithField("trace", run.trace)
                        .WithField("serverMaintainerID", serverMaintainerID.UUID())
                        .WithField("newMaintainerID", maintainerID.UUID());
  // A matching node ID is enough to skip the file when the fallback is off. With it on, the probed
  // key must also open, so a file that names the new node but still holds an old key is rewrapped.
  if (readKeyNodeID == maintainerID) {
    if (!run.options.EnableReadKeyFallbackResolution ||
        rewrapFileBlocksAreReadableWithCurrentMaintainer(run.collV2, currentFile, readKeyNodeID, run.userID,
                                                         run.options))
      return {};
    base.WithField("readKeyNodeID", readKeyNodeID.UUID())
        .WithField("fileID", fileID.UUID())
        .Warn("rewrap file has stale block key despite current read key node");
  } else {
    base.WithField("pastMaintainerID", readKeyNodeID.UUID()).WithField("fileID", fileID.UUID()).Info("");
  }

  auto failure = [&](std::string phase, Error err) {
    return RewrapBuildFailure{.NodeID = fileID,
                              .NodeType = "file",
                              .Phase = std::move(phase),
                              .Err = std::move(err),
                              .ParentDirID = parentDirID,
                              .ServerMaintainerID = serverMaintainerID,
                              .ReadKeyNodeID = readKeyNodeID};
  };
  auto readerKeys = rewrapFileOriginalReaderKeys(run.collV2, currentFile, fileID, parentDirID, maintainerID,
                                                 run.trace, run.userID, run.options);
  if (readerKeys.failure) {
    run.buildResult.addFailure(std::move(*readerKeys.failure));
    return {};
  }
  auto newVersion = collection::NewVer();
  if (!newVersion) {
    run.buildResult.addFailure(failure("rewrap_file", newVersion.error()));
    return {};
  }
  auto& updates = run.buildResult.BulkUpload.Updates;
  // Marks where this file's update would start, so that a later failure can cut the list back to
  // this length.
  const auto before = updates.size();
  // The keys are absent when no block has a wrapped key. The empty set then does no harm: a file
  // without blocks needs none, and a block without a wrapped key fails before the keys are used.
  auto st = rewrapFileWithOptions(run.ctx, currentFile, readerKeys.keys.value_or(collection::PermissionRoleKey{}),
                                  newReaderKey, *newVersion, maintainerID, run.buildResult.BulkUpload, run.trace,
                                  run.userID, run.options);
  if (!st) {
    if (isRewrapContextError(st.error())) return st;
    updates.resize(before);
    run.buildResult.addFailure(rewrapFailureFromError(st.error(), failure("rewrap_file", st.error())));
    return {};
  }
  // Runs after the update was added, so a failure here has to take that update out again: with 12
  // updates before this file, the list goes from 13 back to 12.
  if (auto collected = run.signatureCollector.collectIfNeeded(fileID, maintainerID, serverMaintainerID); !collected) {
    updates.resize(before);
    run.buildResult.addFailure(failure("missing_past_maintainer", collected.error()));
  }
  return {};
}

// A target that is not in the snapshot, or is of another type, is an error of the whole call,
// because there is nothing else to rewrap. A target that is found but fails is recorded like any
// other item.
Status rewrapSingleSnapshotNode(const rewrapRun& run, const collection::PrivateKey& newReaderKey,
                                const ID& maintainerID) {
  const ID target = run.options.targetNodeID(maintainerID);
  switch (run.options.TargetNodeType) {
    case ::collection::DIR: {
      const auto* dir = run.snap.GetDir(target);
      if (!dir) return fail(fmt::format("single-node rewrap dir target not found in snapshot {}", target.UUID()));
      ++run.buildResult.Stats.DirsVisited;
      auto st = rewrapDirSnapshotNode(run, *dir, newReaderKey, maintainerID);
      // The directory function returns its item errors, so they are recorded here; the file
      // function below records its own.
      if (st) return {};
      if (isRewrapContextError(st.error())) return st;
      run.buildResult.addFailure(
          rewrapFailureFromError(st.error(), {.NodeID = target,
                                              .NodeType = "dir",
                                              .Phase = "rewrap_dir",
                                              .ServerMaintainerID = collection::ToID(dir->maintainer_id()),
                                              .ReadKeyNodeID = collection::ToID(dir->read_key_node_id())}));
      return {};
    }
    case ::collection::FILE: {
      const auto* file = run.snap.GetFileIndex(target);
      if (!file || file->Len() == 0)
        return fail(fmt::format("single-node rewrap file target not found in snapshot {}", target.UUID()));
      ++run.buildResult.Stats.FilesVisited;
      // Only the front version is rewrapped. No parent directory is passed, so a failure recorded
      // for this file carries an empty ParentDirID.
      return rewrapFileSnapshotNode(run, *file->Versions.front(), ID{}, newReaderKey, maintainerID);
    }
    default:
      return fail(fmt::format("single-node rewrap target node type must be DIR or FILE, got {}",
                              ::collection::FSType_Name(run.options.TargetNodeType)));
  }
}

}  // namespace zx::csclient
