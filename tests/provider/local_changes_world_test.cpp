// Local changes in the demo user's world: applications change files in the sync root through the
// platform, the watcher turns what it sees into debounced jobs, and the handler sends saved files
// to the daemon, which uploads them to the collection-server stand-in.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/rfc3339.hpp"
#include "platform/cfapi/driver.hpp"
#include "platform/dirchanges/dirchanges.hpp"
#include "platform/fs/fs.hpp"
#include "provider/cldapi/test_support.hpp"
#include "provider/drive_interface/callback/handler.hpp"
#include "provider/drive_interface/drivehttp/form.hpp"
#include "provider/drive_interface/local_changes_handler/handler.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/drive_interface/watcher/watcher.hpp"
#include "tests/provider/world.hpp"

namespace zx::skyfold::testing {
namespace {

namespace cf = platform::cfapi;
namespace fs = platform::fs;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

const cf::driver::Process kWordProcessor{4343, "C:\\Program Files\\Office\\writer.exe", "writer.exe report"};

class LocalChangesInTheWorld : public ProviderWorld {
 protected:
  struct Seen {
    watcher::LocalJob job;
    Steady::time_point at;
  };
  struct Sent {
    std::string route;
    drivehttp::Form form;
  };

  void SetUp() override {
    ProviderWorld::SetUp();
    if (HasFatalFailure()) return;
    user->Telemetry = telemetry::NewCollector(true);
    user->SetConnectionKey(connectionKey);
  }
  void TearDown() override {
    handler.cancel(Error("test over"));
    for (auto* t : {&callbacks, &tee, &changes})
      if (t->joinable()) t->join();
    watch.reset();
    zx::log::StandardLogger().RemoveHook(watcherLog.get());
    ProviderWorld::TearDown();
  }

  void startCallbacks() {
    callbacks = std::thread([this] { callback::RunCallbackHandler(*user, ready); });
    ASSERT_TRUE(ready.receive().error().is(zx::kErrChannelClosed));
  }

  // The watcher on the sync root and the handler behind it; every batch passes the test on its
  // way, and every call to the daemon is recorded before it is made.
  void startPipeline(zx::Clock* clock = nullptr) {
    zx::log::StandardLogger().AddHook(watcherLog);
    auto made = watcher::NewWatcher(user->Ctx, user->CancelCauseFunc, fromWatcher, userInfo->UserID,
                                    watcher::DebounceInterval, watcher::EventJobBackoffInitial,
                                    watcher::EventJobBackoffMax);
    ASSERT_TRUE(made) << made.error().message();
    watch = std::move(*made);
    ASSERT_TRUE(watch->StartListeningForChanges(syncRoot()));
    tee = std::thread([this] {
      while (auto batch = fromWatcher->receive()) {
        {
          std::lock_guard lock(mu);
          for (const auto& job : *batch) seen.push_back({job, Steady::now()});
        }
        if (!toHandler->send(std::move(*batch))) break;
      }
      toHandler->close();
    });
    auto real = drivehttp::NewLocalChangesFuncs();
    auto recorded = [this](drivehttp::CallHTTPFunc call) {
      return [this, call](const Context& ctx, const drivehttp::Form& form, std::string_view address,
                          std::string_view route) {
        {
          std::lock_guard lock(mu);
          sent.push_back({std::string(route), form});
        }
        return call(ctx, form, address, route);
      };
    };
    drivehttp::LocalChangesFuncs funcs{recorded(real.UploadFileRequestFunc), recorded(real.CreateDirRequestFunc),
                                       recorded(real.UpdateFileRequestFunc)};
    changes = std::thread([this, funcs, clock] {
      (void)local_changes_handler::StartLocalChangesHandler(user, toHandler, funcs, handlerLog.Entry(), clock);
    });
  }

  std::vector<Seen> jobs() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::vector<Seen> jobsFor(const std::string& p) {
    std::vector<Seen> out;
    for (auto& s : jobs())
      if (s.job.Event.Path == p) out.push_back(s);
    return out;
  }
  std::vector<Sent> sends() {
    std::lock_guard lock(mu);
    return sent;
  }
  std::vector<telemetry::LocalChangesEvents> handled(const std::string& p) const {
    std::vector<telemetry::LocalChangesEvents> out;
    for (auto& e : user->Telemetry->GetLocalChangesEvents())
      if (e.FullPath == p) out.push_back(e);
    return out;
  }
  std::size_t logged(const std::string& message) const { return handlerLog.hook->Records(message).size(); }
  bool daemonIdle() const {
    auto active = drivehttp::GetAllActiveFileJobs(Context(), daemonAddr(), kDemoUser, drivehttp::CallHTTPEndByte);
    return active && active->UploadJobs.empty() && active->UpdateJobs.empty();
  }
  std::string serverContent(const std::string& name) {
    auto coll = second->FetchDefaultCollection();
    EXPECT_TRUE(coll) << coll.error().message();
    if (!coll) return "";
    auto tree = serverTree(**coll, second.get());
    return tree.contains(name) ? tree[name] : "<missing>";
  }
  // A file of the sync root with content on disk, as the provider's own hydration leaves it.
  cldapi::EntryInfoRequest hydratedServerFile(const std::string& name, const std::string& content) {
    auto e = serverFile(name, content);
    std::string data;
    EXPECT_EQ(cf::driver::Read(path(name), &data, kWordProcessor), platform::win32::S_OK);
    EXPECT_EQ(data, content);
    return e;
  }

