/*
 * Wraps the keys of a content tree, or of one node, for a new maintaining ACL node and uploads the
 * changes in bulk requests. The order is fixed: validate, fetch a snapshot, build the updates
 * locally, then either stop as a dry run or send the updates chunk by chunk. Chunks are separate
 * requests, so a failure partway leaves the earlier ones applied. Even a run that sends everything
 * it built returns an error when its status is not success, so callers must tell partial success
 * from failure.
 */
#include "drive/filesync_daemon/csclient/rewrap_bulk.hpp"

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "drive/filesync_daemon/csclient/request_support.hpp"
#include "drive/filesync_daemon/csclient/rewrap_support.hpp"
#include "drive/filesync_daemon/csclient/rewrap_walk.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

namespace {

using Clock = std::chrono::steady_clock;
using collection::kNewest;

// The steady clock keeps a change of system time out of the figure. Part milliseconds are cut off:
// 1999 microseconds give 1.
std::int64_t elapsedMilliseconds(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Fits entries written after the build, since the counters come from the build's result.
logging::Entry withBuildCounters(logging::Entry e, const RewrapBuildStats& s) {
  return e.WithField("dirsVisited", s.DirsVisited)
      .WithField("filesVisited", s.FilesVisited)
      .WithField("aclNodesVisited", s.ACLNodesVisited)
      .WithField("updatesBuilt", s.UpdatesBuilt)
      .WithField("failedItems", s.FailedItems)
      .WithField("failedDirs", s.FailedDirs)
      .WithField("failedFiles", s.FailedFiles)
      .WithField("skippedACLNodes", s.SkippedACLNodes)
      .WithField("unknownSnapshotEntries", s.UnknownSnapshotEntries);
}

// The counters of the final entry of a run that got past its build.
logging::Entry withUploadCounters(logging::Entry e, const RewrapBuildStats& s, std::int64_t uploadedChunks) {
  return withBuildCounters(std::move(e), s).WithField("uploadedChunks", uploadedChunks);
}

}  // namespace

// Forwards to the free function, which takes the client as CSClientI and so also works with
// another implementation of that interface.
Status Client::BulkUploadRewrappedContentTree(const Context& ctx, collection::ProgressBar& bar,
                                              const collection::CollectionV2& collV2, const ID& dirID,
                                              const collection::ACLPermission& newMaintainerReaderKey,
                                              const std::string& trace, const RewrapContentTreeOptions& options) {
  return bulkUploadRewrappedContentTree(*this, ctx, bar, collV2, dirID, newMaintainerReaderKey, trace, options);
}

// Rounds up, so a last, shorter chunk is counted: 1200 updates in chunks of 500 give (1200 + 499)
// / 500 = 3, and 1000 give 1499 / 500 = 2. size must be positive; the caller checks this before
// the call.
int rewrapNumChunks(std::int64_t total, std::int64_t size) {
  if (total == 0) return 0;
  return static_cast<int>((total + size - 1) / size);
}

Result<collection::IndexedSnapshot> fetchRewrapSnapshot(CSClientI& ws, collection::ProgressBar& bar,
                                                        const collection::CollectionV2& collV2,
                                                        const ID& targetMaintainerID,
                                                        const RewrapContentTreeOptions& options) {
  // The upload validates the options as well, but this function can be called on its own, and the
  // single-node branch relies on the target id and type in them.
  if (auto st = options.validateSingleNodeTarget(); !st) return fail(st.error());
  const auto& keys = rewrapCollectionKeys(collV2);
  switch (options.Scope) {
    case RewrapScopeContentTree:
      // The walk starts at the maintainer's own id, so in this scope the new maintainer is also
      // the top of the tree that is fetched.
      return ws.DirSnapshot(bar, collV2.GetID(), targetMaintainerID, {}, keys, false, false, false);
    case RewrapScopeSingleNode: {
      auto snap = collection::NewIndexedSnapshot(ws.GetUserID());
      // One node is the whole snapshot, so there are no further pages to announce.
      snap.HasMore = false;
      const auto accessKey = keys.AccessKey(kNewest);
      if (options.TargetNodeType == ::collection::FILE) {
        auto file = ws.FetchFileV2(collV2.GetID(), options.TargetNodeID, accessKey, false);
        if (!file) return fail(file.error());
        snap.AddFile(std::move(*file));
      } else {
        // Types other than FILE take this branch. The directory is fetched without its entries, so
        // its children stay out of the snapshot and are not rewrapped.
        auto dir = ws.FetchDirWithoutEntriesV2(collV2.GetID(), options.TargetNodeID, accessKey);
        if (!dir) return fail(dir.error());
        snap.AddDir(std::move(*dir));
      }
      return snap;
    }
    default:
      return fail(fmt::format("unknown rewrap content tree scope {}", options.Scope));
  }
}

// Cancellation is checked before the snapshot and before each chunk, and ctx is passed to the
// build as well. Nothing already uploaded is undone when the run stops early.
Status bulkUploadRewrappedContentTree(CSClientI& ws, const Context& ctx, collection::ProgressBar& bar,
                                      const collection::CollectionV2& collV2, const ID& dirID,
                                      const collection::ACLPermission& newMaintainerReaderKey,
                                      const std::string& trace, const RewrapContentTreeOptions& options) {
  const auto start = Clock::now();
  // These fields tie the entries of one run together. base is const and WithField hands back a new
  // entry, so fields added for one phase do not leak into the next.
  const auto base = logging::UserField(ws.GetUserID())
                        .WithField("trace", trace)
                        .WithField("collID", collV2.GetID().UUID())
                        .WithField("targetNodeID", options.targetNodeID(dirID).UUID())
                        .WithField("targetMaintainerID", dirID.UUID())
                        .WithField("rewrapScope", options.Scope)
                        .WithField("targetNodeType", ::collection::FSType_Name(options.TargetNodeType))
                        .WithField("rewrapDescendantACLNodes", options.RewrapDescendantACLNodes);
  // The elapsed time is read when the lambda is called and counts from the start of the whole run,
  // unlike the phase entries, which have their own start times.
  auto done = [&](std::string_view status) {
    return base.WithField("event", "rewrap_done")
        .WithField("elapsedMs", elapsedMilliseconds(start))
        .WithField("status", std::string(status));
  };
  auto failed = [&](const Error& err) { return done(kRewrapStatusFailed).WithError(err); };

  // Checked here, before the fetch repeats it, so that a bad target is logged as such and not as a
  // failed snapshot.
  if (auto st = options.validateSingleNodeTarget(); !st) {
    failed(st.error()).Error("invalid rewrap target");
    return st;
  }
  if (auto err = ctx.err()) {
    failed(*err).Warn("rewrap canceled before snapshot");
    return fail(*err);
  }
  // Nothing says what a walk without the new maintainer's reader key should wrap for: refuse
  // before anything is fetched.
  const auto newReaderKey = newMaintainerReaderKey.ReaderKey(kNewest);
  if (!newReaderKey) {
    Error err(fmt::format("new maintainer {} has no reader key", dirID.UUID()));
    failed(err).Error("invalid rewrap target");
    return fail(std::move(err));
  }

  const auto snapStart = Clock::now();
  auto snap = fetchRewrapSnapshot(ws, bar, collV2, dirID, options);
  if (!snap) {
    failed(snap.error()).Error("failed to fetch rewrap snapshot");
    return fail(snap.error());
  }
  base.WithField("event", "rewrap_snapshot_done")
      .WithField("elapsedMs", elapsedMilliseconds(snapStart))
      .WithField("numDirs", static_cast<std::int64_t>(snap->Dirs.size()))
      .WithField("numFiles", static_cast<std::int64_t>(snap->Files.size()))
      .WithField("numLinks", static_cast<std::int64_t>(snap->Links.size()))
      .WithField("hasMorePages", snap->HasMore)
      .Info("rewrap snapshot fetched");
  base.WithField("newMaintainerNumReadKeys", static_cast<std::int64_t>(newMaintainerReaderKey.ReaderKeys.size()))
      .WithField("snap", snap->String())
      .Info("");

  const auto buildStart = Clock::now();
  // The build gets no client, only the snapshot, the collection and the new reader key. Items that
  // fail inside it can end up in the counters and the status, while an error returned here stops
  // the run before any upload.
  auto built = rewrapContentTreeUnderNewMaintainer(ctx, *snap, collV2, *newReaderKey, dirID, trace, ws.GetUserID(),
                                                   options);
  if (!built) {
    failed(built.error()).WithField("aclTree", collV2.ACLTree.String()).Error("failed to build rewrap content tree");
    return fail(built.error());
  }
  auto& result = *built;
  const auto& updates = result.BulkUpload.Updates;
  // Filled in here, before the counters are logged and the status is asked for.
  result.Stats.UpdatesBuilt = static_cast<std::int64_t>(updates.size());
  const std::string status = result.status();
  withBuildCounters(base, result.Stats)
      .WithField("event", "rewrap_build_done")
      .WithField("elapsedMs", elapsedMilliseconds(buildStart))
      .WithField("status", status)
      .Info("rewrap build completed");

  // The chunk count divides by this value, so zero or less must stop the run. The check stands
  // before the dry run because that reports a chunk count too.
  const std::int64_t size = ws.GetMaxBulkUpdateActions();
  if (size <= 0) {
    Error err(fmt::format("maxBulkUpdateActions must be positive, got {}", size));
    withBuildCounters(failed(err), result.Stats).Error("invalid rewrap chunk configuration");
    return fail(std::move(err));
  }
  const int totalChunks = rewrapNumChunks(static_cast<std::int64_t>(updates.size()), size);

  // A dry run has fetched and built everything but sends nothing, so its partial-success error
  // reports 0 uploaded chunks out of the total.
  if (options.DryRun) {
    withBuildCounters(base, result.Stats)
        .WithField("event", "rewrap_dry_run_done")
        .WithField("elapsedMs", elapsedMilliseconds(start))
        .WithField("totalChunks", static_cast<std::int64_t>(totalChunks))
        .WithField("status", status)
        .Info("rewrap dry run completed");
    if (status == kRewrapStatusSuccess) return {};
    return fail(newRewrapPartialSuccessError(result, 0, totalChunks));
  }

  // The chunks are added to the bar's present total, because the snapshot was given the same bar
  // and may already have counted steps on it.
  bar.ChangeMax(bar.Total() + totalChunks);
  for (int i = 0; i < totalChunks; ++i) {
    // Chunks 0 to i - 1 have been sent at this point, so i is also the number of uploaded chunks:
    // a cancel seen at i = 2 reports 2.
    if (auto err = ctx.err()) {
      withUploadCounters(failed(*err), result.Stats, i).Warn("rewrap canceled before chunk upload");
      return fail(*err);
    }
    const auto first = updates.begin() + static_cast<std::ptrdiff_t>(i) * size;
    const auto last = std::min(first + size, updates.end());
    // An index below totalChunks leaves at least one update in the chunk, which front and back
    // below depend on.
    const std::vector<::collection::FSRequest_Update> chunk(first, last);

    auto req = newClientRequest(ws, ::collection::BULK_UPDATE);
    req.set_collection_id(collV2.GetID().str());
    for (const auto& u : chunk) *req.mutable_bulk_update()->add_updated_entries() = u;
    auto signKeys = ACLNodeACLWriteSignature(rewrapCollectionKeys(collV2), newMaintainerReaderKey, dirID);
    if (!signKeys) return fail(signKeys.error());
    // The additional keys gathered by the build go on every chunk, whichever updates it holds,
    // since the result does not say which update needs which key.
    signKeys->insert(signKeys->end(), result.AdditionalACLSignKeys.begin(), result.AdditionalACLSignKeys.end());

    const auto chunkStart = Clock::now();
    const auto chunkEntry = base.WithField("chunkIndex", static_cast<std::int64_t>(i))
                                .WithField("totalChunks", static_cast<std::int64_t>(totalChunks))
                                .WithField("chunkSize", static_cast<std::int64_t>(chunk.size()));
    chunkEntry.WithField("event", "rewrap_chunk_start")
        .WithField("firstUpdateID", rewrapUpdateID(&chunk.front()))
        .WithField("lastUpdateID", rewrapUpdateID(&chunk.back()))
        .Info("rewrap chunk upload started");
    // The first refused chunk ends the run and later ones are not tried. Two entries are logged:
    // one with the ids of this chunk's updates, then the final one for the run with i as the
    // number of chunks uploaded before it.
    if (auto sent = ws.CallAndCheckStatus(req, *signKeys); !sent) {
      chunkEntry.WithField("event", "rewrap_chunk_failed")
          .WithField("elapsedMs", elapsedMilliseconds(chunkStart))
          .WithField("failedChunkUpdateIDs", fmt::format("[{}]", fmt::join(rewrapUpdateIDs(chunk), " ")))
          .WithError(sent.error())
          .Error("rewrap chunk upload failed");
      withUploadCounters(failed(sent.error()), result.Stats, i).Error("rewrap failed");
      return fail(sent.error());
    }
    chunkEntry.WithField("event", "rewrap_chunk_done")
        .WithField("elapsedMs", elapsedMilliseconds(chunkStart))
        .Info("rewrap chunk upload completed");
    // The chunk is applied on the server: a display that cannot draw the step must not leave
    // the rest of a half-applied rewrap unsent.
    if (auto st = bar.Add(1); !st)
      base.WithError(st.error()).WithField("chunkIndex", static_cast<std::int64_t>(i)).Warn("rewrap progress update failed");
  }
  // Reached when all chunks were accepted, and also when there were no updates and the loop did
  // not run. The status still comes from the build, so it can be a partial success here.
  withUploadCounters(done(status), result.Stats, totalChunks).Info("rewrap completed");
  if (status == kRewrapStatusSuccess) return {};
  // Both counts are equal because the upload itself was complete; the error stands for what the
  // build could not include.
  return fail(newRewrapPartialSuccessError(result, totalChunks, totalChunks));
}

}  // namespace zx::csclient
