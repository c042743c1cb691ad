// Rescans of the demo user's sync root with the real daemon behind it: what the watcher missed
// while it did not run is found by the walk and carried out through the local-changes handler,
// and a dry run only counts.

#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/cfapi/driver.hpp"
#include "provider/drive_interface/callback/handler.hpp"
#include "provider/drive_interface/watcher/watcher.hpp"

#include "platform/fs/fs.hpp"
#include "provider/cldapi/test_support.hpp"
#include "provider/drive_interface/local_changes_handler/handler.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/drive_interface/rescan/rescan.hpp"
#include "tests/provider/world.hpp"

namespace zx::skyfold::testing {
namespace {

namespace fs = platform::fs;
using namespace std::chrono_literals;

std::int64_t ns(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

class RescanInTheWorld : public ProviderWorld {
 protected:
  void TearDown() override {
    handler.cancel(Error("test over"));
    outGoing->close();
    for (auto* t : {&running, &callbacks})
      if (t->joinable()) t->join();
    watch.reset();
    ProviderWorld::TearDown();
  }

  // The callbacks, whose hydrate handler fills pinned files in the background.
  void startCallbacks() {
    user->SetConnectionKey(connectionKey);
    callbacks = std::thread([this] { callback::RunCallbackHandler(*user, ready); });
    ASSERT_TRUE(ready.receive().error().is(zx::kErrChannelClosed));
  }

  // The watcher in front of the handler, as the start-up runs them.
  void startWatcher() {
    auto w = watcher::NewWatcher(handler.ctx, {}, outGoing, userInfo->UserID, 300ms, watcher::EventJobBackoffInitial,
                                 watcher::EventJobBackoffMax);
    ASSERT_TRUE(w) << w.error().message();
    watch = std::move(*w);
    ASSERT_TRUE(watch->StartListeningForChanges(syncRoot()));
  }

  // The local-changes handler that the rescan's events reach, as the start-up runs it.
  void startHandler() {
    running = std::thread([this] {
      (void)local_changes_handler::StartLocalChangesHandler(user, outGoing, drivehttp::NewLocalChangesFuncs(),
                                                            log.Entry());
    });
  }

  // A placeholder of a server file with all its data on disk, its times as the provider leaves
  // them: modified at the identity's time, last read at `lastAccess`.
  std::string localCopy(const std::string& name, const std::string& content,
                        std::chrono::system_clock::time_point lastAccess) {
    auto e = uploadedFile(name, userInfo->RootDirUUID, content);
    const std::string local = hydrated(name, content, e);
    EXPECT_TRUE(fs::Chtimes(local, ns(lastAccess), ns(e.Info.LastLocalFSUpdate)));
    EXPECT_TRUE(placeholder::MarkInSyncFromPath(local));
    return local;
  }

  // -1 for a path that is no placeholder.
  std::int64_t onDisk(const std::string& p) {
    auto info = placeholder::StandardInfoFromPath(p);
    return info ? info->OnDiskDataSize : -1;
  }

  bool onServerAs(const std::map<std::string, std::string>& expected) {
    return zx::testing::WaitFor(
        [&] {
          auto coll = second->FetchDefaultCollection();
          if (!coll) return false;
          auto tree = serverTree(**coll, second.get());
          for (const auto& [name, content] : expected)
            if (!tree.contains(name) || tree.at(name) != content) return false;
          return true;
        },
        60s);
  }

  std::size_t logged(const std::string& message) const { return log.hook->Records(message).size(); }

  std::shared_ptr<Channel<watcher::Batch>> outGoing = std::make_shared<Channel<watcher::Batch>>(1000);
  std::thread running, callbacks;
  zx::Channel<std::monostate> ready{0};
  std::unique_ptr<watcher::Watcher> watch;
  cldapi::testing::RecordedLog log;
};

TEST_F(RescanInTheWorld, ADryRunCountsTwoPlainFilesAndTheRunAnnouncesThem) {
  ASSERT_TRUE(fs::WriteFile(path("b.txt"), "second file"));
  ASSERT_TRUE(fs::WriteFile(path("a.txt"), "first file"));

  auto stats = rescan::DryRun(*user, "dry-run", log.Entry());
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->TotalActionItems, 3);
  const std::map<std::string, int> counts{{"NeedUpload", 2},     {"NeedUpdate", 0},         {"NeedReDownload", 0},
                                          {"NeedDehydrate", 0},  {"NeedReTriggerFetch", 1}, {"NeedEnablePopulateOnDemand", 0}};
  EXPECT_EQ(stats->CountsByOp, counts);
  const std::map<std::string, std::vector<std::string>> paths{{"NeedUpload", {path("a.txt"), path("b.txt")}},
                                                              {"NeedReTriggerFetch", {syncRoot()}}};
  EXPECT_EQ(stats->PathsByOp, paths);
  EXPECT_FALSE(stats->TimestampRFC3339.empty());
  EXPECT_EQ(onDisk(path("a.txt")), -1) << "a dry run converts nothing";

  startHandler();
  ASSERT_TRUE(rescan::RunWithMutex(user, "rescan-000001", log.Entry()));
  EXPECT_TRUE(onServerAs({{"a.txt", "first file"}, {"b.txt", "second file"}}));
  EXPECT_EQ(onDisk(path("b.txt")), 11) << "a placeholder now, its data kept";
}

// Long runs of files are read ahead of the walk; what it finds, and the order in which it
// says so, are those of a walk that reads each file when it comes to it.
TEST_F(RescanInTheWorld, LongRunsOfFilesAreClassifiedInTheWalksOrder) {
  std::vector<std::string> plain;
  for (const char* run : {"a", "z"}) {
    for (int i = 0; i < 12; ++i) {
      plain.push_back(path(fmt::format("{}{:02}.txt", run, i)));
      ASSERT_TRUE(fs::WriteFile(plain.back(), "plain"));
    }
  }
  // A folder between the runs ends the first; its contents are never classified.
  ASSERT_TRUE(fs::Mkdir(path("m folder")));
  ASSERT_TRUE(fs::WriteFile(path("m folder\\inside.txt"), "inside"));
  const std::string expired = localCopy("a05-expired.txt", "read two days ago", std::chrono::system_clock::now() - 48h);
  auto e = uploadedFile("z05-changed.txt", userInfo->RootDirUUID, "the first version");
  const std::string changed = hydrated("z05-changed.txt", "saved offline", e);

  auto items = rescan::Rescan(*user, "[Rescan] ", log.Entry());
  ASSERT_TRUE(items) << items.error().message();
  EXPECT_EQ(items->size(), plain.size() + 4);
  for (const auto& p : plain) EXPECT_EQ(items->contains(p) ? items->at(p).Op : rescan::Op::Noop, rescan::Op::NeedUpload) << p;
  EXPECT_EQ(items->at(path("m folder")).Op, rescan::Op::NeedUpload);
  EXPECT_FALSE(items->contains(path("m folder\\inside.txt")));
  ASSERT_TRUE(items->contains(expired));
  EXPECT_EQ(items->at(expired).Op, rescan::Op::NeedDehydrate);
  EXPECT_EQ(items->at(expired).LogicalSize, 17);
  ASSERT_TRUE(items->contains(changed));
  EXPECT_EQ(items->at(changed).Op, rescan::Op::NeedUpdate);
  EXPECT_EQ(items->at(changed).EntryInfo.Info.EntryUUID, e.Info.EntryUUID);

  std::vector<std::string> announced;
  for (const auto& r : log.hook->Records("[Rescan] file not a placeholder, need to upload"))
    announced.push_back(std::get<std::string>(r.fields.at("path")));
  EXPECT_EQ(announced, plain) << "in lexical order, one record each";
}

// The next folders' listings and files are read ahead of the walk, more of them than are read
// ahead at once, and one of them nested; what it finds, and the order in which it says so, are
// still those of a walk that reads each entry when it comes to it.
TEST_F(RescanInTheWorld, FoldersReadAheadAreClassifiedInTheWalksOrder) {
  auto folder = [&](const std::string& parent, const std::string& name) {
    ASSERT_TRUE(placeholder::CreateAPlaceholder(parent, {.EntryInfo = entryOfKind("DIR"), .RelativeName = name}, {}));
  };
  std::vector<std::string> plain, folders;
  auto files = [&](const std::string& rel, int count) {
    for (int i = 0; i < count; ++i) {
      plain.push_back(path(fmt::format("{}\\f{:02}.txt", rel, i)));
      ASSERT_TRUE(fs::WriteFile(plain.back(), "plain"));
    }
  };
  for (int d = 0; d < 5; ++d) {
    const std::string name = fmt::format("d{}", d);
    folder(syncRoot(), name);
    folders.push_back(path(name));
    files(name, 9);
    if (d == 1) {
      folder(path(name), "sub");
      folders.push_back(path("d1\\sub"));
      files("d1\\sub", 9);
    }
  }
  // Not placeholders, more of them in a row than are listed ahead: listings made ahead and
  // never walked.
  std::vector<std::string> notWalked;
  for (int p = 0; p < 4; ++p) {
    notWalked.push_back(path(fmt::format("d2 plain {}", p)));
    ASSERT_TRUE(fs::Mkdir(notWalked.back()));
    ASSERT_TRUE(fs::WriteFile(notWalked.back() + "\\inside.txt", "inside"));
  }

  auto items = rescan::Rescan(*user, "[Rescan] ", log.Entry());
  ASSERT_TRUE(items) << items.error().message();
  EXPECT_EQ(items->size(), 1 + folders.size() + notWalked.size() + plain.size());
  for (const auto& f : folders) EXPECT_EQ(items->at(f).Op, rescan::Op::NeedEnablePopulateOnDemand) << f;
  for (const auto& f : notWalked) {
    EXPECT_EQ(items->at(f).Op, rescan::Op::NeedUpload) << f;
    EXPECT_FALSE(items->contains(f + "\\inside.txt")) << f;
  }
  std::vector<std::string> announced;
  for (const auto& r : log.hook->Records("[Rescan] file not a placeholder, need to upload"))
    announced.push_back(std::get<std::string>(r.fields.at("path")));
  EXPECT_EQ(announced, plain) << "depth first, in lexical order, one record each";
}

TEST_F(RescanInTheWorld, AFileChangedWhileNoWatcherRanIsSentAsAnUpdate) {
  auto e = uploadedFile("notes.txt", userInfo->RootDirUUID, "the first version");
  // Written while nothing watched: newer than its identity's time.
  hydrated("notes.txt", "the version saved offline", e);
  // Written in its identity's own second, which only the lost in-sync state tells.
  auto same = uploadedFile("same-second.txt", userInfo->RootDirUUID, "the first version");
  const std::string sameSecond = hydrated("same-second.txt", "saved offline in the synced second", same);
  const auto t = ns(same.Info.LastLocalFSUpdate + 400ms);
  ASSERT_TRUE(fs::Chtimes(sameSecond, t, t));
  ASSERT_FALSE(placeholder::StateAndInfoFromPath(sameSecond)->IsPlaceholderInSync);
  localCopy("kept.txt", "in sync in its identity's second", std::chrono::system_clock::now());
  startHandler();
  ASSERT_TRUE(rescan::RunWithMutex(user, "rescan-000002", log.Entry()));
  EXPECT_TRUE(onServerAs({{"notes.txt", "the version saved offline"},
                          {"same-second.txt", "saved offline in the synced second"},
                          {"kept.txt", "in sync in its identity's second"}}));
  EXPECT_EQ(logged("[Rescan] queued update event job"), 2u) << "the file in sync is not sent";
}

TEST_F(RescanInTheWorld, AFileUnreadForMoreThanADayIsDehydratedOnTheManualClock) {
  zx::ManualClock clock;
  const auto now = std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock.now());
  const std::string kept = localCopy("kept.txt", "read a day ago", now - 86400s);
  const std::string expired = localCopy("expired.txt", "read a day and a second ago", now - 86401s);

