#include "drive/filesync_daemon/syncstatetracker/syncstatetracker.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>

#include "common/test_dir.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"

namespace zx::syncstatetracker {
namespace {

using collection::ID;
using LogCapture = csclient::testing::LogCapture;

ID MakeID(std::uint8_t seed) {
  ID id;
  id.data()[0] = seed;
  return id;
}

class TestConfig final : public StateTrackingConfig {
 public:
  explicit TestConfig(std::string root) : root_(std::move(root)) {
    def_ = std::make_shared<collection::CollectionV1>();
    def_->ID = MakeID(1);
  }
  std::string GetUserID() const override { return "ann@example.com"; }
  std::string GetUserRoot() const override { return root_; }
  std::shared_ptr<const collection::CollectionV1> GetDefaultCollection() const override { return def_; }

 private:
  std::string root_;
  std::shared_ptr<collection::CollectionV1> def_;
};

class FakeProgress final : public IProgressState {
 public:
  FakeProgress(std::int64_t max, double done) : max_(max), done_(done) {}
  std::int64_t GetMax() const override { return max_; }
  ProgressState State() const override { return ProgressState{done_.load()}; }

 private:
  std::int64_t max_;
  std::atomic<double> done_;
};

class TrackerTest : public ::testing::Test {
 protected:
  TrackerTest() { std::filesystem::create_directories(root); }

  // The entry as a query of its folder reports it.
  ZembrixEntry Reported(const std::string& path) {
    auto info = tracker->GetSyncStatus(path, false, 0, -1, true);
    EXPECT_TRUE(info) << path;
    return info ? std::move(info->StatusMap.at(path)) : ZembrixEntry{};
  }
  std::pair<std::int64_t, std::int64_t> Counters(const std::string& path) {
    auto e = tracker->GetNode(path);
    EXPECT_TRUE(e) << path;
    return e ? std::pair{e->NumSyncingDescendants, e->NumErrorDescendants} : std::pair<std::int64_t, std::int64_t>{};
  }
  void Folder(const std::string& path) { tracker->AddSynced(path, defaultColl, MakeID(50), false, "t"); }
  void SyncingFile(const std::string& path, std::shared_ptr<IProgressState> p = nullptr) {
    tracker->AddSyncing(path, defaultColl, MakeID(51), false, std::move(p), Uploading, "t");
  }

