// Notifications queued behind the one the syncer applies: their files are fetched meanwhile and
// still applied one after another, as the server numbered them.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <unordered_map>

#include "drive/filesync_daemon/filesync/syncer_test_fixture.hpp"

namespace zx::filesync {
namespace {

using namespace testing;
using Event = pb::FSMessage_Notification;

class FetchingAhead : public Syncing {
 protected:
  std::size_t downloads() const { return server->Received(pb::DOWNLOAD_BLOCKS); }
  // A syncer that has taken a first file, then is kept on a permission refresh until released,
  // so that what comes next queues up.
  void startSyncerHeld() {
    startSyncer();
    if (HasFatalFailure()) return;
    upload(top(), "settled.txt", "0");
    ASSERT_TRUE(localHas("settled.txt", "0"));
    ASSERT_TRUE(WaitFor([&] { return acked() == serverSeq() && stored() == serverSeq(); }));
    holdTheSyncerOnAPermissionChange();
  }
  // Lets the syncer go once the server's notifications have reached its queue.
  void releaseTheSyncerAfter(std::uint64_t seq) {
    ASSERT_TRUE(WaitFor([&] { return serverSeq() == seq && client->NotifyCh().size() == 0; }));
    server->Release(pb::PERMISSIONS);
  }
};

// A burst of another client's files: while the first is being put in place the blocks of those
// behind it are asked for at once; entries changed again further back (updated, renamed,
// deleted) end as their last event left them; every sequence number is stored and acknowledged
// without a full pass.
TEST_F(FetchingAhead, FilesBehindTheOneAppliedAreFetchedMeanwhileAndEndAsTheirLastEventLeftThem) {
  startSyncerHeld();
  if (HasFatalFailure()) return;
  const std::size_t subs = subscribed();
  auto dir = mkdir(top(), "burst");
  constexpr int kPlain = 8;
  for (int i = 0; i < kPlain; ++i) upload(dir, fmt::format("f{}.txt", i), fmt::format("plain {}", i));
  auto updated = upload(dir, "updated.txt", "first");
  auto renamed = upload(dir, "renamed.txt", "kept");
  auto deleted = upload(dir, "deleted.txt", "gone");
  update(updated, "second");
  rename(renamed, pb::FILE, "renamed-later.txt");
  remove(deleted);
  const std::uint64_t last = serverSeq();
  server->HoldRequests(pb::DOWNLOAD_BLOCKS);
  const std::size_t before = downloads();
  releaseTheSyncerAfter(last);
  if (HasFatalFailure()) return;
  // Applied one at a time, the files would ask for one block download after another.
  EXPECT_TRUE(WaitFor([&] { return downloads() >= before + kPlain; }));
  EXPECT_FALSE(pfs::Stat(local("burst/f0.txt")));
  server->Release(pb::DOWNLOAD_BLOCKS);

  for (int i = 0; i < kPlain; ++i)
    EXPECT_TRUE(localHas(fmt::format("burst/f{}.txt", i), fmt::format("plain {}", i))) << i;
  EXPECT_TRUE(localHas("burst/updated.txt", "second"));
  EXPECT_TRUE(localHas("burst/renamed-later.txt", "kept"));
  EXPECT_TRUE(WaitFor([&] { return acked() == last && stored() == last; }));
  EXPECT_FALSE(pfs::Stat(local("burst/renamed.txt")));
  EXPECT_FALSE(pfs::Stat(local("burst/deleted.txt")));
  EXPECT_FALSE(std::filesystem::exists(trashed("deleted.txt")));
  EXPECT_EQ(subscribed(), subs);
}

// A download fetched ahead that the server refuses is no failure of its notification: the file
// is downloaded again in its turn, and no full pass follows.
TEST_F(FetchingAhead, ARefusedDownloadAheadIsDownloadedAgainInItsTurn) {
  startSyncerHeld();
  if (HasFatalFailure()) return;
  const std::size_t subs = subscribed();
  // The folder goes first and downloads nothing: the first block download is one fetched ahead.
  auto dir = mkdir(top(), "burst");
  for (int i = 0; i < 4; ++i) upload(dir, fmt::format("f{}.txt", i), fmt::format("plain {}", i));
  const std::uint64_t last = serverSeq();
  server->ForceStatus(pb::DOWNLOAD_BLOCKS, pb::SERVER_ERROR, 1);
  const std::size_t before = downloads();
  releaseTheSyncerAfter(last);
  if (HasFatalFailure()) return;
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(localHas(fmt::format("burst/f{}.txt", i), fmt::format("plain {}", i))) << i;
  EXPECT_TRUE(WaitFor([&] { return acked() == last && stored() == last; }));
  EXPECT_EQ(downloads(), before + 5);
  EXPECT_EQ(subscribed(), subs);
}

// The manager answers a folder's rule from the sync-tree store, so a burst of another client's
// files into one folder asks it once for the guesses of what to fetch ahead, not once a file;
// the files still end in place, each stored and acknowledged.
TEST_F(FetchingAhead, ABurstIntoOneFolderAsksTheFoldersRuleOnceForWhatItFetchesAhead) {
  std::mutex mu;
  std::unordered_map<ID, int> asked;
  shouldSync = [&](const ID&, const ID& node) {
    std::lock_guard lock(mu);
    ++asked[node];
    return download::SyncAnswer{SyncType::ON, false, {}};
  };
  startSyncerHeld();
  if (HasFatalFailure()) return;
  const std::size_t subs = subscribed();
  auto dir = mkdir(top(), "burst");
  constexpr int kFiles = 24;
  for (int i = 0; i < kFiles; ++i) upload(dir, fmt::format("f{}.txt", i), fmt::format("plain {}", i));
  const std::uint64_t last = serverSeq();
  const int before = [&] {
    std::lock_guard lock(mu);
    return asked[dir.id];
  }();
  releaseTheSyncerAfter(last);
  if (HasFatalFailure()) return;
  for (int i = 0; i < kFiles; ++i)
    EXPECT_TRUE(localHas(fmt::format("burst/f{}.txt", i), fmt::format("plain {}", i))) << i;
  EXPECT_TRUE(WaitFor([&] { return acked() == last && stored() == last; }));
  EXPECT_EQ(subscribed(), subs);
  std::lock_guard lock(mu);
  EXPECT_LT(asked[dir.id] - before, kFiles / 4) << "asks for the folder's rule during a burst of " << kFiles << " files";
}

}  // namespace
}  // namespace zx::filesync
