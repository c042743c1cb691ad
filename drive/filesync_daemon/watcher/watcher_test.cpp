/*
 * Checks the folder watcher on real temporary folders, from file operations to the summaries of
 * delivered batches. Most tests use short real periods; one keeps the default periods, and one
 * runs on a ManualClock to pin the due times to the millisecond. Others cover injected events,
 * restarts and a root that cannot be watched. The fixture shares its root, queues and watcher with
 * the helpers, which read the output queue through the watcher.
 */
#include "drive/filesync_daemon/watcher/watcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "drive/filesync_daemon/watcher/test_support.hpp"
#include "platform/dirchanges/dirchanges.hpp"
#include "platform/fs/testing.hpp"

namespace zx::watcher {
namespace {

namespace sfs = std::filesystem;
namespace pfs = zx::platform::fs;
using namespace std::chrono_literals;
using Summary = std::map<std::string, std::string>;

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { sfs::create_directories(root_); }

  void Make(WatcherSettings settings = {}) {
    w_ = std::make_unique<Watcher>(root_, out_, debounce_, "u1", settings);
  }
  void Start(WatcherSettings settings) {
    Make(settings);
    ASSERT_TRUE(w_->StartListeningForChanges());
  }
  // Short periods, so that each step's batch comes quickly.
  static WatcherSettings Fast() { return {.quietPeriod = 300ms, .maxDelay = 3s}; }
  void StartFast() { Start(Fast()); }

  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  void Put(const std::string& rel, const std::string& data = "x") { std::ofstream(P(rel)) << data; }

  // The queue is asked for on each call because a restart replaces it. The timeout runs on a
  // context of its own, not on a test's ManualClock.
  Result<EventsMap> Next(Clock::duration timeout = 10s) {
    auto [ctx, cancel] = with_timeout(Context::background(), timeout);
    return w_->OutgoingEvents()->receive(ctx);
  }
  Summary NextSummary() {
    auto b = Next();
    // A missing batch is recorded as a failure and returned as an empty summary, since a function
    // that returns a value cannot use ASSERT.
    if (!b) {
      ADD_FAILURE() << "no batch: " << b.error().message();
      return {};
    }
    return testing::Summary(*b, root_);
  }