  zx::Channel<std::monostate> ready{0};
  std::thread callbacks, tee, changes;
  std::unique_ptr<watcher::Watcher> watch;
  std::shared_ptr<Channel<watcher::Batch>> fromWatcher =
      std::make_shared<Channel<watcher::Batch>>(watcher::OutGoingEventChanSize);
  std::shared_ptr<Channel<watcher::Batch>> toHandler =
      std::make_shared<Channel<watcher::Batch>>(watcher::OutGoingEventChanSize);
  std::mutex mu;
  std::vector<Seen> seen;
  std::vector<Sent> sent;
  cldapi::testing::RecordedLog handlerLog;
  std::shared_ptr<cldapi::testing::RecordingHook> watcherLog = std::make_shared<cldapi::testing::RecordingHook>();
};

TEST_F(LocalChangesInTheWorld, ASavedFileIsUploadedOnceAndAChangeDuringTheUploadSendsNothing) {
  const auto e = serverFile("report.txt", "the first version");
  startCallbacks();
  startPipeline();
  const std::string saved = "the second version, a little longer";
  const auto writing = Steady::now();
  ASSERT_EQ(cf::driver::Write(path("report.txt"), saved, kWordProcessor), platform::win32::S_OK);

  ASSERT_TRUE(zx::testing::WaitFor([&] { return !sends().empty(); }, 30s));
  // The hydration's writes and the application's are one job, or two when the fill took longer
  // than the quiet period; only content newer than the identity's time is sent.
  auto job = jobsFor(path("report.txt"));
  ASSERT_GE(job.size(), 1u);
  EXPECT_EQ(job.back().job.Event.Action, watcher::Op::Update);
  EXPECT_GE(job.back().at - writing, 1900ms) << "the job waits for the sync root to be quiet";
  auto first = sends();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].route, "/update/cloud/file/start");
  EXPECT_EQ(std::get<std::string>(first[0].form.at("path")), path("report.txt"));
  EXPECT_NE(std::get<std::string>(first[0].form.at("version")), drivehttp::Base64URL(e.Info.Version))
      << "a new version";
  ASSERT_TRUE(zx::testing::WaitFor([&] { return handled(path("report.txt")).size() == job.size(); }));
  for (const auto& h : handled(path("report.txt"))) EXPECT_EQ(h.ErrorMsg, "");

  // Changed again while the update is in flight: nothing more is sent. The application sets the
  // file's last-write time to what it is, so that its bytes and its time are the request's at
  // every moment: the daemon's job refuses a file whose time is not the request's, and on a
  // loaded machine it opens the file at any point of this change (a write of the same bytes
  // would show a new time until it was set back).
  {
    auto file = fs::Open(path("report.txt"), fs::kWrite);
    ASSERT_TRUE(file) << file.error().message();
    struct stat before {};
    ASSERT_EQ(::fstat(file->fd(), &before), 0);
    const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    ASSERT_EQ(::futimens(file->fd(), times), 0);
  }
  ASSERT_TRUE(zx::testing::WaitFor([&] { return handled(path("report.txt")).size() == job.size() + 1; }, 30s));
  EXPECT_EQ(logged("[LOCAL_WRITE] has ongoing job, not sending another write request"), 1u);
  EXPECT_EQ(sends().size(), 1u);

  // The daemon lists the update only once its job runs, so the server is asked until it has it.
  EXPECT_TRUE(zx::testing::WaitFor([&] { return daemonIdle() && serverContent("report.txt") == saved; }, 60s))
      << "the user's other client reads the new bytes";
}

TEST_F(LocalChangesInTheWorld, ASaveThroughATempFileIsOneUpdateAndShortLivedOrExcludedFilesGiveNoJob) {
  serverFile("report.docx", "old report");
  serverFile("gone.txt", "to be deleted");
  startPipeline();
  // Made, changed or removed in one quiet period, before the save's last step.
  ASSERT_TRUE(fs::WriteFile(path("short.txt"), ""));
  ASSERT_TRUE(fs::Remove(path("short.txt")));
  ASSERT_TRUE(fs::Remove(path("gone.txt")));
  ASSERT_TRUE(fs::WriteFile(path("x.tmp"), "scratch"));
  ASSERT_TRUE(fs::WriteFile(path("thumbs.db"), "thumbnails"));
  // The word processor's save: the new content in a temporary file, the old file moved aside
  // under another temporary name, the temporary file renamed into place, the old one deleted.
  ASSERT_TRUE(fs::WriteFile(path("~WRL0001.tmp"), "new report"));
  ASSERT_TRUE(fs::Rename(path("report.docx"), path("~WRL0002.tmp")));
  ASSERT_TRUE(fs::Rename(path("~WRL0001.tmp"), path("report.docx")));
  ASSERT_TRUE(fs::Remove(path("~WRL0002.tmp")));

  ASSERT_TRUE(zx::testing::WaitFor([&] { return !jobsFor(path("report.docx")).empty(); }, 30s));
  auto all = jobs();
  ASSERT_EQ(all.size(), 1u) << all.back().job.Event.Path;
  EXPECT_EQ(all[0].job.Event.Path, path("report.docx"));
  EXPECT_EQ(all[0].job.Event.Action, watcher::Op::Update);
  EXPECT_EQ(all[0].job.Event.Reason, "parsing renaming as update: old path is temp file");
}

