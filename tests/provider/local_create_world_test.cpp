// New files and folders in the demo user's sync root: the watcher and the local-changes handler
// turn them into placeholders and announce them to the daemon, which stores them on the
// collection-server stand-in for the user's other client to read.

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/winpath.hpp"
#include "provider/cldapi/test_support.hpp"
#include "provider/drive_interface/local_changes_handler/handler.hpp"
#include "provider/drive_interface/watcher/watcher.hpp"
#include "tests/provider/notification_listener.hpp"
#include "tests/provider/world.hpp"

namespace zx::skyfold::testing {
namespace {

namespace fs = platform::fs;
using namespace std::chrono_literals;
using local_changes_handler::localChangesHandler;

// The daemon's three local-change routes as the provider calls them, each call recorded; a
// route may be given an answer of the test's instead of the daemon's.
class RecordedDaemon {
 public:
  struct Call {
    std::string route;
    drivehttp::Form form;
  };

  drivehttp::LocalChangesFuncs Funcs() {
    auto call = [this](const Context& ctx, const drivehttp::Form& form, std::string_view address,
                       std::string_view route) -> Status {
      std::optional<std::string> answer;
      {
        std::lock_guard lock(mu_);
        calls_.push_back({std::string(route), form});
        if (auto it = answers_.find(std::string(route)); it != answers_.end()) answer = it->second;
      }
      if (answer) return fail(*answer);
      return drivehttp::CallHTTPNoRetBody(ctx, form, address, route);
    };
    return {call, call, call};
  }
  void Answer(const std::string& route, std::string error) {
    std::lock_guard lock(mu_);
    answers_[route] = std::move(error);
  }
  void Forward(const std::string& route) {
    std::lock_guard lock(mu_);
    answers_.erase(route);
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The local path each call named: the folder's name for a folder, the file's path for a file.
  std::vector<std::string> Named() const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) {
      out.push_back(std::get<std::string>(c.form.at(c.route == "/create/cloud/dir" ? "name" : "path")));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, std::string> answers_;
};

class LocalCreatesInTheWorld : public ProviderWorld {
 protected:
  void TearDown() override {
    handler.cancel(Error("test over"));
    fromWatcher->close();
    outGoing->close();
    if (relay.joinable()) relay.join();
    if (running.joinable()) running.join();
    watcherOfRoot.reset();
    ProviderWorld::TearDown();
  }

  // The watcher on the sync root and the handler behind it, as the provider's start-up runs them,
  // with every job the watcher hands over recorded on its way.
  void startPipeline() {
    relay = std::thread([this] {
      while (auto batch = fromWatcher->receive()) {
        {
          std::lock_guard lock(jobsMu);
          for (const auto& job : *batch) jobs.push_back(job.Event);
        }
        if (!outGoing->send(std::move(*batch))) break;
      }
      outGoing->close();
    });
    auto w = watcher::NewWatcher(handler.ctx, {}, fromWatcher, userInfo->UserID, 300ms, watcher::EventJobBackoffInitial,
                                 watcher::EventJobBackoffMax);
    ASSERT_TRUE(w) << w.error().message();
    watcherOfRoot = std::move(*w);
    ASSERT_TRUE(watcherOfRoot->StartListeningForChanges(syncRoot()));
    running = std::thread([this] {
      (void)local_changes_handler::StartLocalChangesHandler(user, outGoing, daemon.Funcs(), log.Entry());
    });
  }

  // One Create job handled on the test's task.
  Status create(const std::string& target) {
    localChangesHandler h(user, daemon.Funcs(), log.Entry(), zx::Clock::system());
    watcher::Event event;
    event.Path = target;
    event.ID = 1;
    event.Trace = "test";
    return h.handleLocalCreateEvent(log.Entry(), event);
  }

  bool onServerAs(const std::map<std::string, std::string>& expected) {
    return zx::testing::WaitFor(
        [&] {
          auto coll = second->FetchDefaultCollection();
          if (!coll) return false;
          auto tree = serverTree(**coll, second.get());
          for (const auto& [name, content] : expected) {
            if (!tree.contains(name) || tree.at(name) != content) return false;
          }
          return true;
        },
        60s);
  }

  std::vector<watcher::Event> watcherJobs() const {
    std::lock_guard lock(jobsMu);
    return jobs;
  }

