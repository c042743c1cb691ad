/*
 * Promotes a directory into a collection of its own through a real client and a test server, then
 * checks what was sent, what was reported and what is left behind. The fixture creates the
 * directory and the target collection; a test stores files, takes a snapshot and hands it to
 * MakeShareable, which copies blocks and metadata in BULK_UPDATE batches before it asks for the
 * link. The snapshot has to be taken after the files are stored, because the copy is made from it.
 * The server's counters run on through a whole test, so later checks need totals or differences.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drive/filesync_daemon/collection/indexed_snapshot.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/csclient/snapshot.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {
namespace {

// Promotion of a directory of alice's protocol-1 collection into a collection of its own.
class Promotion : public testing::StandInCollectionWithBlocks {
 protected:
  void SetUp() override {
    StandInCollectionWithBlocks::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // lines below would run on a fixture that is not set up.
    if (HasFatalFailure()) return;
    dirID = dir("Promoted", &dirKey);
    newColl = init(*alice, 1, "Promoted").AsCollection();
  }

  ID storeFile(const std::string& name, const std::string& content) {
    // The qualified name is needed: this two-argument function hides the base's function of the
    // same name.
    return StandInCollectionWithBlocks::storeFile(dirID, dirKey, name, content);
  }

  collection::IndexedSnapshot snapshot(const ID& of) {
    collection::ProgressBar bar(0);
    auto snap = alice->DirSnapshot(bar, collID, of, {}, *keys, false, false, false);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // result that holds a snapshot.
    EXPECT_TRUE(snap.has_value()) << snap.error().message();
    return snap ? std::move(*snap) : collection::IndexedSnapshot{};
  }

  // One round of the caller's loop: the answer's status, with every progress line in `lines`.
  int promote(const collection::IndexedSnapshot& snap, const ID& linkID, const collection::Version& linkVer,
              std::vector<std::string>& lines) {
    // A refused link comes back as the status of an answer, not as an error, which is what lets a
    // caller take a new snapshot and try again with the same link ID and version.
    auto answer = alice->MakeShareable(snap.GetDir(dirID), linkID, linkVer, collID, snap, *keys, dirID, *newColl,
                                       "Promoted", {WithSnapshotProgress([&](const std::string& l) { lines.push_back(l); })});
    EXPECT_TRUE(answer.has_value()) << answer.error().message();
    // -1 stands for a failed call, so the status comparison in the test fails as well.
    return answer ? answer->status() : -1;
  }

  // Reads from the new collection with the file ID of the old one, so it also proves that files
  // keep their IDs when they are copied.
  std::string download(const ID& fileID) { return StandInCollectionWithBlocks::download("alice@example.test", *newColl, fileID); }

  // The list that each BULK_UPDATE small enough to be recorded fills, by phase name, and its
  // length.
  std::vector<std::pair<std::string, int>> batches() const {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& [env, req] : sentEnvelopes(::collection::BULK_UPDATE)) {
      EXPECT_EQ(req.collection_id(), newColl->ID.str());
      bool writer = false;
      for (const auto& s : env.signatures()) writer |= s.collection_role() == ::collection::WRITER;
      EXPECT_TRUE(writer);
      const auto& b = req.bulk_update();
      // Each comparison adds 0 or 1, so the sum is 1 only when the request fills exactly one list;
      // a batch that mixed two phases would give 2 and an empty batch 0.
      EXPECT_EQ((b.new_blocks_size() > 0) + (b.deleted_entries_size() > 0) + (b.new_entries_size() > 0) +
                    (b.updated_entries_size() > 0),
                1);
      if (b.new_blocks_size() > 0) out.emplace_back("blocks", b.new_blocks_size());
      if (b.deleted_entries_size() > 0) out.emplace_back("deletes", b.deleted_entries_size());
      if (b.new_entries_size() > 0) out.emplace_back("creates", b.new_entries_size());
      if (b.updated_entries_size() > 0) out.emplace_back("updates", b.updated_entries_size());
    }
    return out;
  }

  ID dirID;
  std::string dirKey;
  std::shared_ptr<collection::CollectionV1> newColl;
};

TEST_F(Promotion, CopiesInBatchesRetriesAfterAConflictAndLeavesALinkToTheNewCollection) {
  std::vector<ID> files;
  std::vector<std::string> contents;
  // 401 files give two full batches of 200 and a last one of 1, so both the full and the short
  // batch are covered. Each file yields one block and one metadata entry: 802 actions in 2 * 3 = 6
  // batches.
  for (int i = 0; i < 401; ++i) {
    contents.push_back(fmt::format("contents of file {}", i));
    files.push_back(storeFile(fmt::format("f{}.txt", i), contents.back()));
  }
  const auto stale = snapshot(dirID);
  // A change between the snapshot and MAKE_SHAREABLE: the server refuses the link.
  contents.push_back("written late");
  // The late file gets index 401 in both vectors. The stale snapshot lacks it, so the first round
  // plans 401 files and the second one 402.
  files.push_back(storeFile("late.txt", contents.back()));

  const ID linkID = testing::NewTestID();
  const auto linkVer = testing::NewTestVer();
  std::vector<std::string> lines;
  EXPECT_EQ(promote(stale, linkID, linkVer, lines), ::collection::CONFLICT);
  // Six batches went out; the server records only the small last batch of each phase whole.
  EXPECT_EQ(server->Received(::collection::BULK_UPDATE), 6u);
  using B = std::vector<std::pair<std::string, int>>;
  // 401 - 2 * 200 = 1 action is left for the last batch of each phase. The deletes and updates
  // phases have nothing to do and send nothing.
  EXPECT_EQ(batches(), (B{{"blocks", 1}, {"creates", 1}}));

  // Elapsed reports carry a time that differs per run: compare their text alone.
  std::vector<std::string> texts;
  for (const auto& l : lines) {
    auto p = ParseSnapshotProgressWithElapsed(l);
    texts.push_back(p.hasElapsed ? "[elapsed] " + p.message : p.message);
  }
  // The order is part of the check: the whole plan comes first, phases run strictly one after
  // another, each batch is announced before it is reported as sent, and a phase without actions is
  // reported as skipped.
  const std::vector<std::string> want{
      "[elapsed] rekeying directory snapshot",
      "bulk update plan: 4 phases, 802 actions, 6 batches",
      "  phase 1 of 4: updating encrypted blocks: 401 actions in 3 batches",
      "  phase 2 of 4: deleting old shared metadata: 0 actions in 0 batches",
      "  phase 3 of 4: creating shared metadata: 401 actions in 3 batches",
      "  phase 4 of 4: updating existing shared metadata: 0 actions in 0 batches",
      "starting phase 1 of 4: updating encrypted blocks (401 actions in 3 batches)",
      "  sending batch 1 of 3: 200 actions",
      "[elapsed]   sent batch 1 of 3: 200 actions",
      "  sending batch 2 of 3: 200 actions",
      "[elapsed]   sent batch 2 of 3: 200 actions",
      "  sending batch 3 of 3: 1 actions",
      "[elapsed]   sent batch 3 of 3: 1 actions",
      "[elapsed] finished phase 1 of 4: updating encrypted blocks",
      "phase 2 of 4: deleting old shared metadata: no actions, skipped",
      "starting phase 3 of 4: creating shared metadata (401 actions in 3 batches)",
      "  sending batch 1 of 3: 200 actions",
      "[elapsed]   sent batch 1 of 3: 200 actions",
      "  sending batch 2 of 3: 200 actions",
      "[elapsed]   sent batch 2 of 3: 200 actions",
      "  sending batch 3 of 3: 1 actions",
      "[elapsed]   sent batch 3 of 3: 1 actions",
      "[elapsed] finished phase 3 of 4: creating shared metadata",
      "phase 4 of 4: updating existing shared metadata: no actions, skipped",
  };
  EXPECT_EQ(texts, want);
  // rfind with position 0 tests for a prefix. The literal is split because the e of elapsed is a
  // hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(lines.front().rfind("\x1f" "elapsed:", 0), 0u);

  // The caller's second round, from a new snapshot, copies again and gets its link.
  lines.clear();
  // The snapshot is taken anew here and holds the late file; sending the stale one again would
  // meet the same conflict.
  EXPECT_EQ(promote(snapshot(dirID), linkID, linkVer, lines), ::collection::OK);
  auto shareable = sentEnvelopes(::collection::MAKE_SHAREABLE);
  // Both rounds are recorded, the refused request and the accepted one. They go to the old
  // collection, which holds the directory, and need its OWNER signature, while the batches go to
  // the new one as WRITER.
  ASSERT_EQ(shareable.size(), 2u);
  for (const auto& [env, req] : shareable) {
    EXPECT_EQ(req.collection_id(), collID.str());
    EXPECT_EQ(req.make_shareable().linked_collection_id(), newColl->ID.str());
    EXPECT_EQ(req.make_shareable().dir_id(), dirID.str());
    bool owner = false;
    for (const auto& s : env.signatures()) owner |= s.collection_role() == ::collection::OWNER;
    EXPECT_TRUE(owner);
  }

  const auto rootSnap = snapshot(root);
  const auto* link = rootSnap.GetLink(linkID);
  // Fatal, because the next line dereferences the link.
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->linked_collection_id(), newColl->ID.str());
  // The link takes the place of the directory, so the old collection must no longer list it.
  EXPECT_EQ(rootSnap.GetDir(dirID), nullptr);
  // Samples the start, middle and end of the first 401 files, and index 401, which only the second
  // round could have copied.
  for (std::size_t i : {std::size_t{0}, std::size_t{200}, std::size_t{400}, std::size_t{401}})
    EXPECT_EQ(download(files[i]), contents[i]) << i;
}

TEST_F(Promotion, AnEmptyDirectorySendsOnlyMakeShareable) {
  std::vector<std::string> lines;
  EXPECT_EQ(promote(snapshot(dirID), testing::NewTestID(), testing::NewTestVer(), lines), ::collection::OK);
  // With no files there are no actions in any phase, yet the link is still requested.
  EXPECT_TRUE(batches().empty());
  EXPECT_EQ(server->Received(::collection::MAKE_SHAREABLE), 1u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "phase 1 of 4: updating encrypted blocks: no actions, skipped"),
            lines.end());
}

TEST_F(Promotion, RefusalsOfTheCopyAreErrorsAndNothingFollowsThem) {
  storeFile("a.txt", "a");
  const auto snap = snapshot(dirID);
  struct Case {
    const char* name;
    std::int64_t batchSize;
    bool refuseBatches;
    std::string want;
  } cases[] = {
      {"batch size 0", 0, false, "maxBulkUpdateActions must be positive, got 0"},
      {"server refuses a batch", 200, true, "BULK_UPDATE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config.modules.csclient.MaxBulkUpdateActions = c.batchSize;
    // A client connected after the setting was changed runs the case; alice was connected before
    // it.
    auto client = connect("alice@example.test");
    ASSERT_TRUE(client);
    if (c.refuseBatches) server->ForceStatus(::collection::BULK_UPDATE, ::collection::MALFORMED_REQUEST, 1);
    // The counter is not reset between cases, so each case compares against its own starting
    // value.
    const auto before = server->Received(::collection::BULK_UPDATE);
    auto answer = client->MakeShareable(snap.GetDir(dirID), testing::NewTestID(), testing::NewTestVer(), collID, snap,
                                        *keys, dirID, *newColl, "Promoted");
    ASSERT_FALSE(answer.has_value());
    EXPECT_NE(answer.error().message().find(c.want), std::string::npos) << answer.error().message();
    // One file needs a block batch and a metadata batch, so a count of 1 shows that the copy
    // stopped at the refused batch.
    EXPECT_EQ(server->Received(::collection::BULK_UPDATE) - before, c.refuseBatches ? 1u : 0u);
    EXPECT_EQ(server->Received(::collection::MAKE_SHAREABLE), 0u);
  }
}

}  // namespace
}  // namespace zx::csclient
