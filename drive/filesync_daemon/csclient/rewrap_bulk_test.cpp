/*
 * Runs bulk rewraps against a test collection server and checks the BULK_UPDATE requests it
 * received, the log entries and the tree that results. The fixture creates 450 records first and
 * turns their top directory into an ACL node last, so the records are stale when a test starts.
 * Tests go through rewrap() where the new node's own keys and alice's client will do, and call the
 * client directly where the keys, the context or the limit must differ. expectRewrapped() then
 * fetches the subtree again and opens its keys with the new reader keys.
 */
#include "drive/filesync_daemon/csclient/rewrap_bulk.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/csclient/file_download.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/csclient/test_stale_tree.hpp"

namespace zx::csclient {
namespace {

namespace pb = ::collection;

// About 450 directories and files below a new ACL node, all still wrapped for the root.
class BulkRewrap : public testing::StaleTreeFixture {
 protected:
  void SetUp() override {
    StaleTreeFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so the check here keeps
    // the steps below from using a fixture that was not built.
    if (HasFatalFailure()) return;
    withBlocks = mkfile(node, nodeKey, upload(content));  // three blocks
    pointed = upload(pointerContent);
    // One pointer block and one plain block in the same file, so the rewrap has to treat both
    // kinds within a single update.
    withPointer = mkfile(node, nodeKey, {pointerTo(pointed[0]), pointed[1]});
    // The records add up to 450: the 2 files above, 49 directories, 49 * 8 = 392 files inside them
    // and the 7 files below. The chunk sizes and the count in expectRewrapped() depend on this
    // sum.
    for (int d = 0; d < 49; ++d) {
      std::string key;
      const ID dir = mkdir(node, nodeKey, key);
      for (int f = 0; f < 8; ++f) mkfile(dir, key);
    }
    for (int f = 0; f < 7; ++f) mkfile(node, nodeKey);
    ASSERT_FALSE(HasFailure());
    // This has to come last: what was created above was wrapped before the node had keys of its
    // own, which is what makes it stale.
    nodeKeys = makeACLNode(node, nodeKey);
  }

  Status rewrap(RewrapContentTreeOptions opts, collection::ProgressBar& bar) {
    // With the fallback on, a file that already names the new node is still probed with that
    // node's keys instead of being skipped by ID alone.
    opts.EnableReadKeyFallbackResolution = true;
    return alice->BulkUploadRewrappedContentTree(Context::background(), bar, *v2, node, *nodeKeys, "trace-r", opts);
  }
  Status rewrap(RewrapContentTreeOptions opts = {}) {
    collection::ProgressBar bar(0);
    return rewrap(opts, bar);
  }

  std::vector<int> chunkSizes() const {
    std::vector<int> out;
    for (const auto& r : sent(pb::BULK_UPDATE)) out.push_back(r.bulk_update().updated_entries_size());
    return out;
  }

  // Every record below the node is under the node, and every key opens with its reader keys.
  void expectRewrapped() {
    auto snap = subtree(node);
    const auto& readers = nodeKeys->ReaderKeys;
    std::size_t seen = 0;
    for (const auto& [id, d] : snap.Dirs) {
      // The node itself is part of its own snapshot but is not counted among the 450 records.
      if (id == node) continue;
      ++seen;
      EXPECT_EQ(d->read_key_node_id(), node.str());
      EXPECT_EQ(d->maintainer_id(), node.str());
      EXPECT_TRUE(collection::UnwrapFSKWithKeyVersion(d->wrapped_dir_key(), readers, alice->GetUserID()));
    }
    for (const auto& [id, f] : snap.Files) {
      ++seen;
      const auto& file = *f.Versions.front();
      EXPECT_EQ(file.read_key_node_id(), node.str());
      EXPECT_EQ(file.maintainer_id(), node.str());
      for (const auto& b : file.data()) {
        EXPECT_TRUE(collection::UnwrapFSKWithKeyVersion(b.wrapped_key(), readers, alice->GetUserID()));
        if (b.block_type() != pb::POINTER) continue;
        // A pointer block's id is itself a wrapped value in hex. It carries no key version, so the
        // version of the block's wrapped key is used for both.
        pb::FSWrappedKey pointer;
        pointer.set_key_version(b.wrapped_key().key_version());
        pointer.set_wrapped_key(*hex::decode(b.id()));
        auto text = collection::UnwrapFSKWithKeyVersion(pointer, readers, alice->GetUserID());
        ASSERT_TRUE(text.has_value());
        // The block id follows the first slash of the opened text. Without a slash, npos + 1 wraps
        // to 0 and the whole text is compared.
        EXPECT_EQ(text->substr(text->find('/') + 1), pointed[0]);
      }
    }
    // Without this count an empty or partial snapshot would pass, because the loops above would
    // have nothing to check.
    EXPECT_EQ(seen, 450u);
  }

