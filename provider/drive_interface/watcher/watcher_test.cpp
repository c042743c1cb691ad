/*
 * Checks the way from a directory event to a batch of jobs, first in parts and then as a whole.
 * Job order, back-off and event parsing run alone on prepared input. The later tests start a
 * watcher on C:\root, change files through win_ and read the batches from out_. Timing carries
 * meaning there: changes meant for one batch must fit inside one quiet period, and Collect must
 * wait longer than that period or it returns before the batch is due.
 */
#include "provider/drive_interface/watcher/watcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "common/test_wait.hpp"
#include "platform/win32/testing.hpp"

namespace zx::skyfold::watcher {
namespace {

namespace sfs = std::filesystem;

// The path decides before the ID does: the folder with ID 9 still sorts before its file with ID 1,
// because a folder's path is a prefix of the paths below it.
TEST(LocalJob, OrderIsPathThenIDSoFoldersLeaveFirst) {
  auto job = [](std::string path, std::uint64_t id) {
    return *NewLocalJob(Event{.Path = std::move(path), .ID = id}, EventJobBackoffInitial, EventJobBackoffMax);
  };
  EXPECT_LT(job(R"(C:\r\a)", 9).Compare(job(R"(C:\r\a\f.txt)", 1)), 0) << "a folder before what it holds";
  EXPECT_LT(job(R"(C:\r\a)", 1).Compare(job(R"(C:\r\a)", 2)), 0) << "one path oldest first";
  EXPECT_EQ(job(R"(C:\r\a)", 3).Compare(job(R"(C:\r\a)", 3)), 0);
  EXPECT_GT(job(R"(C:\r\b)", 1).Compare(job(R"(C:\r\a)", 2)), 0);

  // An event without a trace gets one built from its ID, and a request ID of 36 characters, the
  // length of a UUID in text form.
  auto made = job(R"(C:\r\a)", 1234567);
  EXPECT_EQ(made.Event.Trace, "localchanges-1234567");
  EXPECT_EQ(made.Event.RequestID.size(), 36u);
  // Values already on the event are kept, and with a trace present the zero ID is accepted.
  auto kept = NewLocalJob(Event{.Path = "p", .Trace = "retry-2", .RequestID = "r"}, 2s, 120s);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Event.Trace, "retry-2");
  EXPECT_EQ(kept->Event.RequestID, "r");
  // With neither a trace nor an ID there is nothing to build a trace from, so making the job
  // fails.
  auto bad = NewLocalJob(Event{.Path = "p"}, 2s, 120s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "event ID cannot be zero when trace is not provided");
}

TEST(Backoff, DoublesToItsCeilingAndEndsWithTheContext) {
  ManualClock clock;
  // Starting from 2s, Current reads 4s, 8s and then 10s after the sleeps: doubling 8s would give
  // 16s, which the ceiling cuts to 10s, where it stays.
  Backoff b(2s, 10s, clock);
  std::vector<std::chrono::milliseconds> waits;
  std::thread t([&] {
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(b.NextSleep(Context::background()));
      waits.push_back(b.Current());
    }
  });
  for (auto d : {4s, 8s, 10s, 10s}) {
    // The clock may move only once the sleeper has set its timer. An advance made earlier would be
    // missed, and the join below could wait forever.
    clock.await_timers(1);
    clock.advance(d);
  }
  // Joining before waits and SleepCount are read means neither needs a lock.
  t.join();
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{4s, 8s, 10s, 10s}));
  EXPECT_EQ(b.SleepCount(), 4);

  auto [ctx, cancel] = with_cancel(Context::background());
  std::thread stopper([&] {
    // Cancelling after the timer is set tests a sleep already under way. Nobody advances the clock
    // here, so only the cancellation can end it.
    clock.await_timers(1);
    cancel(Error("user stopped"));
  });
  EXPECT_FALSE(b.NextSleep(ctx)) << "the wait ends with the user's context";
  stopper.join();
}

