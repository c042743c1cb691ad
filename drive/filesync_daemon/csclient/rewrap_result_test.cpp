/*
 * Checks the bookkeeping of a rewrap from the option checks through recorded failures to the final
 * error and its report. Two helpers supply a build result and a bare failure, and each test sets
 * only the fields it is about. Some tests go through the recording methods and check counters and
 * log together; the report test fills lists and counters by hand to reach an exact state. Small
 * numbered IDs stand for the different roles, so a mixed-up argument shows as a wrong UUID.
 */
#include "drive/filesync_daemon/csclient/rewrap_result.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/collection/model_test_support.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"

namespace zx::csclient {
namespace {

using collection::testing::TestID;

RewrapBuildResult buildResult() {
  RewrapContentTreeOptions opts;
  return newRewrapBuildResult(TestID(1), TestID(2), TestID(3), "trace-1", "alice@example.com", opts);
}

// Err, the parent and the block fields are left unset, which lets the tests see what gets filled
// in, logged or left out for them.
RewrapBuildFailure failure(std::string type, std::string phase) {
  RewrapBuildFailure f;
  f.NodeID = TestID(9);
  f.NodeType = std::move(type);
  f.Phase = std::move(phase);
  return f;
}

TEST(RewrapOptions, SingleNodeTargetIsChecked) {
  // The rows with an empty error include a scope of 2, which is neither named scope: it passes
  // with a zero ID and a LINK type because only the single-node scope is checked.
  struct Case {
    RewrapContentTreeScope scope;
    ID target;
    ::collection::FSType type;
    std::string error;  // empty: valid
  } cases[] = {
      {RewrapScopeContentTree, {}, ::collection::LINK, ""},
      {RewrapScopeSingleNode, {}, ::collection::FILE, "single-node rewrap requires target node ID"},
      {RewrapScopeSingleNode, TestID(5), ::collection::LINK,
       "single-node rewrap target node type must be DIR or FILE, got LINK"},
      {RewrapScopeSingleNode, TestID(5), ::collection::DIR, ""},
      {2, {}, ::collection::LINK, ""},
  };
  for (const auto& c : cases) {
    RewrapContentTreeOptions o;
    o.Scope = c.scope;
    o.TargetNodeID = c.target;
    o.TargetNodeType = c.type;
    auto st = o.validateSingleNodeTarget();
    // error() is read only for a failed status; a good one is mapped to the empty string so that
    // both kinds compare in one line.
    EXPECT_EQ(st ? std::string() : st.error().message(), c.error) << c.scope;
  }
  RewrapContentTreeOptions single;
  single.Scope = RewrapScopeSingleNode;
  // No target is set yet, so the maintainer's ID comes back even in single-node scope.
  EXPECT_EQ(single.targetNodeID(TestID(7)), TestID(7));
  single.TargetNodeID = TestID(5);
  EXPECT_EQ(single.targetNodeID(TestID(7)), TestID(5));
  single.Scope = RewrapScopeContentTree;
  // The target is still set to 5, but the content-tree scope ignores it.
  EXPECT_EQ(single.targetNodeID(TestID(7)), TestID(7));
}

TEST(RewrapBuildResult, FailuresAreCountedByTypeAndLogged) {
  auto log = testing::LogCapture::Install();
  auto r = buildResult();
  r.addFailure(failure("file", "rewrap_file"));
  auto dir = failure("dir", "unwrap_dir_key");
  dir.Err = Error("boom");
  r.addFailure(dir);
  // Only the ID and index of the block are set; the type, version and block count keep their
  // defaults.
  auto block = failure("acl_dir", "rewrap_dir");
  block.BlockID = "b1";
  block.BlockIndex = 2;
  r.addFailure(block);
  // "link" is in neither group, which is why 4 failed items stand against 1 file and 2 dirs below.
  r.addFailure(failure("link", "odd"));
  log->Uninstall();

  EXPECT_EQ(r.Stats.FailedItems, 4);
  EXPECT_EQ(r.Stats.FailedFiles, 1);
  EXPECT_EQ(r.Stats.FailedDirs, 2);
  ASSERT_EQ(r.Failures.size(), 4u);
  // This failure came without an Err, so the recorded copy must hold the default one.
  EXPECT_EQ(r.Failures[0].Err->message(), "rewrap item failed");
  EXPECT_EQ(r.Failures[1].Err->message(), "boom");
  EXPECT_EQ(r.status(), "success_with_skips");

  auto entries = log->Messages("rewrap item failed");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(*entries[0].TextField("event"), "rewrap_item_failed");
  EXPECT_EQ(*entries[0].TextField("itemID"), TestID(9).UUID());
  EXPECT_EQ(*entries[0].TextField("collID"), TestID(1).UUID());
  // Unset values must be absent from the entry, not present as a zero UUID or an empty string.
  EXPECT_FALSE(entries[0].fields.contains("parentDirID"));
  EXPECT_FALSE(entries[0].fields.contains("blockID"));
  EXPECT_EQ(*entries[2].TextField("blockID"), "b1");
  EXPECT_EQ(*entries[2].TextField("blockType"), "BASIC");
  // The count is 0 here and logged all the same, since the block ID alone switches on the whole
  // group.
  EXPECT_TRUE(entries[2].fields.contains("numBlocks"));
}

TEST(RewrapBuildResult, StatusCountsUnknownEntriesButNotSkippedACLNodes) {
  auto r = buildResult();
  // Set directly, as the point is only that this counter leaves the status at "success".
  r.Stats.SkippedACLNodes = 3;
  EXPECT_EQ(r.status(), "success");
  auto log = testing::LogCapture::Install();
  r.logUnknownSnapshotEntry(TestID(4), TestID(5), TestID(6));
  log->Uninstall();
  EXPECT_EQ(r.status(), "success_with_skips");
  EXPECT_EQ(r.Stats.UnknownSnapshotEntries, 1);
  auto entries = log->Messages("unknown snapshot entry encountered during rewrap");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(*entries[0].TextField("entryID"), TestID(4).UUID());
  // The maintainer argument is logged under the name newMaintainerID, next to the run's own
  // targetMaintainerID.
  EXPECT_EQ(*entries[0].TextField("newMaintainerID"), TestID(6).UUID());
}

TEST(RewrapItemError, FoldsIntoAFailureThroughWrapping) {
  auto item = failure("file", "unwrap_file_block_key");
  item.Err = Error("bad block");
  item.BlockID = "b7";
  item.ServerMaintainerID = TestID(8);
  // The extra wrap puts a layer over the item error, so the folding below works only if the detail
  // is found through it.
  const Error err = newRewrapItemError(item).wrap("walking dir");
  EXPECT_EQ(err.cause()->message(), "bad block");

  // The fallback overlaps the item in some fields and adds a parent the item lacks, so both
  // filling in and keeping are covered.
  RewrapBuildFailure fallback;
  fallback.NodeID = TestID(1);
  fallback.NodeType = "dir";
  fallback.Phase = "rewrap_dir";
  fallback.ParentDirID = TestID(2);
  fallback.ServerMaintainerID = TestID(3);
  auto folded = rewrapFailureFromError(err, fallback);
  EXPECT_EQ(folded.NodeID, TestID(9));
  EXPECT_EQ(folded.Phase, "unwrap_file_block_key");
  // The item had no parent, so 2 comes from the fallback. The server maintainer was set on both
  // sides, and the item's 8 wins over 3.
  EXPECT_EQ(folded.ParentDirID, TestID(2));
  EXPECT_EQ(folded.ServerMaintainerID, TestID(8));
  EXPECT_EQ(folded.BlockID, "b7");
  EXPECT_EQ(folded.Err->message(), "bad block");

  // A plain error has no item record, so the fallback is returned with that error as its cause.
  auto plain = rewrapFailureFromError(Error("other"), fallback);
  EXPECT_EQ(plain.Phase, "rewrap_dir");
  EXPECT_EQ(plain.Err->message(), "other");

  EXPECT_EQ(newRewrapItemError(RewrapBuildFailure{}).message(), "rewrap item failed");
}

TEST(RewrapPartialSuccess, OneLineTextAndReportWithLimit) {
  auto r = buildResult();
  r.Stats.UpdatesBuilt = 12;
  // Pushing straight into the list bypasses addFailure, so nothing is logged, no default Err is
  // filled in, and the counters have to be set by hand below. The heading prints those counters,
  // while the item lines come from the lists.
  for (int i = 0; i < 25; ++i) r.Failures.push_back(failure("file", "rewrap_file"));
  r.Failures[0].ParentDirID = TestID(4);
  r.Failures[0].BlockID = "blk";
  r.Failures[0].Err = Error("say \"no\"");
  r.Stats.FailedItems = r.Stats.FailedFiles = 25;
  r.UnknownSnapshotEntries.push_back({TestID(5), TestID(6), TestID(7)});
  r.Stats.UnknownSnapshotEntries = 1;

  // Wrapping once more shows that callers can find the detail by type below other layers; the
  // one-line text then sits one level down, at cause().
  const Error err = newRewrapPartialSuccessError(r, 1, 2).wrap("share");
  const auto* partial = err.detail<RewrapPartialSuccessError>();
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(err.cause()->message(),
            "rewrap completed with skipped items: status=success_with_skips failedItems=25 failedDirs=0 "
            "failedFiles=25 unknownSnapshotEntries=1 updatesBuilt=12 uploadedChunks=1 totalChunks=2");

  // Later changes to the build result do not reach the error.
  r.Failures.clear();
  // The error holds its own copy, so all 25 are still there after the clear.
  EXPECT_EQ(partial->RemainingStaleNodes().size(), 25u);

  const std::string nine = TestID(9).UUID();
  const std::string report = partial->Report(20);
  // rfind with position 0 can match only at the start, so a result of 0 means the report begins
  // with this text.
  EXPECT_EQ(report.rfind("*** Rewrap completed with skipped items: status=success_with_skips collID=" +
                             TestID(1).UUID() + " targetNodeID=" + TestID(2).UUID() +
                             " updatesBuilt=12 uploadedChunks=1/2 failedItems=25 failedDirs=0 failedFiles=25 "
                             "unknownSnapshotEntries=1\nRemaining stale nodes:",
                         0),
            0u);
  // The first failure has a parent, a block and an error, which shows the order of the optional
  // fields and the escaping of the inner quotes.
  EXPECT_NE(report.find("\n  - nodeID=" + nine + " nodeType=file phase=rewrap_file parentDirID=" +
                        TestID(4).UUID() + " blockID=blk error=\"say \\\"no\\\"\""),
            std::string::npos);
  // The newline straight after the phase shows that a failure with no optional values prints none
  // of them, not even an empty error.
  EXPECT_NE(report.find("\n  - nodeID=" + nine + " nodeType=file phase=rewrap_file\n"), std::string::npos);
  // 25 failures less the 20 shown leave 5. The single unknown entry is within its own limit, so no
  // omission line follows it.
  const std::string tail = "\n  ... 5 more stale nodes omitted\nUnknown snapshot entries:\n  - entryID=" +
                           TestID(5).UUID() + " parentDirID=" + TestID(6).UUID() + " maintainerID=" +
                           TestID(7).UUID();
  EXPECT_TRUE(report.ends_with(tail)) << report;
  // The leading newline and dash keep targetNodeID in the heading and the entryID lines out of the
  // count. Searching on from at + 1 moves past the match just found.
  auto count = [](const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find("\n  - nodeID="); at != std::string::npos; at = text.find("\n  - nodeID=", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(report), 20u);
  const std::string all = partial->Report(0);
  EXPECT_EQ(count(all), 25u);
  EXPECT_EQ(all.find("more stale nodes omitted"), std::string::npos);
}

TEST(RewrapUpdateIDs, UUIDTextOfTheFirstSixteenBytes) {
  ::collection::FSRequest_Update shortID;
  // The explicit length keeps the ID at exactly two bytes; the remaining fourteen come out as
  // zeros in the UUID.
  shortID.set_id(std::string("\x01\x02", 2));
  ::collection::FSRequest_Update full;
  // Here the ID is longer than sixteen bytes, and the added text must not change the result.
  full.set_id(TestID(3).str() + "extra");
  EXPECT_EQ(rewrapUpdateID(nullptr), "");
  EXPECT_EQ(rewrapUpdateIDs({shortID, full}),
            (std::vector<std::string>{"01020000-0000-0000-0000-000000000000", TestID(3).UUID()}));
  EXPECT_EQ(rewrapReportLimit(25, 20), 20);
  EXPECT_EQ(rewrapReportLimit(5, 20), 5);
  EXPECT_EQ(rewrapReportLimit(25, -1), 25);
}

}  // namespace
}  // namespace zx::csclient
