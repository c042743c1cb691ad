// The syncer's loop: bursts of local events, and the idle unload on the clock.

#include <gtest/gtest.h>

#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/filesync/syncer_test_fixture.hpp"

namespace zx::filesync {
namespace {

using namespace testing;

// Events of n files, the first at 0 and each next `gap` later.
std::vector<watcher::Event> Spread(std::size_t n, std::chrono::milliseconds gap) {
  std::vector<watcher::Event> out;
  for (std::size_t i = 0; i < n; ++i) {
    watcher::Event e;
    e.Path = fmt::format("C:\\root\\f{}.txt", i);
    e.ID = static_cast<std::uint64_t>(std::chrono::nanoseconds(gap).count()) * i + 1'000'000'000'000;
    out.push_back(e);
  }
  return out;
}

TEST(AVScan, ThirtyEventsOrMoreLessThanThreeSecondsApartOnAverage) {
  using std::chrono::milliseconds;
  struct Case {
    std::size_t events;
    milliseconds gap;
    bool burst;
  };
  for (const auto& c : std::vector<Case>{{29, milliseconds(0), false},
                                         {30, milliseconds(0), true},
                                         {30, milliseconds(3100), true},    // 89.9 s in all
                                         {30, milliseconds(3104), false},   // 90.0 s and more
                                         {60, milliseconds(2000), true}}) {
    auto events = Spread(c.events, c.gap);
    std::reverse(events.begin(), events.end());  // the order of arrival does not matter
    EXPECT_EQ(isPossibleAVScan(events, "u"), c.burst) << c.events << " every " << c.gap.count() << " ms";
  }
}

class Loop : public Syncing {
 protected:
  std::size_t commandsNamed(std::string_view name) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count(received.begin(), received.end(), name));
  }
  void answerWith(Status s) {
    std::lock_guard lock(mu);
    answer = std::move(s);
  }
  // The failure reports that carried the file.
  std::size_t reportsWith(const std::string& rel) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(
        std::count_if(reported.begin(), reported.end(), [&](const auto& m) { return m.contains(local(rel)); }));
  }
  // The loop's one timer is a sleep of exactly d: still there 1 ms before, gone at d. The loop
  // then blocks in its report, whose answer waits for the test, so no new timer comes meanwhile.
  bool sleepsExactly(std::chrono::milliseconds d) {
    manual.advance(d - std::chrono::milliseconds(1));
    if (manual.pending_timers() != 1) return false;
    manual.advance(std::chrono::milliseconds(1));
    return manual.pending_timers() == 0;
  }
  void useManualClock(std::int64_t maxUploadFailures) {
    clock = &manual;
    auto modules = util::ProdModulesConfig();
    modules.FilesyncConfig.MaxUploadFailures = maxUploadFailures;
    modules.FilesyncConfig.SyncerIdledTimedOut = std::chrono::hours(1);
    util::FillModuleConfigMap(syncConfig.modules, modules);
  }
  ManualClock manual;
};

// With maxUploadFailures 100 the n-th failing batch in a row sleeps n × 200 ms, never more than
// 20 s, and from the 100th on the next pass starts from nothing; held-back items are reported
// 200 ms after each of the first 99 batches that have them, then no more. A batch without
// failures starts the count again.
TEST_F(Loop, FailingBatchesSleepLongerUpToTwentySecondsAndThenThePassIsAHardReset) {
  useManualClock(100);
  upload(top(), "held.txt", "waits for its rule");
  upload(top(), "gone.txt", "the server keeps it");
  startSyncer();
  ASSERT_TRUE(localHas("gone.txt", "the server keeps it"));
  auto heldNode = syncer->NodeStore().GetNodeFromPath(local("held.txt"));
  ASSERT_TRUE(heldNode && *heldNode);
  const ID held = (*heldNode)->ID;
  syncer->UpdateSyncMap(held, StatusNode{Rule(held, root, SyncType::ON), true}, false);
  ASSERT_TRUE(pfs::Remove(local("gone.txt")));
  server->ForceStatus(pb::DELETE, pb::SERVER_ERROR, 101);
  gated = true;
  for (std::size_t n = 1; n <= 101; ++n) {
    SCOPED_TRACE(n);
    syncer->injectLocalChanges(watcher::FSEvents{{{local("held.txt"), ev(watcher::Op::Update, "held.txt")},
                                                  {local("gone.txt"), ev(watcher::Op::Remove, "gone.txt")}}},
                               fmt::format("batch-{}", n));
    ASSERT_TRUE(WaitFor([&] { return server->Received(pb::DELETE) == n && manual.pending_timers() == 1; }));
    if (n < 100) {
      ASSERT_TRUE(sleepsExactly(std::chrono::milliseconds(200)));
      ASSERT_TRUE(WaitFor([&] { return reportsWith("held.txt") == n; }));
      letOneAnswer();
      ASSERT_TRUE(WaitFor([&] { return manual.pending_timers() == 1; }));
    }
    ASSERT_TRUE(sleepsExactly(std::chrono::milliseconds(200) * static_cast<int>(std::min<std::size_t>(n, 100))));
    ASSERT_TRUE(WaitFor([&] { return reportsWith("gone.txt") == n; }));
    letOneAnswer();
  }
  EXPECT_EQ(reportsWith("held.txt"), 99u);
  gated = false;
  letOneAnswer();

  auto passes = subscribed();
  server->DropConnections();
  ASSERT_TRUE(WaitFor([&] { return subscribed() > passes; }));
  EXPECT_EQ(subscribes().back().seq, 0u);
  EXPECT_TRUE(subscribes().back().includeDeleted);

  ASSERT_TRUE(pfs::MkdirAll(local("Fine")));
  syncer->injectLocalChanges(watcher::FSEvents{{{local("Fine"), ev(watcher::Op::Create, "Fine")}}}, "fine");
  ASSERT_TRUE(WaitFor([&] { return serverFiles().contains("Fine"); }));
  passes = subscribed();
  server->DropConnections();
  ASSERT_TRUE(WaitFor([&] { return subscribed() > passes; }));
  EXPECT_NE(subscribes().back().seq, 0u);
}