  auto items = rescan::Rescan(*user, "[Rescan] ", log.Entry(), &clock);
  ASSERT_TRUE(items) << items.error().message();
  EXPECT_FALSE(items->contains(kept));
  ASSERT_TRUE(items->contains(expired));
  EXPECT_EQ(items->at(expired).Op, rescan::Op::NeedDehydrate);
  EXPECT_EQ(items->at(expired).LogicalSize, 27);

  rescan::ActionItems dehydrate{{expired, items->at(expired)}};
  ASSERT_TRUE(rescan::HandleRescanItem(user, dehydrate, "rescan-000003", "[Rescan] ", log.Entry()));
  EXPECT_EQ(onDisk(expired), 0);
  for (const auto& r : log.hook->Records("handleRescanAction failed")) ADD_FAILURE() << std::get<zx::Error>(r.fields.at("error")).message();
  EXPECT_EQ(onDisk(kept), 14);
}

TEST_F(RescanInTheWorld, DetectOnlyChangesNothing) {
  user->RescanDetectOnly = true;
  ASSERT_TRUE(fs::WriteFile(path("plain.txt"), "never announced"));
  const std::string old = localCopy("old.txt", "long unread", std::chrono::system_clock::now() - 72h);
  const auto folder = serverFolder("Folder", userInfo->RootDirUUID);
  placeholderOf("Folder", folder, 0);

  ASSERT_TRUE(rescan::RunWithMutex(user, "rescan-000004", log.Entry()));
  EXPECT_EQ(user->ManualInjectChan.size(), 0u);
  EXPECT_EQ(onDisk(old), 11);
  EXPECT_EQ(onDisk(path("plain.txt")), -1);
  EXPECT_EQ(user->FetchOutOfBandJobs->Size(), 0u);
  EXPECT_EQ(logged("[Rescan] would queue upload event job"), 1u);
  EXPECT_EQ(logged("[Rescan] would dehydrate file"), 1u);
  EXPECT_EQ(logged("[Rescan] would enable population on demand"), 1u);
  EXPECT_EQ(logged("[Rescan] would re-trigger fetch placeholder"), 1u) << "the sync root";
}

TEST_F(RescanInTheWorld, ACloudLockedUsersPlaceholdersCountAsNoop) {
  user->SetCloudLockStatus(true);
  placeholderOf("server.txt", fileEntry(), 12);
  placeholderOf("Folder", entryOfKind("DIR"), 0);
  ASSERT_TRUE(fs::WriteFile(path("plain.txt"), "not yet a placeholder"));

  auto stats = rescan::DryRun(*user, "dry-run", log.Entry());
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->CountsByOp.at("Noop"), 2);
  EXPECT_EQ(stats->PathsByOp.at("Noop"), (std::vector<std::string>{path("Folder"), path("server.txt")}));
  EXPECT_EQ(stats->PathsByOp.at("NeedUpload"), std::vector<std::string>{path("plain.txt")});
  EXPECT_EQ(stats->PathsByOp.at("NeedReTriggerFetch"), std::vector<std::string>{syncRoot()});
}