  zx::testing::TestDir dir{"zx_tracker"};
  std::string root = dir / "root";
  std::string a = root + "/a";
  std::string b = a + "/b";
  std::string file = b + "/f.txt";
  ID defaultColl = MakeID(1);
  std::shared_ptr<TestConfig> config = std::make_shared<TestConfig>(root);
  std::unique_ptr<EntryStateTracker> tracker = NewEntryStateTracker(config);
};

TEST_F(TrackerTest, FreshTrackerReportsTheRootSynced) {
  auto info = tracker->GetSyncStatus(root, false, 0, -1, true);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->StatusMap.size(), 1u);
  EXPECT_EQ(info->StatusMap.at(root).SyncStatus, Synced);
  EXPECT_EQ(info->StatusMap.at(root).AvgProgress, 1);
  EXPECT_EQ(info->String(), root + ", ");
  EXPECT_EQ(tracker->GetSyncStatus(root + "/untracked", false, 0, -1, true).error().message(),
            "path not found: " + root + "/untracked");
}

TEST_F(TrackerTest, SyncingFailingAndSyncedFilesMoveEveryAncestorsCounters) {
  Folder(a);
  Folder(b);
  auto first = std::make_shared<FakeProgress>(4, 1);
  SyncingFile(file, first);
  for (const auto& p : {file, b, a, root}) EXPECT_EQ(Counters(p), (std::pair<std::int64_t, std::int64_t>{1, 0})) << p;
  EXPECT_EQ(Reported(b).SyncStatus, Syncing);
  EXPECT_EQ(tracker->GetNode(file)->StreamDirection, Uploading);
  auto e = tracker->GetNode(file);
  EXPECT_EQ(e->Cid, defaultColl.URLEncode());
  EXPECT_EQ(e->Eid, MakeID(51).URLEncode());
  EXPECT_FALSE(e->Shared);

  // Again while syncing: a new progress source, nothing else.
  tracker->AddSyncing(file, MakeID(9), MakeID(51), false, std::make_shared<FakeProgress>(8, 2), Downloading, "t");
  EXPECT_EQ(Counters(a), (std::pair<std::int64_t, std::int64_t>{1, 0}));
  EXPECT_EQ(tracker->GetNode(file)->StreamDirection, Uploading);
  EXPECT_TRUE(tracker->GetNode(file)->Shared);  // another collection than the default one
  EXPECT_EQ(Reported(b).NumtotalBlocks, 8);

  tracker->AddError(file, zx::Error("disk full"), defaultColl, false, "t");
  for (const auto& p : {file, b, a, root}) EXPECT_EQ(Counters(p), (std::pair<std::int64_t, std::int64_t>{0, 1})) << p;
  EXPECT_EQ(Reported(a).SyncStatus, ErrorStatus);
  EXPECT_EQ(tracker->GetNode(file)->StreamDirection, "");
  tracker->AddError(file, zx::Error("still full"), defaultColl, false, "t");
  EXPECT_EQ(Counters(a), (std::pair<std::int64_t, std::int64_t>{0, 1}));
  EXPECT_EQ(tracker->GetNode(file)->Error->Details, (std::vector<std::string>{"still full"}));

  tracker->AddSyncing(file, defaultColl, MakeID(51), true, nullptr, Uploading, "t");  // error to syncing
  EXPECT_EQ(Counters(root), (std::pair<std::int64_t, std::int64_t>{1, 0}));
  EXPECT_FALSE(tracker->GetNode(file)->Error);
  EXPECT_TRUE(tracker->GetNode(file)->Shared);  // a link

  tracker->AddSynced(file, defaultColl, MakeID(51), false, "t");
  for (const auto& p : {file, b, a, root}) EXPECT_EQ(Counters(p), (std::pair<std::int64_t, std::int64_t>{0, 0})) << p;
  EXPECT_EQ(Reported(b).SyncStatus, Synced);
  EXPECT_EQ(Reported(file).AvgProgress, 1);

  // A file whose folder is not tracked changes nothing.
  SyncingFile(root + "/untracked/g.txt");
  EXPECT_FALSE(tracker->GetNode(root + "/untracked/g.txt"));
  EXPECT_EQ(Counters(root), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  // An error first reported for a new entry has no ids.
  tracker->AddError(a + "/new.txt", std::nullopt, defaultColl, false, "t");
  EXPECT_EQ(tracker->GetNode(a + "/new.txt")->Cid, "");
  EXPECT_EQ(Counters(a), (std::pair<std::int64_t, std::int64_t>{0, 1}));
}

TEST_F(TrackerTest, DeleteTakesTheSubtreeAndItsCounts) {
  Folder(a);
  Folder(b);
  SyncingFile(b + "/1");
  SyncingFile(b + "/2");
  EXPECT_EQ(Counters(root), (std::pair<std::int64_t, std::int64_t>{2, 0}));
  tracker->Delete(b, "t");
  EXPECT_EQ(Counters(a), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(Counters(root), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_FALSE(tracker->GetNode(b));
  EXPECT_FALSE(tracker->GetNode(b + "/1"));
  tracker->Delete(b, "t");  // untracked: nothing happens
  tracker->Delete(root, "t");
  EXPECT_TRUE(tracker->GetNode(root));  // the root stays
}

TEST_F(TrackerTest, MoveCarriesCountsAndRenamesTheSubtree) {
  std::string other = root + "/other";
  Folder(a);
  Folder(b);
  Folder(other);
  SyncingFile(file);
  tracker->Move(b, other + "/b", defaultColl, MakeID(52), false, "t");
  EXPECT_EQ(Counters(a), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(Counters(other), (std::pair<std::int64_t, std::int64_t>{1, 0}));
  EXPECT_EQ(Counters(root), (std::pair<std::int64_t, std::int64_t>{1, 0}));
  EXPECT_FALSE(tracker->GetNode(file));
  std::string movedFile = other + "/b/f.txt";
  auto moved = tracker->GetNode(movedFile);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->SyncStatus, Syncing);
  EXPECT_EQ(moved->Pathname, movedFile);
  tracker->AddSynced(movedFile, defaultColl, MakeID(51), false, "t");
  EXPECT_EQ(Counters(root), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  auto listed = tracker->GetSyncStatus(other + "/b", false, 0, -1, false);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->StatusMap.contains(movedFile));

  // Into a folder that is not tracked: the subtree is dropped with its counts.
  SyncingFile(movedFile);
  tracker->Move(other + "/b", root + "/nowhere/b", defaultColl, MakeID(52), false, "t");
  EXPECT_FALSE(tracker->GetNode(other + "/b"));
  EXPECT_FALSE(tracker->GetNode(root + "/nowhere/b"));
  EXPECT_EQ(Counters(root), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  tracker->Move(root + "/gone", root + "/x", defaultColl, MakeID(52), false, "t");  // untracked: nothing
  EXPECT_FALSE(tracker->GetNode(root + "/x"));
}

TEST_F(TrackerTest, PagesOfAFoldersChildren) {
  for (int i = 0; i < 5; ++i) Folder(root + "/c" + std::to_string(i));
  struct Case {
    std::int64_t offset, limit;
    bool includeRoot;
    std::size_t entries;
  };
  const Case cases[] = {
      {0, 2, true, 2},    // the root and one child
      {0, -1, true, 6},   // all five and the root
      {0, -1, false, 5},
      {7, 2, true, 1},    // beyond the children: the root alone
      {7, 2, false, 0},
      {0, 0, true, 6},    // a limit of 0 with the root: all children
      {-3, 2, false, 2},  // a negative offset counts as 0
      {3, 10, false, 2},  // a limit beyond the end stops there
  };
  for (const auto& c : cases) {
    auto info = tracker->GetSyncStatus(root, false, c.offset, c.limit, c.includeRoot);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->StatusMap.size(), c.entries) << c.offset << " " << c.limit << " " << c.includeRoot;
  }
}

TEST_F(TrackerTest, ExcludeSyncedCountsWhatItLeavesOut) {
  Folder(a);
  Folder(b);
  Folder(root + "/c");
  SyncingFile(a + "/s");
  std::vector<SyncStatusOption> exclude{WithExcludeSynced(false), WithExcludeSynced(true)};  // the last one wins
  auto page = tracker->GetSyncStatus(root, false, 0, -1, false, exclude);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->NumSynced, 1);  // c; a shows Syncing through its child
  EXPECT_TRUE(page->StatusMap.contains(a));
  auto tree = tracker->GetSyncStatus(root, true, 0, 1, false, exclude);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->NumSynced, 2);  // b and c
  EXPECT_EQ(tree->StatusMap.size(), 2u);  // a and its syncing file
  EXPECT_TRUE(tree->StatusMap.contains(a + "/s"));
  auto all = tracker->GetSyncStatus(root, true, 0, 1, false);
  EXPECT_EQ(all->StatusMap.size(), 4u);
}

TEST_F(TrackerTest, ProgressIsCountedInBlocks) {
  Folder(a);
  auto ten = std::make_shared<FakeProgress>(10, 5);
  SyncingFile(a + "/1", ten);
  SyncingFile(a + "/2", std::make_shared<FakeProgress>(30, 15));
  ten.reset();  // the tracker keeps the source it was given
  auto folder = Reported(a);
  EXPECT_DOUBLE_EQ(folder.AvgProgress, 0.5);
  EXPECT_EQ(folder.NumtotalBlocks, 40);
  EXPECT_EQ(folder.NumblocksProcessed, 20);
  EXPECT_DOUBLE_EQ(Reported(a + "/1").AvgProgress, 0.5);
}

TEST_F(TrackerTest, GetNodeHandsOutACopy) {
  Folder(a);
  auto copy = tracker->GetNode(a);
  ASSERT_TRUE(copy);
  SyncingFile(a + "/x");
  EXPECT_EQ(copy->NumSyncingDescendants, 0);
  EXPECT_EQ(copy->Pathname, a);
  EXPECT_EQ(copy->Cid, defaultColl.URLEncode());
  EXPECT_EQ(copy->Eid, MakeID(50).URLEncode());
}

// A folder of many files, some of them gone again and some failed: each left is found under its
// own path with its own ids, and the listings hold exactly those.
TEST_F(TrackerTest, LookupsAfterManyEntriesComeAndGo) {
  Folder(a);
  constexpr int kFiles = 2000;
  const auto name = [&](int i) { return a + "/f" + std::to_string(i) + ".bin"; };
  for (int i = 0; i < kFiles; ++i)
    tracker->AddSyncing(name(i), defaultColl, MakeID(static_cast<std::uint8_t>(i)), false, nullptr, Uploading, "t");
  for (int i = 0; i < kFiles; ++i) {
    if (i % 3 == 0) tracker->Delete(name(i), "t");
    else if (i % 3 == 1) tracker->AddSynced(name(i), defaultColl, MakeID(static_cast<std::uint8_t>(i)), false, "t");
    else tracker->AddError(name(i), zx::Error("no"), defaultColl, false, "t");
  }
  const std::int64_t failed = kFiles / 3;  // i % 3 == 2
  EXPECT_EQ(Counters(a), (std::pair<std::int64_t, std::int64_t>{0, failed}));
  EXPECT_EQ(Counters(root), (std::pair<std::int64_t, std::int64_t>{0, failed}));
  for (int i : {0, 1, 2, 999, 1000, 1001, kFiles - 1}) {
    auto e = tracker->GetNode(name(i));
    if (i % 3 == 0) {
      EXPECT_FALSE(e) << i;
      continue;
    }
    ASSERT_TRUE(e) << i;
    EXPECT_EQ(e->Pathname, name(i));
    EXPECT_EQ(e->SyncStatus, i % 3 == 1 ? Synced : ErrorStatus);
    EXPECT_EQ(e->Eid, MakeID(static_cast<std::uint8_t>(i)).URLEncode());  // an error keeps the ids
  }
  auto listed = tracker->GetSyncStatus(a, false, 0, -1, false);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->StatusMap.size(), static_cast<std::size_t>(kFiles - (kFiles + 2) / 3));
  for (const auto& [path, entry] : listed->StatusMap) EXPECT_EQ(path, entry.Pathname);
  EXPECT_TRUE(listed->StatusMap.contains(name(kFiles - 1)));
  EXPECT_FALSE(listed->StatusMap.contains(name(kFiles - 2 - (kFiles - 2) % 3)));
  auto tree = tracker->GetSyncStatus(root, true, 0, -1, false, std::vector{WithExcludeSynced(true)});
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->StatusMap.size(), static_cast<std::size_t>(failed + 1));  // the folder shows the errors
  EXPECT_EQ(tree->NumSynced, kFiles - (kFiles + 2) / 3 - failed);
}