// Changes queued while the loop is busy are taken as one batch, from the source of the later
// queue: a burst from the watcher followed by the unsynced-items walk is no burst.
TEST_F(Loop, BatchesQueuedBeforeOneWakeUpAreOneBatchWithTheLaterSource) {
  useManualClock(5);
  for (const char* name : {"g1.txt", "g2.txt", "g3.txt"}) upload(top(), name, "kept by the server");
  startSyncer();
  ASSERT_TRUE(localHas("g3.txt", "kept by the server"));
  for (const char* name : {"g1.txt", "g2.txt", "g3.txt"}) ASSERT_TRUE(pfs::Remove(local(name)));
  server->ForceStatus(pb::DELETE, pb::SERVER_ERROR);
  auto capture = csclient::testing::LogCapture::Install();
  gated = true;
  syncer->injectLocalChanges(watcher::FSEvents{{{local("g1.txt"), ev(watcher::Op::Remove, "g1.txt")}}}, "first");
  ASSERT_TRUE(WaitFor([&] { return server->Received(pb::DELETE) == 1 && manual.pending_timers() == 1; }));
  // The loop sleeps after the first batch; two more are queued meanwhile.
  watcher::FSEvents burst;
  burst.Events[local("g2.txt")] = ev(watcher::Op::Remove, "g2.txt");
  for (int i = 0; i < 29; ++i) {
    auto e = ev(watcher::Op::Remove, fmt::format("never-{}.txt", i));
    burst.Events[e.Path] = e;
  }
  syncer->injectLocalChanges(burst, "burst");
  watcher::FSEvents walked{{{local("g3.txt"), ev(watcher::Op::Remove, "g3.txt")}}, watcher::Source::UnsyncedItems};
  syncer->injectLocalChanges(walked, "walked");
  ASSERT_TRUE(sleepsExactly(std::chrono::milliseconds(200)));
  ASSERT_TRUE(WaitFor([&] { return reportsWith("g1.txt") == 1; }));
  letOneAnswer();
  ASSERT_TRUE(WaitFor([&] { return server->Received(pb::DELETE) == 3 && manual.pending_timers() == 1; }));
  ASSERT_TRUE(sleepsExactly(std::chrono::milliseconds(400)));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return reported.size() == 2;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(actions(reported[1]), (std::map<std::string, watcher::Op>{{"g2.txt", watcher::Op::Remove},
                                                                         {"g3.txt", watcher::Op::Remove}}));
  }
  gated = false;
  letOneAnswer();
  capture->Uninstall();
  for (const auto& r : capture->Messages(""))
    EXPECT_FALSE(r.fields.contains("possibleAV")) << "the walk's batch was looked at as a burst";
}

// Real edits inside a burst still go up; only events of files that match their records wait for
// the rescan, which would never find them.
TEST_F(Loop, ABurstKeepsTheEditsOfKnownFilesAndTheNewOnes) {
  for (int i = 0; i < 29; ++i) upload(top(), fmt::format("k{}.txt", i), fmt::format("known {}", i));
  startSyncer();
  ASSERT_TRUE(localHas("k28.txt", "known 28"));
  ASSERT_TRUE(pfs::WriteFile(local("k0.txt"), "edited here"));
  ASSERT_TRUE(pfs::WriteFile(local("new.txt"), "made here"));
  watcher::FSEvents burst;
  const auto start = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  for (int i = 0; i < 29; ++i) {
    auto e = ev(watcher::Op::Update, fmt::format("k{}.txt", i));
    e.ID = start + static_cast<std::uint64_t>(i) * 1'000'000'000;
    burst.Events[e.Path] = e;
  }
  auto made = ev(watcher::Op::Create, "new.txt");
  made.ID = start + 29'000'000'000ull;
  burst.Events[made.Path] = made;
  ASSERT_TRUE(isPossibleAVScan([&] {
    std::vector<watcher::Event> v;
    for (const auto& [p, e] : burst.Events) v.push_back(e);
    return v;
  }(), "u"));
  // Left out of the burst's events, as a scanner's flood can crowd out the watcher's own: the
  // rescan that stands in for the files the burst left to it finds it.
  ASSERT_TRUE(pfs::WriteFile(local("stray.txt"), "never announced"));
  syncer->injectLocalChanges(burst, "burst");
  EXPECT_TRUE(serverHas("k0.txt", "edited here"));
  EXPECT_TRUE(serverHas("new.txt", "made here"));
  EXPECT_TRUE(serverHas("stray.txt", "never announced"));
  EXPECT_EQ(serverFiles()["k1.txt"], "known 1");
}

