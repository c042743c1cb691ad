/*
 * Runs SWatcher on a real file in a temporary folder with a real handle tool binary, while a
 * ManualClock drives the probe and the debouncer. Since the threads sleep on that clock, the tests
 * wait for pending timers before they advance it; otherwise time could move before a thread has
 * set its deadline. Batches are read from out_ with a time limit.
 */
#include "drive/filesync_daemon/watcher/swatcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/test_wait.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "platform/fs/testing.hpp"
#include "standins/editor/driver.hpp"

namespace zx::watcher {
namespace {

using namespace std::chrono_literals;

using zx::testing::WaitFor;

class SWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    osutil::SetHandleExePath(ZX_HANDLE_TOOL_BIN);
    // The digest is taken from the binary itself, so that init's check passes unless a test
    // changes it.
    osutil::SetHandleExeDigest(*osutil::FileHash(ZX_HANDLE_TOOL_BIN));
    editor::UseControlDir(dir_ / "editors");
    path_ = dir_ / "edit/plan.xlsx";
    std::filesystem::create_directories(dir_ / "edit");
    std::ofstream(path_) << "v1";
  }
  void TearDown() override {
    cancel_();
    osutil::SetHandleExePath("");
  }

  std::unique_ptr<SWatcher> Make(Clock::duration interval = 5s) {
    return std::make_unique<SWatcher>(path_, "u1", "t1", ctx_, handleMu_, interval, out_);
  }
  // The probe has run and sleeps until its next look (with nothing else waiting on the clock).
  bool ProbeAsleep() { return WaitFor([&] { return clock_.pending_timers() >= 1; }); }
  // Waiting after the advance lets the probe finish its look and go back to sleep, so the caller
  // can check the result.
  void Step(Clock::duration d) {
    clock_.advance(d);
    ASSERT_TRUE(ProbeAsleep());
  }
  Result<EventsMap> Next() { return out_->receive_for(10s); }

  platform::fs::testing::TempFolder dir_;
  std::string path_;
  ManualClock clock_;
  // Built from clock_, and ctx_ and cancel_ from this, so the order of these members matters.
  Cancellable life_ = with_cancel(Context::background(clock_));
  Context ctx_ = life_.ctx;
  CancelFunc cancel_ = life_.cancel;
  std::mutex handleMu_;
  std::shared_ptr<SWatcherQueue> out_ = std::make_shared<SWatcherQueue>(0);
};

TEST_F(SWatcherTest, InitRefusesAnUncheckedToolAndAFileTypeWithoutEditors) {
  osutil::SetHandleExeDigest(std::string(64, '0'));
  EXPECT_EQ(Make()->init().error().message(), "hash mismatch for handle.exe");
  osutil::SetHandleExePath(dir_ / "missing/handle.exe");
  EXPECT_FALSE(Make()->init());
  // The tool is put right again, so that the next refusal can only come from the file extension.
  osutil::SetHandleExePath(ZX_HANDLE_TOOL_BIN);
  osutil::SetHandleExeDigest(*osutil::FileHash(ZX_HANDLE_TOOL_BIN));
  path_ = dir_ / "edit/notes.txt";
  std::ofstream(path_) << "x";
  EXPECT_EQ(Make()->init().error().message(), "cannot locate file extension .txt in the hard-coded configuration");
}

TEST_F(SWatcherTest, SavesComeAsUpdatesAndClosingTheEditorAsFileClosedWithinOneInterval) {
  auto excel = editor::InstallEditor(dir_ / "bin", "EXCEL.EXE");
  ASSERT_TRUE(excel);
  auto ed = editor::Editor::Open(*excel, path_);
  ASSERT_TRUE(ed) << ed.error().message();
  auto w = Make(5s);
  ASSERT_TRUE(w->init());
  ASSERT_TRUE(ProbeAsleep());
  EXPECT_FALSE(w->HasDetectedFileOpen());
  Step(5s);  // first look: the editor holds the file
  EXPECT_TRUE(w->HasDetectedFileOpen());

  ASSERT_TRUE(ed->Save("v2"));
  ASSERT_TRUE(WaitFor([&] { return clock_.pending_timers() >= 2; }));  // the debouncer holds a batch
  // The clock goes from 5 s to 7 s, short of the probe's next look at 10 s, so only the
  // debouncer's batch falls due.
  clock_.advance(2s);
  auto batch = Next();
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ(batch->at(path_).Action, Op::Update);
  EXPECT_EQ(batch->at(path_).Path, path_);

  ASSERT_TRUE(ProbeAsleep());
  ASSERT_TRUE(ed->Close());
  const auto closedAt = clock_.now();
  // From 7 s to 12 s, which passes the look due at 10 s.
  clock_.advance(5s);  // at most one interval
  std::optional<Event> closed;
  // An Update batch may still come first on the shared queue and is passed over.
  while (!closed) {
    auto next = Next();
    ASSERT_TRUE(next) << next.error().message();
    if (next->at(path_).Action == Op::FileClosed) closed = next->at(path_);
  }
  EXPECT_LE(clock_.now() - closedAt, 5s);
  EXPECT_TRUE(w->HasDetectedFileOpen());
}

TEST_F(SWatcherTest, AFileNeverHeldByItsEditorIsReportedClosedAfterSixtySeconds) {
  // A program that is not an editor of spreadsheets holds it all along.
  int fd = ::open(path_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto w = Make(5s);
  ASSERT_TRUE(w->init());
  ASSERT_TRUE(ProbeAsleep());
  // Looks at 5 s to 55 s, each finding no editor; the one at 60 s gives up.
  for (int i = 0; i < 11; ++i) Step(5s);  // 55 s
  EXPECT_FALSE(out_->try_receive());
  EXPECT_FALSE(w->HasDetectedFileOpen());
  // Step would not do here: the probe ends after its closing batch and leaves no timer to wait
  // for.
  clock_.advance(5s);
  auto batch = Next();
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ(batch->at(path_).Action, Op::FileClosed);
  EXPECT_FALSE(w->HasDetectedFileOpen());
  ::close(fd);
}

TEST_F(SWatcherTest, TheEndOfTheContextClosesTheQueueWithoutAnyBatch) {
  auto w = Make();
  ASSERT_TRUE(w->init());
  ASSERT_TRUE(ProbeAsleep());
  // Cancelling wakes the sleeping probe, which returns without a batch, and ends the debouncer,
  // which closes the queue.
  cancel_();
  auto batch = Next();
  ASSERT_FALSE(batch);
  EXPECT_TRUE(batch.error().is(kErrChannelClosed));
}

}  // namespace
}  // namespace zx::watcher