  ID withBlocks, withPointer;
  const std::string content = std::string(2500, 'b');
  const std::string pointerContent = std::string(2048, 'p');
  std::vector<std::string> pointed;  // the blocks of the pointer file's content
  std::shared_ptr<collection::ACLPermission> nodeKeys;
};

TEST_F(BulkRewrap, AStaleTreeGoesUpInChunksAndASecondRunBuildsNothing) {
  auto log = testing::LogCapture::Install();
  ASSERT_TRUE(rewrap()) << "first run";
  // 450 records at 200 per request give two full chunks and a rest of 50.
  EXPECT_EQ(chunkSizes(), (std::vector<int>{200, 200, 50}));
  for (const auto& [env, req] : sentEnvelopes(pb::BULK_UPDATE)) {
    EXPECT_EQ(req.collection_id(), v2ID.str());
    for (const auto& u : req.bulk_update().updated_entries()) {
      ASSERT_EQ(u.changes_size(), 1);
      EXPECT_EQ(u.changes(0).op(), pb::FSRequest_Update::REWRAP);
    }
  }
  expectRewrapped();

  ASSERT_TRUE(rewrap()) << "second run";
  // The count covers both runs, so 3 means that the second run sent nothing.
  EXPECT_EQ(sent(pb::BULK_UPDATE).size(), 3u);
  // The capture ends before the downloads below, so the entries counted here come from the two
  // rewraps alone.
  log->Uninstall();
  auto builds = log->Messages("rewrap build completed");
  ASSERT_EQ(builds.size(), 2u);
  EXPECT_EQ(std::get<std::int64_t>(builds[0].fields.at("updatesBuilt")), 450);
  EXPECT_EQ(std::get<std::int64_t>(builds[1].fields.at("updatesBuilt")), 0);
  auto done = log->Messages("rewrap completed");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(*done[0].TextField("event"), "rewrap_done");
  EXPECT_EQ(*done[0].TextField("status"), "success");
  EXPECT_EQ(std::get<std::int64_t>(done[0].fields.at("uploadedChunks")), 3);
  EXPECT_EQ(std::get<std::int64_t>(done[1].fields.at("uploadedChunks")), 0);
  EXPECT_EQ(log->Messages("rewrap chunk upload completed").size(), 3u);
  EXPECT_FALSE(log->Mentions(content));

  // The rewrapped files still read back through their new keys.
  for (const ID& f : {withBlocks, withPointer}) {
    const auto& u = user(alice->GetUserID());
    auto reader = DownloadFileWithRewrapClient(config, u.id, u.key, std::make_shared<DeviceKey>(u.device, u.deviceID),
                                               *v2, f, "t", pb::FSRequest_DownloadBlocks::VIEW, alice.get());
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    auto got = testing::ReadToEnd(**reader);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, f == withBlocks ? content : pointerContent);
  }
}

TEST_F(BulkRewrap, ADryRunSendsNothing) {
  // Both bars start from the same value, so comparing them at the end needs no fixed number of
  // snapshot pages.
  collection::ProgressBar bar(5), snapshotOnly(5);
  RewrapContentTreeOptions opts;
  opts.DryRun = true;
  ASSERT_TRUE(rewrap(opts, bar));
  EXPECT_TRUE(sent(pb::BULK_UPDATE).empty());
  // Only the snapshot's pages moved the indicator.
  ASSERT_TRUE(alice->DirSnapshot(snapshotOnly, v2ID, node, {}, *v2->Keys, false, false, false));
  EXPECT_EQ(bar.Total(), snapshotOnly.Total());
  EXPECT_EQ(bar.Current(), snapshotOnly.Current());
}

// After the first chunk the server refuses the next one; the progress display fails as well,
// which must not keep the rest from being tried.
class RefusingAfterFirst final : public collection::ProgressBar {
 public:
  explicit RefusingAfterFirst(collserver::CollectionServer& s) : ProgressBar(0), server(s) {}
  Status Add(std::int64_t n) override {
    (void)ProgressBar::Add(n);
    // The count is 0 while the snapshot is fetched and 1 right after the first chunk, so the
    // refusal is armed once, between the first and the second chunk.
    if (server.Received(pb::BULK_UPDATE) != 1) return {};  // the snapshot's pages
    server.ForceStatus(pb::BULK_UPDATE, pb::SERVER_ERROR, 1);
    return fail("display gone");
  }
  collserver::CollectionServer& server;
};

TEST_F(BulkRewrap, ARefusedChunkLeavesTheFirstAppliedAndARerunFinishes) {
  auto log = testing::LogCapture::Install();
  RefusingAfterFirst bar(*server);
  auto st = rewrap({}, bar);
  log->Uninstall();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("BULK_UPDATE"), std::string::npos) << st.error().message();
  EXPECT_EQ(server->Received(pb::BULK_UPDATE), 2u);
  // The bar's failing Add still counted the first chunk, because it calls the base class before it
  // returns the error. The two chunks left open are the refused one and the one never sent.
  EXPECT_EQ(bar.Current(), bar.Total() - 2);  // the snapshot's page and the first chunk of three
  auto failedChunk = log->Messages("rewrap chunk upload failed");
  ASSERT_EQ(failedChunk.size(), 1u);
  // Chunk indexes start at 0, so 1 is the second chunk.
  EXPECT_EQ(std::get<std::int64_t>(failedChunk[0].fields.at("chunkIndex")), 1);
  auto done = log->Messages("rewrap failed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(*done[0].TextField("status"), "failed");
  EXPECT_EQ(std::get<std::int64_t>(done[0].fields.at("uploadedChunks")), 1);
  EXPECT_EQ(log->Messages("rewrap progress update failed").size(), 1u);

  ASSERT_TRUE(rewrap()) << "rerun";
  // The first run sent 200 that were applied and 200 that were refused. The rerun finds 450 - 200
  // = 250 stale records and sends them as 200 and 50.
  EXPECT_EQ(chunkSizes(), (std::vector<int>{200, 200, 200, 50}));
  expectRewrapped();
}

TEST_F(BulkRewrap, RefusedBeforeAnythingIsFetched) {
  collection::ACLPermission noReader = *nodeKeys;
  noReader.ReaderKeys.clear();
  collection::ProgressBar bar(0);
  // The count is taken first because building the fixture may already have fetched snapshots; only
  // a change from here on matters.
  const auto before = server->Received(pb::SNAPSHOT);
  auto st = alice->BulkUploadRewrappedContentTree(Context::background(), bar, *v2, node, noReader, "t", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "new maintainer " + node.UUID() + " has no reader key");

  RewrapContentTreeOptions scope2;
  scope2.Scope = 2;
  EXPECT_EQ(rewrap(scope2).error().message(), "unknown rewrap content tree scope 2");
  RewrapContentTreeOptions link;
  link.Scope = RewrapScopeSingleNode;
  link.TargetNodeID = node;
  link.TargetNodeType = pb::LINK;
  EXPECT_EQ(rewrap(link).error().message(), "single-node rewrap target node type must be DIR or FILE, got LINK");
  auto [ctx, cancel] = with_cancel(Context::background());
  cancel();
  auto cancelled = alice->BulkUploadRewrappedContentTree(ctx, bar, *v2, node, *nodeKeys, "t", {});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(kErrCanceled));
  EXPECT_EQ(server->Received(pb::SNAPSHOT), before);
  EXPECT_TRUE(sent(pb::BULK_UPDATE).empty());
}

TEST_F(BulkRewrap, ChunkConfigurationMustBePositive) {
  config.modules.csclient.MaxBulkUpdateActions = 0;
  // The limit is changed before this client connects, and the rewrap runs on it rather than on
  // alice's client, which was connected earlier.
  auto zero = connect(alice->GetUserID());
  ASSERT_TRUE(zero);
  collection::ProgressBar bar(0);
  auto st = zero->BulkUploadRewrappedContentTree(Context::background(), bar, *v2, node, *nodeKeys, "t", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "maxBulkUpdateActions must be positive, got 0");
  EXPECT_TRUE(sent(pb::BULK_UPDATE).empty());
  // The division rounds up: 401 items are two chunks of 200 and one of 1, while no items need no
  // chunk.
  EXPECT_EQ(rewrapNumChunks(401, 200), 3);
  EXPECT_EQ(rewrapNumChunks(0, 200), 0);
}

}  // namespace
}  // namespace zx::csclient