  std::shared_ptr<Channel<watcher::Batch>> fromWatcher = std::make_shared<Channel<watcher::Batch>>(1000);
  std::shared_ptr<Channel<watcher::Batch>> outGoing = std::make_shared<Channel<watcher::Batch>>(1000);
  std::unique_ptr<watcher::Watcher> watcherOfRoot;
  std::thread relay;
  mutable std::mutex jobsMu;
  std::vector<watcher::Event> jobs;
  std::thread running;
  RecordedDaemon daemon;
  cldapi::testing::RecordedLog log;
};

TEST_F(LocalCreatesInTheWorld, AFolderMovedInBecomesPlaceholdersFolderFirstThenDepthFirstAndReachesTheServer) {
  // Made beside the sync root, then moved in at once, as a copy that Explorer finishes would be.
  const std::string staging = winpath::dir(syncRoot()) + "\\staging";
  ASSERT_TRUE(fs::MkdirAll(staging + "\\Trip\\photos"));
  ASSERT_TRUE(fs::WriteFile(staging + "\\Trip\\a.txt", "first file"));
  ASSERT_TRUE(fs::WriteFile(staging + "\\Trip\\b.txt", "second file, a little longer"));
  ASSERT_TRUE(fs::WriteFile(staging + "\\Trip\\thumbs.db", "system"));
  ASSERT_TRUE(fs::WriteFile(staging + "\\Trip\\x.tmp", "temporary"));
  startPipeline();
  ASSERT_TRUE(fs::Rename(staging + "\\Trip", path("Trip")));

  const std::string trip = path("Trip");
  ASSERT_TRUE(zx::testing::WaitFor([&] { return daemon.Calls().size() >= 4; }, 30s));
  EXPECT_EQ(daemon.Named(),
            (std::vector<std::string>{"Trip", trip + "\\a.txt", trip + "\\b.txt", "photos"}));
  const auto calls = daemon.Calls();
  EXPECT_EQ(calls[0].route, "/create/cloud/dir");
  EXPECT_EQ(calls[1].route, "/upload/cloud/file/start");
  EXPECT_EQ(calls[3].route, "/create/cloud/dir");

  const auto folder = identityOf(trip);
  EXPECT_EQ(folder.Info.HasBeenCreatedOnServer, "0");
  EXPECT_EQ(folder.DriveFSType, "DIR");
  EXPECT_EQ(folder.Info.ParentUUID, userInfo->RootDirUUID);
  const auto file = identityOf(trip + "\\a.txt");
  EXPECT_EQ(file.Info.HasBeenCreatedOnServer, "0");
  EXPECT_EQ(file.Info.ParentUUID, folder.Info.EntryUUID);
  EXPECT_EQ(identityOf(trip + "\\photos").Info.ParentUUID, folder.Info.EntryUUID);
  for (const auto* left : {"\\thumbs.db", "\\x.tmp"}) {
    EXPECT_FALSE(placeholder::IsPlaceholderFromPath(trip + left).value_or(true)) << left;
  }
  EXPECT_TRUE(user->OnGoingLocalCreateJob.Load(trip).has_value());

  EXPECT_TRUE(onServerAs({{"Trip/", ""},
                          {"Trip/photos/", ""},
                          {"Trip/a.txt", "first file"},
                          {"Trip/b.txt", "second file, a little longer"}}));
  // The later jobs of the items the folder's walk announced find them in flight.
  for (const auto& c : daemon.Named()) {
    EXPECT_EQ(c.find("thumbs.db"), std::string::npos);
    EXPECT_EQ(c.find("x.tmp"), std::string::npos);
  }
  EXPECT_EQ(daemon.Calls().size(), 4u);
}

// Files another client stores arrive through the daemon's notifications while the watcher runs:
// each placeholder the provider makes is one Create job that ends as already on the server, never
// a plain item announced again, a change to send or a folder moved out as a name conflict.
TEST_F(LocalCreatesInTheWorld, ABurstOfFilesFromAnotherClientBecomesInSyncPlaceholdersAndIsNeverSentBack) {
  startPipeline();
  auto listener = listenForNotifications(user, log, kDemoUser);
  const auto folder = serverFolder("Drop", userInfo->RootDirUUID);
  constexpr int kFiles = 40;
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = fmt::format("file {:02}.txt", i);
    uploadFromAnotherClient(name, std::string(4096, static_cast<char>('a' + i % 26)), 1 << 20, folder.Info.EntryUUID);
    files.push_back(path("Drop\\" + name));
  }
  auto inSync = [](const std::string& p) {
    auto info = placeholder::StateAndInfoFromPath(p);
    return info && info->IsPlaceholderInSync && info->EntryInfo.Info.HasBeenCreatedOnServer == "1";
  };
  ASSERT_TRUE(zx::testing::WaitFor([&] { return std::ranges::all_of(files, inSync); }, 120s));
  // Every item's job has run once the handler has ended each as already on the server.
  constexpr std::string_view kEnded = "[LOCAL_CREATE] path is already a placeholder and has been created on server";
  EXPECT_TRUE(zx::testing::WaitFor([&] { return log.hook->Records(kEnded).size() >= kFiles + 1; }, 60s));