class ParseTest : public ::testing::Test {
 protected:
  void SetUp() override { sfs::create_directories(win_.N("root/folder")); }
  Event Parse(std::uint32_t op, const std::string& name, const std::string& old = "") {
    // Each event carries the ID 77, which the cases expect to find unchanged in the parsed event.
    // A parse error is recorded as a failure and gives an empty Event, so the remaining cases
    // still run.
    auto e = parseFSEvent(dirwatch::Event{name, op, old, 77}, log::Entry());
    EXPECT_TRUE(e) << e.error().message();
    return e ? *e : Event{};
  }
  platform::win32::testing::TempWindows win_;
};

TEST_F(ParseTest, RulesAndReasons) {
  // The parser tests the items themselves, so these files must exist. gone.txt is deliberately not
  // created, and before.txt need not exist because it is only the old name in a rename. noext and
  // folder both lack an extension, yet only the file is refused.
  win_.volumes().Put("root/a.txt", "x");
  win_.volumes().Put("root/thumbs.db", "x");
  win_.volumes().Put("root/noext", "x");
  win_.volumes().Put("root/report.docx", "x");
  win_.volumes().Put("root/x.tmp", "x");
  struct Case {
    std::uint32_t op;
    std::string name, old;
    bool wanted;
    Op action;
    std::string reason;
  } cases[] = {
      {dirwatch::Create, R"(C:\root\a.txt)", "", true, Op::Create, ""},
      {dirwatch::Create, R"(C:\root\gone.txt)", "", false, Op::Create, "ignore create event for non-existent file"},
      {dirwatch::Create, R"(C:\root\thumbs.db)", "", false, Op::Create, "ignore temp file in create"},
      {dirwatch::Create, R"(C:\root\noext)", "", false, Op::Create, "ignore temp file in create"},
      {dirwatch::Create, R"(C:\root\folder)", "", true, Op::Create, ""},
      {dirwatch::Write, R"(C:\root\a.txt)", "", true, Op::Update, ""},
      {dirwatch::Write, R"(C:\root\gone.txt)", "", false, Op::Create, "ignore write event for non-existent file"},
      {dirwatch::Write, R"(C:\root\x.tmp)", "", false, Op::Create, "ignore temp file in write"},
      {dirwatch::Rename, R"(C:\root\a.txt)", R"(C:\root\before.txt)", true, Op::Create,
       "parsing rename event as create"},
      {dirwatch::Rename, R"(C:\root\report.docx)", R"(C:\root\~WRL0001.tmp)", true, Op::Update,
       "parsing renaming as update: old path is temp file"},
      {dirwatch::Rename, R"(C:\root\x.tmp)", R"(C:\root\before.txt)", false, Op::Create,
       "ignore rename: temp file is new path"},
      {dirwatch::Rename, R"(C:\root\gone.txt)", R"(C:\root\before.txt)", false, Op::Create, "ignore rename event"},
      {dirwatch::Remove, R"(C:\root\a.txt)", "", false, Op::Create, "ignore remove event"},
      {dirwatch::Chmod, R"(C:\root\a.txt)", "", false, Op::Create, "unsupported dirwatch operation"},
      {0, "", "", false, Op::Create, "unsupported dirwatch operation"},
  };
  for (const auto& c : cases) {
    auto e = Parse(c.op, c.name, c.old);
    SCOPED_TRACE(c.name + " " + dirwatch::OpString(c.op));
    EXPECT_EQ(e.IsOfInterest, c.wanted);
    EXPECT_EQ(e.Reason, c.reason);
    // For a refused event only the flag and the reason count; the action in those rows is a filler
    // that is not compared.
    if (!c.wanted) continue;
    EXPECT_EQ(e.Action, c.action);
    EXPECT_EQ(e.Path, c.name);
    EXPECT_EQ(e.ID, 77u);
  }
}