TEST_F(LocalChangesInTheWorld, TheProvidersOwnHydrationSendsNoUpdateAndKeepsTheFilesTime) {
  const auto e = serverFile("read.txt", "read but never changed");
  startCallbacks();
  startPipeline();
  std::string data;
  ASSERT_EQ(cf::driver::Read(path("read.txt"), &data, kWordProcessor), platform::win32::S_OK);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return !handled(path("read.txt")).empty(); }, 30s))
      << "the hydration's writes reach the handler";
  EXPECT_EQ(handled(path("read.txt"))[0].ErrorMsg, "");
  EXPECT_TRUE(sends().empty());
  auto info = fs::Stat(path("read.txt"));
  ASSERT_TRUE(info);
  EXPECT_EQ(rfc3339::format_utc(std::chrono::system_clock::time_point(std::chrono::nanoseconds(info->mtime_ns))),
            rfc3339::format_utc(e.Info.LastLocalFSUpdate));
}

TEST_F(LocalChangesInTheWorld, AFailingJobIsRetriedWithGrowingWaitsAndDroppedOncePaused) {
  startCallbacks();
  hydratedServerFile("busy.txt", "before the daemon went away");
  ASSERT_TRUE(fs::WriteFile(path("busy.txt"), "changed while the daemon is gone"));
  daemonProgram.process.reset();
  ManualClock clock;
  startPipeline(&clock);
  // As the rescan finds a changed file.
  ASSERT_TRUE(user->ManualInjectChan.send({watcher::Event{.Path = path("busy.txt"), .Action = watcher::Op::Update,
                                                          .IsOfInterest = true, .Trace = "rescan-a1b2c3"}}));
  ASSERT_TRUE(zx::testing::WaitFor([&] { return handled(path("busy.txt")).size() == 1; }));
  EXPECT_NE(handled(path("busy.txt"))[0].ErrorMsg, "");
  for (const auto& [wait, trace] :
       std::vector<std::pair<std::chrono::seconds, std::string>>{{4s, "retry-1"}, {8s, "retry-2"}, {16s, "retry-3"}}) {
    const auto before = handled(path("busy.txt")).size();
    clock.await_timers(1);
    clock.advance(wait - 1s);
    EXPECT_EQ(handled(path("busy.txt")).size(), before) << trace << " not before its wait";
    clock.advance(1s);
    ASSERT_TRUE(zx::testing::WaitFor([&] { return handled(path("busy.txt")).size() == before + 1; })) << trace;
    EXPECT_EQ(handled(path("busy.txt")).back().Trace, trace);
  }
  clock.await_timers(1);  // retry-4 waits: the pause comes after its requeue
  user->SetConnectionPaused(true, "test");
  clock.advance(32s);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return logged("[LOCAL] connection paused, skipping requeue") == 1; }));
  EXPECT_EQ(clock.pending_timers(), 0u);
  EXPECT_EQ(sends().size(), 5u) << "one send per attempt, the last one's failure not requeued";
}

TEST_F(LocalChangesInTheWorld, AnOverflowIsReportedAndAFolderLeavesBeforeWhatItHolds) {
  auto dir = entryOfKind("DIR");
  placeholderOf("Projects", dir, 0);
  startPipeline();
  ASSERT_EQ(platform::dirchanges::testing::InjectOverflow(syncRoot()), 1);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return !watcherLog->Records("[Watcher] dirwatch error").empty(); }));
  const auto records = watcherLog->Records("[Watcher] dirwatch error");
  const auto* err = std::get_if<Error>(&records[0].fields.at("error"));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message(), "short read in readEvents()");

  // A new file in a folder changes the folder too: both are handled, the folder first.
  ASSERT_TRUE(fs::WriteFile(path("Projects\\plan.txt"), ""));
  ASSERT_TRUE(zx::testing::WaitFor(
      [&] { return !handled(path("Projects")).empty() && !handled(path("Projects\\plan.txt")).empty(); }, 30s));
  auto events = user->Telemetry->GetLocalChangesEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].FullPath, path("Projects"));
  EXPECT_EQ(events[0].Type, "Update");
  EXPECT_EQ(events[1].FullPath, path("Projects\\plan.txt"));
  EXPECT_EQ(events[1].Type, "Create");
}

}  // namespace
}  // namespace zx::skyfold::testing
