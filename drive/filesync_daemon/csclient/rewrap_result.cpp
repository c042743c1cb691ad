/*
 * Gathers what a content-tree rewrap had to skip and turns it into a status, a result and an
 * error. newRewrapBuildResult sets the identity of the run; addFailure and logUnknownSnapshotEntry
 * then keep counters, lists and log in step. operationResult copies that state together with the
 * upload counts, and newRewrapPartialSuccessError carries the copy as the detail of an error, from
 * which both the one-line text and the longer report are made. A single failure can also travel as
 * an error: newRewrapItemError packs it and rewrapFailureFromError unpacks it.
 */
#include "drive/filesync_daemon/csclient/rewrap_result.hpp"

#include <fmt/format.h>

#include "common/quote.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::csclient {

// Only scope 1 is checked; any other value passes without a look at the target. The ID is tested
// before the type, so a target with neither in order is reported for its ID.
Status RewrapContentTreeOptions::validateSingleNodeTarget() const {
  if (!singleNode()) return {};
  if (TargetNodeID.IsZero()) return fail("single-node rewrap requires target node ID");
  const auto type = static_cast<unsigned>(TargetNodeType);
  if (type != ::collection::FILE && type != ::collection::DIR)
    return fail(fmt::format("single-node rewrap target node type must be DIR or FILE, got {}",
                            ::collection::FSType_Name(TargetNodeType)));
  return {};
}

// A single-node scope with a zero target yields the maintainer here rather than an error;
// rejecting that case is left to validateSingleNodeTarget.
ID RewrapContentTreeOptions::targetNodeID(const ID& maintainerID) const {
  return singleNode() && !TargetNodeID.IsZero() ? TargetNodeID : maintainerID;
}

// The IDs, trace and user are stored once, so that log entries and the final result of one run
// agree. Lists start empty and counters at zero.
RewrapBuildResult newRewrapBuildResult(const ID& collID, const ID& targetNodeID, const ID& targetMaintainerID,
                                       std::string trace, std::string userID, const RewrapContentTreeOptions& options) {
  RewrapBuildResult r;
  r.trace = std::move(trace);
  r.userID = std::move(userID);
  r.collID = collID;
  r.targetNodeID = targetNodeID;
  r.targetMaintainerID = targetMaintainerID;
  r.options = options;
  return r;
}

void RewrapBuildResult::addFailure(RewrapBuildFailure failure) {
  // This has to come first: the log entry below dereferences Err, and the stored failure keeps the
  // default text for later reports.
  if (!failure.Err) failure.Err = Error("rewrap item failed");
  ++Stats.FailedItems;
  // A type other than these three raises only the total. One each of file, dir, acl_dir and link
  // gives 4 failed items, 1 file and 2 dirs, so the parts need not add up to the total.
  if (failure.NodeType == "file") ++Stats.FailedFiles;
  if (failure.NodeType == "dir" || failure.NodeType == "acl_dir") ++Stats.FailedDirs;

  auto entry = logging::UserField(userID)
                   .WithError(*failure.Err)
                   .WithField("event", "rewrap_item_failed")
                   .WithField("trace", trace)
                   .WithField("collID", collID.UUID())
                   .WithField("targetNodeID", targetNodeID.UUID())
                   .WithField("targetMaintainerID", targetMaintainerID.UUID())
                   .WithField("itemID", failure.NodeID.UUID())
                   .WithField("itemType", failure.NodeType)
                   .WithField("phase", failure.Phase)
                   .WithField("rewrapDescendantACLNodes", options.RewrapDescendantACLNodes);
  // Optional IDs are logged only when set, so a missing field means "not known" and no zero UUID
  // turns up in the log.
  if (!failure.ParentDirID.IsZero()) entry = entry.WithField("parentDirID", failure.ParentDirID.UUID());
  if (!failure.ServerMaintainerID.IsZero())
    entry = entry.WithField("serverMaintainerID", failure.ServerMaintainerID.UUID());
  if (!failure.ReadKeyNodeID.IsZero()) entry = entry.WithField("readKeyNodeID", failure.ReadKeyNodeID.UUID());
  // The block ID decides for the whole group, because 0 is a valid index or version and cannot
  // mark an absent one. Without a block ID, the other block values stay in the stored failure but
  // are not logged.
  if (!failure.BlockID.empty()) {
    entry = entry.WithField("blockID", failure.BlockID)
                .WithField("blockIndex", failure.BlockIndex)
                .WithField("blockType", ::collection::FSBlockType_Name(failure.BlockType))
                .WithField("wrappedKeyVersion", failure.WrappedKeyVersion)
                .WithField("numBlocks", failure.NumBlocks);
  }
  entry.Error("rewrap item failed");
  // The move comes last, since the log entry above still reads from the failure.
  Failures.push_back(std::move(failure));
}