// A folder that holds a pinned file is prioritised by when it was last read; opening a folder
// for its attributes needs the flag that Windows asks of every folder open.
TEST_F(RescanInTheWorld, AFoldersLastAccessTimeIsReadFromItsPath) {
  ASSERT_TRUE(fs::MkdirAll(path("Read Lately")));
  const auto earlier = std::chrono::system_clock::now() - 48h;
  ASSERT_TRUE(fs::Chtimes(path("Read Lately"), ns(earlier), ns(earlier)));

  auto read = rescan::getFolderLastAccessTimeFromPath(path("Read Lately"));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*read), std::chrono::floor<std::chrono::seconds>(earlier));
  EXPECT_FALSE(rescan::getFolderLastAccessTimeFromPath(path("Nowhere")));
}

TEST_F(RescanInTheWorld, APinnedFolderHydratesItsFilesOutOfBandAndSpreadsAndAnUnpinFreesThem) {
  const auto folder = serverFolder("Pinned", userInfo->RootDirUUID);
  placeholderOf("Pinned", folder, 0);
  serverFile("Pinned\\a.txt", "alpha content", 60s, &folder);
  serverFile("Pinned\\b.txt", "bravo content!", 60s, &folder);
  serverFile("Pinned\\c.txt", "charlie", 60s, &folder);
  // On the server too: the pin lists the folder, and a listing removes what the server lacks.
  serverFile("Pinned\\empty.txt", "", 60s, &folder);
  const auto sub = serverFolder("Pinned\\Sub", folder.Info.EntryUUID);
  placeholderOf("Pinned\\Sub", sub, 0);
  startCallbacks();
  std::string data;
  ASSERT_EQ(platform::cfapi::driver::Read(path("Pinned\\c.txt"), &data), platform::win32::S_OK);
  ASSERT_EQ(data, "charlie");
  startWatcher();
  startHandler();

  ASSERT_EQ(platform::cfapi::driver::Pin(path("Pinned")), platform::win32::S_OK);
  EXPECT_TRUE(zx::testing::WaitFor(
      [&] { return onDisk(path("Pinned\\a.txt")) == 13 && onDisk(path("Pinned\\b.txt")) == 14; }, 60s));
  // The folder's own event and the files' own events may each queue a file; a later job replaces
  // the queued one, and the file already local is never queued.
  std::set<std::string> queued;
  for (const auto& r : log.hook->Records("[LOCAL_PINNED] placeholder is dehydrated, hydrating it"))
    if (const auto* p = r.TextField("localEventPath")) queued.insert(*p);
  EXPECT_EQ(queued, (std::set<std::string>{path("Pinned\\a.txt"), path("Pinned\\b.txt")}));
  EXPECT_TRUE(zx::testing::WaitFor([&] { return logged("[LOCAL_PINNED] detected 0kb placeholder, no action needed") > 0; }, 30s))
      << "the empty file is read, not queued";
  EXPECT_TRUE(zx::testing::WaitFor([&] { return user->GetDirState(path("Pinned\\Sub")).changed; }, 30s))
      << "the pin spread into the subfolder";

  ASSERT_EQ(platform::cfapi::driver::Unpin(path("Pinned")), platform::win32::S_OK);
  EXPECT_TRUE(zx::testing::WaitFor(
      [&] {
        return onDisk(path("Pinned\\a.txt")) == 0 && onDisk(path("Pinned\\b.txt")) == 0 &&
               onDisk(path("Pinned\\c.txt")) == 0;
      },
      60s));
  EXPECT_EQ(user->HydrateOutOfBandJobs->Len(), 0u);
}

}  // namespace
}  // namespace zx::skyfold::testing
