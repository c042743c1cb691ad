// The syncer's loop: bursts of local events, and the idle unload on the clock.

#include <gtest/gtest.h>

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
  ManualClock manual;
};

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
  syncer->injectLocalChanges(burst, "burst");
  EXPECT_TRUE(serverHas("k0.txt", "edited here"));
  EXPECT_TRUE(serverHas("new.txt", "made here"));
  EXPECT_EQ(serverFiles()["k1.txt"], "known 1");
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