TEST_F(TrackerTest, QueryJSONUsesTheDocumentedNames) {
  Folder(a);
  tracker->AddError(a + "/bad", zx::Error("it failed"), defaultColl, false, "trace-1");
  tracker->AddError(a + "/none", std::nullopt, defaultColl, false, "trace-2");
  auto info = tracker->GetSyncStatus(a, false, 0, -1, true);
  ASSERT_TRUE(info);
  nlohmann::json j = *info;
  EXPECT_EQ(j["NumSynced"], 0);
  const auto& bad = j["StatusMap"][a + "/bad"];
  for (auto name : {"Pathname", "Cid", "Eid", "SyncStatus", "Shared", "NumSyncingDescendants", "NumErrorDescendants",
                    "Error", "StreamDirection", "AvgProgress", "NumtotalBlocks", "NumblocksProcessed", "Trace"}) {
    EXPECT_TRUE(bad.contains(name)) << name;
  }
  EXPECT_EQ(bad.size(), 13u);
  EXPECT_EQ(bad["Error"], nlohmann::json::parse(R"({"errors":[{"detail":"it failed","source":{}}]})"));
  EXPECT_EQ(j["StatusMap"][a + "/none"]["Error"], nlohmann::json::parse(R"({"errors":null})"));
  EXPECT_TRUE(j["StatusMap"][a]["Error"].is_null());
  EXPECT_EQ(j["StatusMap"][a]["SyncStatus"], "Error");
  EXPECT_EQ(bad["Trace"], "trace-1");
}