// The whole watcher on C:\root with a short quiet period.
class WatcherTest : public ::testing::Test {
 protected:
  // The watcher's quiet period.
  virtual std::chrono::milliseconds quiet() const { return 300ms; }
  void SetUp() override {
    sfs::create_directories(win_.N("root"));
    // quiet() is called here and not in a constructor, where a derived fixture's override would
    // not yet take effect.
    auto w = NewWatcher(user_.ctx, {}, out_, "user-1", quiet(), EventJobBackoffInitial, EventJobBackoffMax);
    ASSERT_TRUE(w) << w.error().message();
    watcher_ = std::move(*w);
    ASSERT_TRUE(watcher_->StartListeningForChanges(R"(C:\root)"));
  }
  void TearDown() override {
    // The cancellation comes before the watcher is destroyed, so the wait below shows that the
    // user's context alone ends the debouncer, without help from the destructor.
    user_.cancel(Error("user stopped"));
    EXPECT_TRUE(zx::testing::WaitFor([&] { return out_->closed(); })) << "the debouncer closes its output";
    watcher_.reset();
  }
  // The batches that arrive until `quiet` passes without one.
  std::vector<Batch> Collect(std::chrono::milliseconds quiet = 1500ms) {
    // Each batch starts the wait afresh, so the whole call can last longer than the argument. The
    // default of 1500ms is five times the fixture's 300ms quiet period.
    std::vector<Batch> got;
    while (auto b = out_->receive_for(quiet)) got.push_back(std::move(*b));
    return got;
  }

  // Declared first and so destroyed last, after the watcher that works inside it.
  platform::win32::testing::TempWindows win_;
  Cancellable user_ = with_cancel(Context::background());
  std::shared_ptr<Channel<Batch>> out_ = std::make_shared<Channel<Batch>>(OutGoingEventChanSize);
  std::unique_ptr<Watcher> watcher_;
};

TEST_F(WatcherTest, ACreateThenAWriteFlushesTheCreateAtOnce) {
  win_.volumes().Put("root/a.txt", "1");
  std::this_thread::sleep_for(50ms);  // the create is seen before the write
  {
    // Appending opens the file that is already there, so this is a write and not a second create.
    // The closing brace closes the stream, which puts the data on disk before Collect starts.
    std::ofstream f(win_.N("root/a.txt"), std::ios::app);
    f << "2";
  }
  auto got = Collect();
  // The jobs are laid out in one list because the Create and the Update may come in different
  // batches; only their order matters.
  std::vector<std::pair<Op, std::string>> jobs;
  for (const auto& b : got) {
    for (const auto& j : b) jobs.emplace_back(j.Event.Action, j.Event.Path);
  }
  ASSERT_FALSE(jobs.empty());
  EXPECT_EQ(jobs.front(), std::make_pair(Op::Create, std::string(R"(C:\root\a.txt)")));
  EXPECT_EQ(jobs.back(), std::make_pair(Op::Update, std::string(R"(C:\root\a.txt)")));
  EXPECT_LE(jobs.size(), 3u) << "repeated writes are one job per quiet period";
  ASSERT_FALSE(got.front().empty());
  EXPECT_TRUE(got.front().front().Event.Trace.starts_with("localchanges-"));
}

TEST_F(WatcherTest, ShortLivedFilesDeletesAndTempFilesGiveNoJob) {
  win_.volumes().Put("root/keep.txt", "x");
  // Takes the job for creating keep.txt out of the way, so that whatever arrives later comes from
  // the changes below.
  ASSERT_FALSE(Collect().empty());
  // An item only created, then deleted: a file also written in between would have its Create
  // flushed at once by the write, while it still exists.
  sfs::create_directory(win_.N("root/brief"));
  // The folder's Create is still pending when it is removed; the removal itself gives no event,
  // and the flush finds the folder gone.
  sfs::remove(win_.N("root/brief"));
  sfs::remove(win_.N("root/keep.txt"));
  win_.volumes().Put("root/x.tmp", "x");
  win_.volumes().Put("root/thumbs.db", "x");
  for (const auto& b : Collect()) {
    for (const auto& j : b) ADD_FAILURE() << OpString(j.Event.Action) << " " << j.Event.Path;
  }
}