  std::map<std::string, std::vector<watcher::Op>> seen;
  for (const auto& job : watcherJobs()) seen[job.Path].push_back(job.Action);
  for (const auto& p : files) {
    EXPECT_EQ(seen[p], std::vector<watcher::Op>{watcher::Op::Create}) << p;
    EXPECT_TRUE(inSync(p)) << p;
  }
  for (const auto& named : daemon.Named()) ADD_FAILURE() << "sent to the daemon: " << named;
  EXPECT_TRUE(log.hook->Records("[LOCAL_CREATE] create dir name conflict detected").empty());
  for (const std::string& beside : {syncRoot(), winpath::dir(syncRoot())}) {
    for (const auto& e : fs::ReadDir(beside).value_or(std::vector<fs::FileInfo>{})) {
      EXPECT_EQ(e.name.find("name_conflict"), std::string::npos) << e.name;
    }
  }
  handler.cancel(Error("test over"));
}

TEST_F(LocalCreatesInTheWorld, APlaceholderGivenANewNameEndsAsAlreadyCreatedOnTheServer) {
  placeholderOf("old name.txt", fileEntry(), 12);
  ASSERT_TRUE(fs::Rename(path("old name.txt"), path("new name.txt")));
  ASSERT_TRUE(create(path("new name.txt")));
  EXPECT_EQ(log.hook->Records("[LOCAL_CREATE] path is already a placeholder and has been created on server").size(), 1u);
  EXPECT_TRUE(daemon.Calls().empty());
}

TEST_F(LocalCreatesInTheWorld, AFolderWhoseNameTheServerHoldsMovesOutAsANameConflictWithNothingAnnounced) {
  drivehttp::LocalCreateRequest taken{.Path = path("Plans"), .UserID = kDemoUser};
  taken.EntryInfo = entryOfKind("DIR");
  ASSERT_TRUE(drivehttp::SendCreateRequest({.is_dir = true}, taken, daemonAddr(), drivehttp::NewLocalChangesFuncs()));

  ASSERT_TRUE(fs::MkdirAll(path("Plans\\2026")));
  ASSERT_TRUE(fs::WriteFile(path("Plans\\budget.txt"), "numbers"));
  ASSERT_TRUE(fs::WriteFile(path("Plans\\2026\\goals.txt"), "goals"));
  ASSERT_TRUE(create(path("Plans")));

  EXPECT_FALSE(fs::Stat(path("Plans")));
  const std::string prefix = "Plans_name_conflict_" + kDemoUser + "_";
  std::vector<std::string> backups;
  for (const auto& e : fs::ReadDir(winpath::dir(syncRoot())).value_or(std::vector<fs::FileInfo>{})) {
    if (e.name.starts_with(prefix)) backups.push_back(winpath::dir(syncRoot()) + "\\" + e.name);
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(fs::ReadFile(backups[0] + "\\budget.txt").value_or(""), "numbers");
  EXPECT_EQ(fs::ReadFile(backups[0] + "\\2026\\goals.txt").value_or(""), "goals");
  for (const auto& p : {backups[0], backups[0] + "\\budget.txt", backups[0] + "\\2026"}) {
    EXPECT_FALSE(placeholder::IsPlaceholderFromPath(p).value_or(true)) << p;
  }
  EXPECT_EQ(daemon.Named(), std::vector<std::string>{"Plans"});
  auto recovered = log.hook->Records(
      "[LOCAL_CREATE] successfully recovered from create dir name conflict by restoring the directory to" + backups[0]);
  EXPECT_EQ(recovered.size(), 1u);
  EXPECT_FALSE(user->OnGoingLocalCreateJob.Load(path("Plans")).has_value());
}

TEST_F(LocalCreatesInTheWorld, AnAnnouncementThatFailsIsRepeatedWithTheSameIdentityAndAnAnswerInProgressEndsQuietly) {
  const std::string file = path("retry.txt");
  ASSERT_TRUE(fs::WriteFile(file, "retry me"));
  daemon.Answer("/upload/cloud/file/start", "endpoint call failed: connection refused");
  auto failed = create(file);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("OpenReturnValueClose failed: failed to call create request: failed to send "
                                          "create request: endpoint call failed"),
            std::string::npos)
      << failed.error().message();
  const auto converted = identityOf(file);
  EXPECT_EQ(converted.Info.HasBeenCreatedOnServer, "0");
  EXPECT_FALSE(user->OnGoingLocalCreateJob.Load(file).has_value());

  daemon.Answer("/upload/cloud/file/start", "[Server] already in progress");
  ASSERT_TRUE(create(file));
  EXPECT_EQ(log.hook->Records("[LOCAL_CREATE] create request already in progress").size(), 1u);
  EXPECT_FALSE(user->OnGoingLocalCreateJob.Load(file).has_value());

  daemon.Forward("/upload/cloud/file/start");
  ASSERT_TRUE(create(file));
  const auto calls = daemon.Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) {
    EXPECT_EQ(std::get<std::string>(c.form.at("entryUUID")), uuid::format(converted.Info.EntryUUID));
    EXPECT_EQ(std::get<std::string>(c.form.at("version")), std::get<std::string>(calls[0].form.at("version")));
  }
  ASSERT_TRUE(user->OnGoingLocalCreateJob.Load(file).has_value());
  EXPECT_TRUE(onServerAs({{"retry.txt", "retry me"}}));