TEST_F(TrackerTest, MarkerFileIsTouchedAtTheTickAfterAChangeAndStopAnswers) {
  ManualClock clock;
  const auto period = std::chrono::seconds(15);
  auto logs = LogCapture::Install();
  auto polled = LoadStateTracker(config, period, clock);
  std::string marker = root + "/" + std::string(kSyncStateFileName);
  auto mtime = [&] {
    struct stat st {};
    if (::stat(marker.c_str(), &st) != 0) return std::int64_t{-1};
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
  };
  auto tick = [&] {
    clock.await_timers(1);
    clock.advance(period);
    clock.await_timers(1);  // the poller has handled the tick and waits again
  };

  tick();
  EXPECT_FALSE(std::filesystem::exists(marker));  // nothing changed yet
  polled->AddSynced(a, defaultColl, MakeID(50), false, "t");
  tick();
  ASSERT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(std::filesystem::file_size(marker), 0u);
  EXPECT_TRUE(*osutil::IsHidden(marker));

  polled->AddSynced(a, defaultColl, MakeID(50), false, "t");
  tick();
  auto touched = mtime();
  EXPECT_EQ(touched, std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
  tick();  // no change: not touched
  EXPECT_EQ(mtime(), touched);

  polled->Stop();
  logs->Uninstall();
  EXPECT_EQ(logs->Messages("EntryStateTracker: Stop Called").size(), 1u);
  polled->Stop();  // at once
}

}  // namespace
}  // namespace zx::syncstatetracker