void RewrapBuildResult::logUnknownSnapshotEntry(const ID& entryID, const ID& parentDirID, const ID& maintainerID) {
  // Counter and list must grow together: status() reads the counter, while the report prints its
  // lines from the list. FailedItems stays as it is, because an unknown entry is not a failed one.
  ++Stats.UnknownSnapshotEntries;
  UnknownSnapshotEntries.push_back({entryID, parentDirID, maintainerID});
  logging::UserField(userID)
      .WithField("event", "rewrap_unknown_snapshot_entry")
      .WithField("trace", trace)
      .WithField("collID", collID.UUID())
      .WithField("targetNodeID", targetNodeID.UUID())
      .WithField("targetMaintainerID", targetMaintainerID.UUID())
      .WithField("parentDirID", parentDirID.UUID())
      .WithField("entryID", entryID.UUID())
      .WithField("newMaintainerID", maintainerID.UUID())
      .WithField("rewrapDescendantACLNodes", options.RewrapDescendantACLNodes)
      .Warn("unknown snapshot entry encountered during rewrap");
}

// Skipped ACL nodes do not affect the status, and kRewrapStatusFailed is not returned from here.
std::string RewrapBuildResult::status() const {
  return std::string(!Failures.empty() || Stats.UnknownSnapshotEntries > 0 ? kRewrapStatusSuccessWithSkips
                                                                           : kRewrapStatusSuccess);
}

// Takes a snapshot: the lists are copied, so later changes to the build result do not show in it.
// The updates and the extra signing keys are not carried over.
RewrapOperationResult RewrapBuildResult::operationResult(std::int64_t uploadedChunks, std::int64_t totalChunks) const {
  RewrapOperationResult r;
  r.Trace = trace;
  r.CollID = collID;
  r.TargetNodeID = targetNodeID;
  r.TargetMaintainerID = targetMaintainerID;
  r.RewrapDescendantACLNodes = options.RewrapDescendantACLNodes;
  r.Status = status();
  r.Stats = Stats;
  r.UploadedChunks = uploadedChunks;
  r.TotalChunks = totalChunks;
  r.Failures = Failures;
  r.UnknownSnapshotEntries = UnknownSnapshotEntries;
  return r;
}

Error newRewrapItemError(RewrapBuildFailure failure) {
  // The text and the cause are taken from Err here, before the next statement moves the failure
  // into the detail.
  Error err = failure.Err ? failure.Err->wrap_as(failure.Err->message()) : Error("rewrap item failed");
  return std::move(err).with_detail(std::make_shared<const rewrapItemError>(std::move(failure)));
}

// The item's own values win, since they were recorded closer to the fault. For example, an item
// with node 9 and no parent, folded with a fallback of node 1 and parent 2, gives node 9 and
// parent 2.
RewrapBuildFailure rewrapFailureFromError(const Error& err, RewrapBuildFailure fallback) {
  const auto* item = err.detail<rewrapItemError>();
  if (!item) {
    // An error without an item record becomes the cause, replacing any Err the fallback already
    // had.
    fallback.Err = err;
    return fallback;
  }
  RewrapBuildFailure out = item->failure;
  auto fillID = [](ID& field, const ID& from) {
    if (field.IsZero()) field = from;
  };
  auto fillText = [](std::string& field, const std::string& from) {
    if (field.empty()) field = from;
  };
  // Only these IDs and texts are filled in. Block fields stay as the item has them, so block data
  // in the fallback is not used once an item record is found.
  fillID(out.NodeID, fallback.NodeID);
  fillText(out.NodeType, fallback.NodeType);
  fillText(out.Phase, fallback.Phase);
  fillID(out.ParentDirID, fallback.ParentDirID);
  fillID(out.ServerMaintainerID, fallback.ServerMaintainerID);
  fillID(out.ReadKeyNodeID, fallback.ReadKeyNodeID);
  // Reached when the item was packed without an Err; the whole error then serves as the cause.
  if (!out.Err) out.Err = err;
  return out;
}

// The numbers come from the counters, not from the list sizes. This text also becomes the message
// of the error built in newRewrapPartialSuccessError.
std::string RewrapPartialSuccessError::Error() const {
  const auto& s = Result.Stats;
  return fmt::format(
      "rewrap completed with skipped items: status={} failedItems={} failedDirs={} failedFiles={} "
      "unknownSnapshotEntries={} updatesBuilt={} uploadedChunks={} totalChunks={}",
      Result.Status, s.FailedItems, s.FailedDirs, s.FailedFiles, s.UnknownSnapshotEntries, s.UpdatesBuilt,
      Result.UploadedChunks, Result.TotalChunks);
}