// A folder of new files dropped in comes from the watcher as a burst that the rule takes for a
// scan; it is the user's own work, which the batch takes up whole, and no rescan follows to find
// the same files again before they are up.
TEST_F(Loop, ADroppedFolderOfNewFilesIsTakenUpWholeWithoutARescan) {
  startSyncer();
  auto capture = csclient::testing::LogCapture::Install();
  startWatcher();
  constexpr int kFiles = 40;
  ASSERT_TRUE(pfs::MkdirAll(local("Dropped")));
  for (int i = 0; i < kFiles; ++i)
    ASSERT_TRUE(pfs::WriteFile(local(fmt::format("Dropped\\f{}.txt", i)), fmt::format("dropped {}", i)));
  EXPECT_TRUE(WaitFor([&] {
    auto tree = serverFiles();
    for (int i = 0; i < kFiles; ++i)
      if (tree[fmt::format("Dropped/f{}.txt", i)] != fmt::format("dropped {}", i)) return false;
    return true;
  }, std::chrono::seconds(60)));
  capture->Uninstall();
  bool takenForAScan = false;
  for (const auto& r : capture->Messages("")) takenForAScan = takenForAScan || r.BoolField("possibleAV") == true;
  EXPECT_TRUE(takenForAScan) << "the drop never met the rule";
  for (const auto& r : capture->Messages("get unsynced local changes")) {
    const auto* trace = r.TextField("trace");
    ASSERT_NE(trace, nullptr);
    EXPECT_FALSE(trace->ends_with("-AV")) << "a rescan followed the drop";
  }
}

TEST_F(Loop, AnIdleLinkedSyncerAsksToBeUnloadedUntilTheManagerAgrees) {
  clock = &manual;
  auto modules = util::ProdModulesConfig();
  modules.FilesyncConfig.SyncerIdledTimedOut = std::chrono::hours(1);
  util::FillModuleConfigMap(syncConfig.modules, modules);
  syncConfig.userRoot = winpath::dir(dirs.syncRoot);  // this root is a linked collection's
  asDefault = false;
  answerWith(fail(errStillProcessingSyncJob));
  startSyncer();
  const std::string_view unload = kUnsubscribeSyncerEvent;
  // Quiet hours until the syncer has asked `asked` times; a time-out that came while the tracker
  // was still being filled after the first load asks nothing and waits for the next one.
  auto idleFor = [&](std::size_t asked) {
    for (int hours = 0; hours < 5 && commandsNamed(unload) < asked; ++hours) {
      ASSERT_TRUE(WaitFor([&] { return manual.pending_timers() == 1; }));
      manual.advance(std::chrono::hours(1));
      (void)WaitFor([&] { return commandsNamed(unload) == asked || manual.pending_timers() == 1; });
    }
    EXPECT_EQ(commandsNamed(unload), asked);
  };
  idleFor(1);  // a sync-rule job is pending: it stays
  answerWith(fail("manager busy"));
  idleFor(2);  // any other refusal: it stays too, with a new timer
  answerWith({});
  idleFor(3);
  // Unloaded: the loop has ended and the stores are the manager's to close.
  EXPECT_TRUE(WaitFor([&] { return manual.pending_timers() == 0; }));
}

TEST_F(Loop, TheDefaultCollectionsSyncerIsNeverUnloadedForIdleness) {
  clock = &manual;
  auto modules = util::ProdModulesConfig();
  modules.FilesyncConfig.SyncerIdledTimedOut = std::chrono::hours(1);
  util::FillModuleConfigMap(syncConfig.modules, modules);
  startSyncer();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(WaitFor([&] { return manual.pending_timers() == 1; }));
    manual.advance(std::chrono::hours(1));
  }
  ASSERT_TRUE(WaitFor([&] { return manual.pending_timers() == 1; }));  // the timer after the third
  EXPECT_EQ(commandsNamed(kUnsubscribeSyncerEvent), 0u);
}

}  // namespace
}  // namespace zx::filesync