  pfs::testing::TempFolder tmp_{"zxwatcher"};
  std::string root_ = tmp_ / "root";
  std::shared_ptr<OutgoingQueue> out_ = std::make_shared<OutgoingQueue>(0);
  std::shared_ptr<DebounceQueue> debounce_ = std::make_shared<DebounceQueue>(0);
  // Declared last and so destroyed first: its threads end before the queues and the temporary
  // folder go.
  std::unique_ptr<Watcher> w_;
};

TEST_F(WatcherTest, DeliversTheChangesOfARealFolderInBatches) {
  StartFast();

  sfs::create_directories(P("a/b"));
  Put("a/b/f.txt");
  Put("a/g.txt");
  // This name and the next two are rejected by the filter, so they are absent from the expected
  // batch.
  Put("a/~$x.docx");
  Put("a/DESKTOP.INI");
  Put(".zembrix-nosync.ptr");
  EXPECT_EQ(NextSummary(),
            (Summary{{"a", "Create"}, {"a/b", "Create"}, {"a/b/f.txt", "Create"}, {"a/g.txt", "Create"}}));

  std::ofstream(P("a/g.txt"), std::ios::app) << "more";
  // New content in an existing file brings no Update of its folder, unlike the renames and
  // removals below.
  EXPECT_EQ(NextSummary(), (Summary{{"a/g.txt", "Update"}}));

  sfs::rename(P("a/g.txt"), P("a/h.txt"));
  EXPECT_EQ(NextSummary(), (Summary{{"a/h.txt", "Rename<-a/g.txt"}, {"a", "Update"}}));

  sfs::rename(P("a/h.txt"), P("a/b/h.txt"));
  // A rename within one folder stays a Rename with one parent Update. Across folders it comes out
  // as a Move, with an Update for both the old and the new parent.
  EXPECT_EQ(NextSummary(), (Summary{{"a/b/h.txt", "Move<-a/h.txt"}, {"a", "Update"}, {"a/b", "Update"}}));

  // An office application saves: the new content goes to a temporary file, the old file is moved
  // aside under a temporary name, the temporary file takes its name, the old one is deleted.
  Put("a/b/~$f.txt", "owner");
  Put("a/b/~WRL0001.tmp", "new content");
  // The temporary names are rejected, so this rename counts as a Remove of f.txt and the next one
  // as a Create of it. The batch merges the two into the single Create expected below.
  sfs::rename(P("a/b/f.txt"), P("a/b/~WRL0002.tmp"));
  sfs::rename(P("a/b/~WRL0001.tmp"), P("a/b/f.txt"));
  sfs::remove(P("a/b/~WRL0002.tmp"));
  sfs::remove(P("a/b/~$f.txt"));
  EXPECT_EQ(NextSummary(), (Summary{{"a/b/f.txt", "Create"}, {"a/b", "Update"}}));

  sfs::remove(P("a/b/h.txt"));
  EXPECT_EQ(NextSummary(), (Summary{{"a/b/h.txt", "Remove"}, {"a/b", "Update"}}));

  sfs::remove_all(P("a"));
  // Each removed entry is reported by itself. The folders show their own Remove instead of a
  // parent Update, and the root gets no entry for losing "a".
  EXPECT_EQ(NextSummary(), (Summary{{"a", "Remove"}, {"a/b", "Remove"}, {"a/b/f.txt", "Remove"}}));

  ASSERT_EQ(platform::dirchanges::testing::InjectOverflow(root_), 1);
  EXPECT_EQ(NextSummary(), (Summary{{".", "Update"}})) << "lost changes: the whole root is walked";
}

TEST_F(WatcherTest, BatchesLeaveTwoSecondsAfterTheLastChange) {
  // The real periods on a real folder: every kind of change in one burst, then lost changes.
  for (auto dir : {"x", "y", "z", "o"}) sfs::create_directories(P(dir));
  for (auto file : {"x/a.txt", "y/b.txt", "d.txt", "e.txt", "o/report.docx"}) Put(file);
  // Started only after the folders and files exist, so that their creation is not part of the
  // first batch.
  Start({});

  // Uses EXPECT because the lambda returns a value. A missing batch comes back as a summary
  // holding the error text, which then shows up in the caller's comparison.
  auto burst_then_batch = [&](const std::function<void()>& burst) {
    burst();
    auto last_change = std::chrono::steady_clock::now();
    auto batch = Next();
    auto waited = std::chrono::steady_clock::now() - last_change;
    // The watcher starts its quiet period when it reads the last event, which can be a little
    // before this thread takes the time after the burst.
    EXPECT_GE(waited, 2s - 100ms);
    // Far below the longest delay of 10 s, so it was the quiet period that released the batch.
    EXPECT_LT(waited, 3s);
    return batch ? testing::Summary(*batch, root_) : Summary{{"no batch", batch.error().message()}};
  };

  auto first = burst_then_batch([&] {
    sfs::create_directories(P("n/m"));
    Put("n/m/f.txt");
    std::ofstream(P("d.txt"), std::ios::app) << "more";
    sfs::rename(P("x/a.txt"), P("x/a2.txt"));
    sfs::rename(P("y/b.txt"), P("z/b.txt"));
    Put("o/~WRL0001.tmp", "new content");
    sfs::rename(P("o/report.docx"), P("o/~WRL0002.tmp"));
    sfs::rename(P("o/~WRL0001.tmp"), P("o/report.docx"));
    sfs::remove(P("o/~WRL0002.tmp"));
    Put("o/~$x.docx");
    Put("o/DESKTOP.INI");
    Put(".zembrix-nosync.ptr");
    sfs::remove(P("e.txt"));
  });
  // One batch holds the whole burst. The new folders n and n/m stay Create although entries were
  // added in them, and removing e.txt from the root adds no Update of the root.
  EXPECT_EQ(first, (Summary{{"n", "Create"},
                            {"n/m", "Create"},
                            {"n/m/f.txt", "Create"},
                            {"d.txt", "Update"},
                            {"x/a2.txt", "Rename<-x/a.txt"},
                            {"x", "Update"},
                            {"z/b.txt", "Move<-y/b.txt"},
                            {"y", "Update"},
                            {"z", "Update"},
                            {"o/report.docx", "Create"},
                            {"o", "Update"},
                            {"e.txt", "Remove"}}));

  auto lost = burst_then_batch([&] { ASSERT_EQ(platform::dirchanges::testing::InjectOverflow(root_), 1); });
  EXPECT_EQ(lost, (Summary{{".", "Update"}}));
}

TEST_F(WatcherTest, QuietPeriodAndLongestDelayRunOnTheClock) {
  struct Case {
    Clock::duration quiet, max, due;
  };
  // In the first case the quiet period decides, min(2, 10) = 2 s; in the second the longest delay
  // does, min(20, 10) = 10 s.
  for (const auto& c : {Case{2s, 10s, 2s}, Case{20s, 10s, 10s}}) {
    ManualClock clock;
    Start({.quietPeriod = c.quiet, .maxDelay = c.max, .clock = &clock});
    // An injected event reaches the debouncer without any file operation, so it is the only event
    // of the batch and the clock stands still when it is taken.
    w_->InjectChanges({{P("a"), NewDriveEvent(Op::Update, P("a"))}});
    clock.await_timers(1);  // the debouncer waits for the batch to be due
    // One millisecond short of the due time nothing may be offered; the next millisecond releases
    // the batch.
    clock.advance(c.due - 1ms);
    EXPECT_FALSE(w_->OutgoingEvents()->try_receive());
    clock.advance(1ms);
    EXPECT_EQ(NextSummary(), (Summary{{"a", "Update"}}));
    // The threads use the clock of this loop round, so they must end before it goes out of scope.
    w_->Stop();
  }
}

TEST_F(WatcherTest, InjectedChangesComeBackInALaterBatch) {
  Make();
  // Not running: nothing is taken, and nothing waits for a debouncer.
  auto before = std::async(std::launch::async, [&] { w_->InjectChanges({{P("early"), NewDriveEvent(Op::Update, P("early"))}}); });
  ASSERT_EQ(before.wait_for(10s), std::future_status::ready);
  w_.reset();
  StartFast();

  // No such file exists below the root: the event is delivered as handed in, without a look at the
  // disk. The fixed id makes it possible to tell that it was not replaced by a new event.
  Event failed{P("gone/x"), "", Op::Create, 12345};
  // The second event shows that injected events pass through the filter too.
  w_->InjectChanges({{failed.Path, failed}, {P("thumbs.db"), NewDriveEvent(Op::Create, P("thumbs.db"))}});
  auto batch = Next();
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_EQ(testing::Summary(*batch, root_), (Summary{{"gone/x", "Create"}}));
  EXPECT_EQ(batch->at(failed.Path).ID, 12345u) << "an injected event keeps its id";
}

TEST_F(WatcherTest, StopClosesTheQueueAndAStartedAgainWatcherDeliversAgain) {
  Make(Fast());
  // Without a run Stop returns before it reaches the queue, so the first start below can still
  // deliver on out_.
  w_->Stop();
  EXPECT_FALSE(out_->closed()) << "a watcher never started is not stopped";

  ASSERT_TRUE(w_->StartListeningForChanges());
  ASSERT_TRUE(w_->StartListeningForChanges()) << "starting a running watcher does nothing";
  w_->Stop();
  w_->Stop();
  EXPECT_TRUE(out_->closed());
  // Created while nothing watches the root. It must not turn up in the batch after the restart,
  // because starting does not report what is already there.
  Put("while-stopped");

  ASSERT_TRUE(w_->StartListeningForChanges());
  auto again = w_->OutgoingEvents();
  // The first queue was closed by Stop, so the second start had to make a new one.
  ASSERT_NE(again, out_);
  EXPECT_FALSE(again->closed());
  Put("after-restart");
  auto batch = Next();
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_EQ(testing::Summary(*batch, root_), (Summary{{"after-restart", "Create"}}));
  w_->Stop();
  EXPECT_TRUE(again->closed());
}

TEST_F(WatcherTest, RootThatCannotBeWatched) {
  // SetUp created only the former root, so this folder does not exist and the watch cannot be
  // added.
  root_ = tmp_ / "missing";
  Make();
  EXPECT_FALSE(w_->StartListeningForChanges());
  // The failed start left no run, so this call returns at once instead of waiting for a debouncer,
  // and Stop leaves the queue open.
  w_->InjectChanges({{P("a"), NewDriveEvent(Op::Update, P("a"))}});
  w_->Stop();
  EXPECT_FALSE(out_->closed());
}

}  // namespace
}  // namespace zx::watcher