// Gives one entry per failure in the recorded order, without any limit. The error is flattened to
// its text, empty if there was none.
std::vector<RewrapRemainingStaleNode> RewrapPartialSuccessError::RemainingStaleNodes() const {
  std::vector<RewrapRemainingStaleNode> out;
  out.reserve(Result.Failures.size());
  for (const auto& f : Result.Failures)
    out.push_back({f.NodeID, f.NodeType, f.Phase, f.ParentDirID, f.ServerMaintainerID, f.ReadKeyNodeID, f.BlockID,
                   f.Err ? f.Err->message() : std::string()});
  return out;
}

std::string RewrapPartialSuccessError::Report(int maxItems) const {
  const auto& s = Result.Stats;
  std::string out = fmt::format(
      "*** Rewrap completed with skipped items: status={} collID={} targetNodeID={} updatesBuilt={} "
      "uploadedChunks={}/{} failedItems={} failedDirs={} failedFiles={} unknownSnapshotEntries={}",
      Result.Status, Result.CollID.UUID(), Result.TargetNodeID.UUID(), s.UpdatesBuilt, Result.UploadedChunks,
      Result.TotalChunks, s.FailedItems, s.FailedDirs, s.FailedFiles, s.UnknownSnapshotEntries);

  const auto stale = RemainingStaleNodes();
  if (!stale.empty()) {
    out += "\nRemaining stale nodes:";
    const int total = static_cast<int>(stale.size());
    // The limit shortens the list but not the counts in the heading: 25 failures with a limit of
    // 20 print 20 lines and "5 more".
    const int shown = rewrapReportLimit(total, maxItems);
    for (int i = 0; i < shown; ++i) {
      const auto& n = stale[static_cast<std::size_t>(i)];
      out += fmt::format("\n  - nodeID={} nodeType={} phase={}", n.NodeID.UUID(), n.NodeType, n.Phase);
      if (!n.ParentDirID.IsZero()) out += " parentDirID=" + n.ParentDirID.UUID();
      if (!n.ServerMaintainerID.IsZero()) out += " serverMaintainerID=" + n.ServerMaintainerID.UUID();
      if (!n.ReadKeyNodeID.IsZero()) out += " readKeyNodeID=" + n.ReadKeyNodeID.UUID();
      if (!n.BlockID.empty()) out += " blockID=" + n.BlockID;
      // The message is free text, so it is quoted to set it apart from the key=value fields around
      // it.
      if (!n.Error.empty()) out += " error=" + quote(n.Error);
    }
    if (shown < total) out += fmt::format("\n  ... {} more stale nodes omitted", total - shown);
  }

  const auto& unknown = Result.UnknownSnapshotEntries;
  if (!unknown.empty()) {
    out += "\nUnknown snapshot entries:";
    const int total = static_cast<int>(unknown.size());
    // The limit applies afresh to this list, so a limit of 20 allows up to 40 lines in all.
    const int shown = rewrapReportLimit(total, maxItems);
    for (int i = 0; i < shown; ++i) {
      const auto& e = unknown[static_cast<std::size_t>(i)];
      out += fmt::format("\n  - entryID={} parentDirID={} maintainerID={}", e.EntryID.UUID(), e.ParentDirID.UUID(),
                         e.MaintainerID.UUID());
    }
    if (shown < total) out += fmt::format("\n  ... {} more unknown snapshot entries omitted", total - shown);
  }
  return out;
}

// The detail is built first because the error's message is taken from it; text and report thus
// rest on the same snapshot.
zx::Error newRewrapPartialSuccessError(const RewrapBuildResult& buildResult, std::int64_t uploadedChunks,
                                       std::int64_t totalChunks) {
  auto detail = std::make_shared<const RewrapPartialSuccessError>(buildResult.operationResult(uploadedChunks, totalChunks));
  return zx::Error(detail->Error()).with_detail(detail);
}

// A null update gives an empty string. An ID of other than 16 bytes still gives a UUID: the two
// bytes 01 02 become 01020000-0000-0000-0000-000000000000, and bytes past the sixteenth are
// dropped.
std::string rewrapUpdateID(const ::collection::FSRequest_Update* update) {
  if (!update) return {};
  return collection::ToID(update->id()).UUID();
}

std::vector<std::string> rewrapUpdateIDs(const std::vector<::collection::FSRequest_Update>& updates) {
  std::vector<std::string> out;
  out.reserve(updates.size());
  for (const auto& u : updates) out.push_back(rewrapUpdateID(&u));
  return out;
}

// Zero or a negative limit means no limit: (25, 20) gives 20, (5, 20) gives 5 and (25, -1) gives
// 25.
int rewrapReportLimit(int total, int maxItems) { return maxItems <= 0 || total < maxItems ? total : maxItems; }

}  // namespace zx::csclient