  // In flight: a second job skips the item.
  ASSERT_TRUE(create(file));
  EXPECT_EQ(daemon.Calls().size(), 3u);
}

TEST_F(LocalCreatesInTheWorld, IdenticalFilesGetTheirOwnVersionsAndAFileWithoutATimeIsRefused) {
  ASSERT_TRUE(fs::WriteFile(path("one.txt"), "same"));
  ASSERT_TRUE(fs::WriteFile(path("two.txt"), "same"));
  ASSERT_TRUE(create(path("one.txt")));
  ASSERT_TRUE(create(path("two.txt")));
  EXPECT_NE(identityOf(path("one.txt")).Info.Version, identityOf(path("two.txt")).Info.Version);
  EXPECT_NE(identityOf(path("one.txt")).Info.EntryUUID, identityOf(path("two.txt")).Info.EntryUUID);

  ASSERT_TRUE(fs::WriteFile(path("timeless.txt"), "no time"));
  ASSERT_TRUE(fs::Chtimes(path("timeless.txt"), 0, 0));
  auto refused = create(path("timeless.txt"));
  ASSERT_FALSE(refused);
  // Refused before the conversion: the item stays as it was.
  EXPECT_NE(refused.error().message().find("LastLocalFSUpdate is not set"), std::string::npos)
      << refused.error().message();
  EXPECT_FALSE(placeholder::IsPlaceholderFromPath(path("timeless.txt")).value_or(true));
  EXPECT_EQ(daemon.Calls().size(), 2u);
}

TEST_F(LocalCreatesInTheWorld, AFolderWithACreateInFlightStillHasItsEntriesWalked) {
  // Converted and announced a moment ago: the daemon made the folder, its notice is still due.
  drivehttp::LocalCreateRequest announced{.Path = path("Busy"), .UserID = kDemoUser};
  announced.EntryInfo = entryOfKind("DIR");
  ASSERT_TRUE(
      drivehttp::SendCreateRequest({.is_dir = true}, announced, daemonAddr(), drivehttp::NewLocalChangesFuncs()));
  announced.EntryInfo.Info.HasBeenCreatedOnServer = "0";
  placeholderOf("Busy", announced.EntryInfo, 0);
  user->OnGoingLocalCreateJob.Store(path("Busy"), announced);
  ASSERT_TRUE(fs::WriteFile(path("Busy\\inside.txt"), "inside"));
  ASSERT_TRUE(create(path("Busy")));
  EXPECT_EQ(daemon.Named(), std::vector<std::string>{path("Busy\\inside.txt")});
  EXPECT_EQ(identityOf(path("Busy\\inside.txt")).Info.ParentUUID, announced.EntryInfo.Info.EntryUUID);
  EXPECT_TRUE(onServerAs({{"Busy/inside.txt", "inside"}}));
}

}  // namespace
}  // namespace zx::skyfold::testing