// A quiet period that a loaded machine's pauses do not end halfway through a test's changes.
class WatcherWithALongQuietTest : public WatcherTest {
 protected:
  std::chrono::milliseconds quiet() const override { return 3s; }
};

TEST_F(WatcherWithALongQuietTest, ALargeBatchKeepsExactlyTheItemsThatStillExist) {
  // Enough items for the flush's existence tests to run ahead of it; every second one is gone
  // again before the quiet period ends.
  std::set<std::string> kept;
  // All 200 folders are made before the first is removed, so all their Creates are pending
  // together. Removing the even numbers leaves 100, from d1 to d199.
  for (int i = 0; i < 200; ++i) sfs::create_directory(win_.N("root/d" + std::to_string(i)));
  for (int i = 0; i < 200; ++i) {
    if (i % 2 == 0) {
      sfs::remove(win_.N("root/d" + std::to_string(i)));
    } else {
      kept.insert(R"(C:\root\d)" + std::to_string(i));
    }
  }
  std::set<std::string> jobs;
  // This waits 4s. The default 1500ms would run out before the 3s quiet period and return nothing.
  for (const auto& b : Collect(quiet() + 1s)) {
    for (const auto& j : b) {
      EXPECT_EQ(j.Event.Action, Op::Create) << j.Event.Path;
      jobs.insert(j.Event.Path);
    }
  }
  // Sets are compared because the pending events are flushed in no particular order. Equality
  // catches both a lost folder and a removed one that still got a job.
  EXPECT_EQ(jobs, kept);
}

TEST_F(WatcherTest, ASaveThroughATempFileIsOneUpdateWhateverCameBeforeIt) {
  // The swap (the old file moved aside, the new one renamed in, the old one deleted) and the
  // temporary file renamed over the old one; each alone and after a write of the file in the
  // same quiet period, as its hydration writes it.
  for (const bool swap : {true, false}) {
    for (const bool writtenFirst : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "swap " << swap << ", written first " << writtenFirst);
      win_.volumes().Put("root/report.docx", "old");
      // Drains the jobs of the first save, which would otherwise count towards the single batch
      // expected below.
      ASSERT_FALSE(Collect().empty());
      // The unnamed stream is closed at the end of the statement, so this write is finished before
      // the temporary file appears.
      if (writtenFirst) std::ofstream(win_.N("root/report.docx"), std::ios::app) << " and more";
      win_.volumes().Put("root/~WRL0001.tmp", "new");
      // In a swap the target name is free when the new file arrives; without it, the next rename
      // replaces the existing file.
      if (swap) sfs::rename(win_.N("root/report.docx"), win_.N("root/~WRD0002.tmp"));
      sfs::rename(win_.N("root/~WRL0001.tmp"), win_.N("root/report.docx"));
      if (swap) sfs::remove(win_.N("root/~WRD0002.tmp"));
      auto got = Collect();
      ASSERT_EQ(got.size(), 1u);
      ASSERT_EQ(got[0].size(), 1u);
      EXPECT_EQ(got[0][0].Event.Path, R"(C:\root\report.docx)");
      EXPECT_EQ(got[0][0].Event.Action, Op::Update);
      // The reason shows which event survived: the rename's, even when an Update from the earlier
      // write was already pending for the same path.
      EXPECT_EQ(got[0][0].Event.Reason, "parsing renaming as update: old path is temp file");
      sfs::remove(win_.N("root/report.docx"));
      // Uses up anything left from this round, so the next one starts with an empty channel.
      Collect();
    }
  }
}

}  // namespace
}  // namespace zx::skyfold::watcher
