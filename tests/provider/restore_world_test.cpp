// Restores in the demo user's sync root: entries moved out beside the root under backup names
// while the daemon is asked for the user's jobs, and removals that keep what the server has
// never seen.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/winpath.hpp"
#include "platform/win32/error.hpp"
#include "provider/cldapi/test_support.hpp"
#include "provider/drive_interface/placeholder/restore.hpp"
#include "provider/usercontext/trackers.hpp"
#include "tests/provider/world.hpp"

namespace zx::skyfold::testing {
namespace {

namespace fs = platform::fs;
namespace win32 = platform::win32;
using namespace std::chrono_literals;
using placeholder::PerformRestore;
using placeholder::RestoreResult;

class RestoreInTheWorld : public ProviderWorld {
 protected:
  // The folder that takes the backups by default: the one that holds the sync root.
  std::string backupDir() const { return winpath::dir(syncRoot()); }

  // A folder placeholder below the sync root, known to the server.
  std::string folderPlaceholder(const std::string& name) const {
    const std::string parent = winpath::dir(path(name));
    auto made = placeholder::CreateAPlaceholder(parent, {.EntryInfo = entryOfKind("DIR"), .RelativeName = winpath::base(name)},
                                                {});
    EXPECT_TRUE(made) << made.error().message();
    return path(name);
  }

  // The one entry beside the sync root whose name starts with the prefix, or "".
  std::vector<std::string> backupsStartingWith(const std::string& prefix) const {
    std::vector<std::string> found;
    auto entries = fs::ReadDir(backupDir());
    EXPECT_TRUE(entries);
    for (const auto& e : entries.value_or(std::vector<fs::FileInfo>{})) {
      if (e.name.starts_with(prefix)) found.push_back(backupDir() + "\\" + e.name);
    }
    return found;
  }

  RestoreResult restore(const std::string& target, std::vector<placeholder::RestoreOption> options = {}) {
    return PerformRestore(Context(), *user, target, "[TEST] ", log.Entry(), options);
  }

  static bool isPlaceholder(const std::string& p) { return placeholder::IsPlaceholderFromPath(p).value_or(true); }

  cldapi::testing::RecordedLog log;
  // What the user's sync-root re-fetch and the opening of a folder were asked for.
  std::vector<std::string> refetches, opened;
};

std::string failure(const RestoreResult& r) { return r.Err ? r.Err->message() : std::string(); }

TEST_F(RestoreInTheWorld, AFullyHydratedFileLeavesAPlainBackupAndAPartlyHydratedOneNothing) {
  const std::string full = hydrated("report.txt", "all of it on disk", fileEntry());
  user->PrefetchSyncRoot = [&](const std::string& trace, const zx::log::Entry&) { refetches.push_back(trace); };
  auto restored = restore(full);
  ASSERT_FALSE(restored.Err) << failure(restored);
  const std::string prefix = backupDir() + "\\report_backup_" + kDemoUser + "_";
  ASSERT_TRUE(restored.BackupPath.starts_with(prefix)) << restored.BackupPath;
  ASSERT_TRUE(restored.BackupPath.ends_with(".txt"));
  // YYYY-MM-DD_hh-mm-ss between the user and the extension.
  const std::string time = restored.BackupPath.substr(prefix.size(), restored.BackupPath.size() - prefix.size() - 4);
  ASSERT_EQ(time.size(), 19u) << time;
  EXPECT_EQ(time[4], '-');
  EXPECT_EQ(time[10], '_');
  EXPECT_EQ(time[13], '-');
  EXPECT_EQ(fs::ReadFile(restored.BackupPath).value_or(""), "all of it on disk");
  EXPECT_FALSE(isPlaceholder(restored.BackupPath));
  EXPECT_FALSE(fs::Stat(full));
  EXPECT_TRUE(user->IgnorePath.Snapshot().empty());
  // The parent is the sync root: it is fetched again as a whole.
  EXPECT_EQ(refetches, std::vector<std::string>{"[TEST] "});
  EXPECT_EQ(user->DirStateTracker->Load(syncRoot()), usercontext::TransferState::Rescanned);

  // A placeholder whose data is not all here has nothing worth keeping.
  const auto partly = path("notes.txt");
  placeholderOf("notes.txt", fileEntry(), 4096);
  auto dropped = restore(partly);
  ASSERT_FALSE(dropped.Err) << failure(dropped);
  EXPECT_EQ(dropped.BackupPath, "");
  EXPECT_FALSE(fs::Stat(partly));
  EXPECT_EQ(log.hook->Records("Removed dehydrated placeholder file").size(), 1u);
}

TEST_F(RestoreInTheWorld, AFolderTreeIsRevertedTopDownMovedInOneRenameAndItsParentRepopulated) {
  folderPlaceholder("Projects");
  const std::string folder = folderPlaceholder("Projects\\Reports");
  folderPlaceholder("Projects\\Reports\\2025");
  hydrated("Projects\\Reports\\summary.txt", "summary", fileEntry());
  hydrated("Projects\\Reports\\2025\\q1.txt", "first quarter", fileEntry());
  ASSERT_TRUE(placeholder::CreateAPlaceholder(folder, {.EntryInfo = fileEntry(), .RelativeName = "remote.bin", .FileSize = 99},
                                              {}));
  ASSERT_TRUE(fs::WriteFile(folder + "\\draft.txt", "not a placeholder"));
  // Work still pending below the folder: a queued fill and a write block.
  auto fill = usercontext::NewHydrateJob(user->Ctx);
  fill->FullPath = folder + "\\remote.bin";
  user->HydrateOutOfBandJobs->Put(fill->FullPath, fill);
  user->WriteBlockTracker->BlockedMap->Store(folder + "\\summary.txt", {});
  user->StartDefaultAppOnPath = [&](const std::string& p) {
    opened.push_back(p);
    return zx::Status{};
  };

  auto restored = restore(folder + "\\", {placeholder::WithBackUpReason(placeholder::BackupReason::NameConflict),
                                          placeholder::WithOpenParentAfterRestore(true)});
  ASSERT_FALSE(restored.Err) << failure(restored);
  EXPECT_TRUE(restored.BackupPath.starts_with(backupDir() + "\\Reports_name_conflict_" + kDemoUser + "_"));
  EXPECT_FALSE(fs::Stat(folder));
  EXPECT_EQ(fs::ReadFile(restored.BackupPath + "\\summary.txt").value_or(""), "summary");
  EXPECT_EQ(fs::ReadFile(restored.BackupPath + "\\2025\\q1.txt").value_or(""), "first quarter");
  EXPECT_EQ(fs::ReadFile(restored.BackupPath + "\\draft.txt").value_or(""), "not a placeholder");
  EXPECT_FALSE(fs::Stat(restored.BackupPath + "\\remote.bin"));
  for (const auto& p : {restored.BackupPath, restored.BackupPath + "\\2025", restored.BackupPath + "\\summary.txt"}) {
    EXPECT_FALSE(isPlaceholder(p)) << p;
  }
  auto reverted = log.hook->Records("Reverted directory placeholder before move out");
  ASSERT_EQ(reverted.size(), 2u);
  EXPECT_EQ(*reverted[0].TextField("subDirPath"), folder);
  EXPECT_EQ(*reverted[1].TextField("subDirPath"), folder + "\\2025");
  EXPECT_EQ(user->DirStateTracker->Load(path("Projects")), usercontext::TransferState::Rescanned);
  EXPECT_EQ(opened, std::vector<std::string>{path("Projects")});
  EXPECT_EQ(user->HydrateOutOfBandJobs->Len(), 0u);
  EXPECT_FALSE(user->WriteBlockTracker->BlockedMap->Load(folder + "\\summary.txt"));
}

TEST_F(RestoreInTheWorld, WhileCloudLockedPlaceholdersAreDeletedAndAPlainFileThatLeftFailsTheCheck) {
  user->SetCloudLockStatus(true);
  const std::string file = hydrated("locked.txt", "stays inside", fileEntry());
  const std::string folder = folderPlaceholder("Locked");
  ASSERT_TRUE(fs::WriteFile(folder + "\\plain.txt", "plain"));
  for (const auto& target : {file, folder}) {
    auto removed = restore(target);
    ASSERT_FALSE(removed.Err) << failure(removed);
    EXPECT_EQ(removed.BackupPath, "");
    EXPECT_FALSE(fs::Stat(target)) << target;
  }
  EXPECT_EQ(log.hook->Records("Removed path due to cloud lock").size(), 2u);

  const std::string plain = path("plain.txt");
  ASSERT_TRUE(fs::WriteFile(plain, "plain"));
  auto moved = restore(plain);
  ASSERT_TRUE(moved.Err);
  EXPECT_NE(failure(moved).find("post restore check failed: Path " + moved.BackupPath +
                                " should not exist in cloud locked state"),
            std::string::npos)
      << failure(moved);
  EXPECT_EQ(fs::ReadFile(moved.BackupPath).value_or(""), "plain");
}

TEST_F(RestoreInTheWorld, NothingChangesWhenTheParentTheUserIdOrTheBackupFolderWillNotDo) {
  const std::string plainParent = path("Plain");
  ASSERT_TRUE(fs::Mkdir(plainParent));
  const std::string underPlain = hydrated("Plain\\a.txt", "a", fileEntry());
  auto newFolder = entryOfKind("DIR");
  newFolder.Info.HasBeenCreatedOnServer = "0";
  ASSERT_TRUE(placeholder::CreateAPlaceholder(syncRoot(), {.EntryInfo = newFolder, .RelativeName = "New"}, {}));
  const std::string underNew = hydrated("New\\b.txt", "b", fileEntry());
  const std::string inRoot = hydrated("c.txt", "c", fileEntry());

  struct Case {
    std::string target;
    std::vector<placeholder::RestoreOption> options;
    std::string userID;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {underPlain, {}, kDemoUser, "Failed to vet parent directory for path " + underPlain + ": parent is not a placeholder: " + plainParent},
      {underNew, {}, kDemoUser,
       "Failed to vet parent directory for path " + underNew + ": parent has not been created on server: " + path("New")},
      {inRoot, {}, "..\\..\\evil", "Failed to vet backup target for path " + inRoot + ": user id cannot be part of a backup name"},
      {inRoot, {placeholder::WithBackUpDir(path("Plain"))}, kDemoUser,
       "Failed to vet backup target for path " + inRoot + ": backup folder " + plainParent + " lies inside the sync root"},
      {inRoot, {placeholder::WithBackUpDir("backups")}, kDemoUser,
       "Failed to vet backup target for path " + inRoot + ": backup folder backups is not an absolute path"},
  };
  for (const auto& c : cases) {
    userInfo->UserID = c.userID;
    auto refused = restore(c.target, c.options);
    ASSERT_TRUE(refused.Err) << c.target;
    EXPECT_TRUE(refused.Err->message().starts_with(c.expected)) << refused.Err->message();
    EXPECT_EQ(refused.BackupPath, "");
    EXPECT_TRUE(isPlaceholder(c.target)) << c.target;
  }
  userInfo->UserID = kDemoUser;
  EXPECT_TRUE(user->IgnorePath.Snapshot().empty());
}

TEST_F(RestoreInTheWorld, AFileHeldOpenIsRetriedEveryTwoSecondsForAMinuteAndAnEndedContextStopsAtOnce) {
  const std::string held = path("held.txt");
  ASSERT_TRUE(fs::WriteFile(held, "kept open by an editor"));
  auto wide = *win32::ToWide(held);
  win32::HANDLE editor = win32::CreateFileW(wide.c_str(), win32::GENERIC_READ, win32::FILE_SHARE_READ, nullptr,
                                            win32::OPEN_EXISTING, win32::FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(editor, win32::INVALID_HANDLE_VALUE);

  ManualClock clock;
  auto run = [&](const zx::Context& ctx, const std::function<void()>& onPause) {
    std::atomic<bool> finished{false};
    RestoreResult result;
    std::thread restoring([&] {
      result = PerformRestore(ctx, *user, held, "[TEST] ", log.Entry());
      finished = true;
    });
    while (!finished) {
      if (clock.pending_timers() > 0) onPause();
      std::this_thread::yield();
    }
    restoring.join();
    return result;
  };

  int pauses = 0, ownAndIgnored = 0;
  auto exceeded = run(Context::background(clock), [&] {
    ++pauses;
    if (user->OwnChanges->Covers(held) && user->IsPathIgnored(held)) ++ownAndIgnored;
    clock.advance(2s);
  });
  ASSERT_TRUE(exceeded.Err);
  EXPECT_NE(failure(exceeded).find("move out retry exceeded 1m0s after 30 attempts for " + held), std::string::npos)
      << failure(exceeded);
  EXPECT_NE(failure(exceeded).find("being used by another process"), std::string::npos);
  EXPECT_EQ(pauses, 30);
  EXPECT_EQ(ownAndIgnored, 30);
  EXPECT_FALSE(user->OwnChanges->Covers(held));
  EXPECT_TRUE(exceeded.BackupPath.starts_with(backupDir() + "\\held_backup_"));
  EXPECT_EQ(log.hook->Records("Move out blocked by access denied, retrying").size(), 30u);

  auto cancellable = zx::with_cancel(Context::background(clock));
  auto stopped = run(cancellable.ctx, [&] { cancellable.cancel(); });
  ASSERT_TRUE(stopped.Err);
  EXPECT_NE(failure(stopped).find("context canceled"), std::string::npos) << failure(stopped);
  EXPECT_EQ(log.hook->Records("Move out blocked by access denied, retrying").size(), 31u);

  win32::CloseHandle(editor);
  EXPECT_EQ(fs::ReadFile(held).value_or(""), "kept open by an editor");
  auto moved = restore(held);
  ASSERT_FALSE(moved.Err) << failure(moved);
  EXPECT_EQ(fs::ReadFile(moved.BackupPath).value_or(""), "kept open by an editor");
}

TEST_F(RestoreInTheWorld, TwoRestoresOfOneNameInOneSecondMakeTwoBackups) {
  ManualClock clock(zx::Clock::time_point(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())));
  const auto ctx = Context::background(clock);
  std::vector<std::string> backups;
  for (const std::string content : {"first", "second", "third"}) {
    const std::string file = hydrated(".profile", content, fileEntry());
    auto restored = PerformRestore(ctx, *user, file, "[TEST] ", log.Entry());
    ASSERT_FALSE(restored.Err) << failure(restored);
    backups.push_back(restored.BackupPath);
    EXPECT_EQ(fs::ReadFile(restored.BackupPath).value_or(""), content);
  }
  // A dot-name is all extension; the later ones are numbered before it.
  const std::string stem = backups[0].substr(0, backups[0].size() - std::string(".profile").size());
  EXPECT_TRUE(stem.starts_with(backupDir() + "\\_backup_" + kDemoUser + "_")) << backups[0];
  EXPECT_EQ(backups[1], stem + "_1.profile");
  EXPECT_EQ(backups[2], stem + "_2.profile");
}

TEST_F(RestoreInTheWorld, TheUploadsAndFolderCreatesInFlightBelowAFolderAreCancelledBeforeItMovesOut) {
  drivehttp::LocalCreateRequest made{.Path = path("Pending"), .UserID = kDemoUser};
  made.EntryInfo = entryOfKind("DIR");
  ASSERT_TRUE(drivehttp::SendCreateRequest({.is_dir = true}, made, daemonAddr(), drivehttp::NewLocalChangesFuncs()));
  placeholderOf("Pending", made.EntryInfo, 0);
  const std::string folder = path("Pending");
  // The server holds the upload's requests, so it stays in flight for as long as the test needs.
  server->Server().HoldRequests(::collection::CREATE);
  server->Server().HoldRequests(::collection::UPLOAD_BLOCK);
  auto e = fileEntry();
  e.Info.ParentUUID = e.Info.MaintainerUUID = identityOf(folder).Info.EntryUUID;
  e.Info.HasBeenCreatedOnServer = "0";
  const std::string file = hydrated("Pending\\stuck.bin", std::string(5000, 's'), e);
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(e.Info.LastLocalFSUpdate.time_since_epoch()).count();
  ASSERT_TRUE(fs::Chtimes(file, ns, ns));
  drivehttp::LocalCreateRequest request{.Path = file, .UserID = kDemoUser};
  request.EntryInfo = e;
  ASSERT_TRUE(drivehttp::SendCreateRequest(*fs::Stat(file), request, daemonAddr(), drivehttp::NewLocalChangesFuncs()));
  const drivehttp::ActiveFileJobKey key{e.Info.CollUUID, e.Info.EntryUUID};
  auto jobs = drivehttp::BuildActiveCloudJobsMap(Context(), daemonAddr(), kDemoUser, drivehttp::CallHTTPEndByte);
  ASSERT_TRUE(jobs && jobs->contains(key));
  // A subfolder whose create is still on its way to the daemon.
  const std::string sub = path("Pending\\New");
  ASSERT_TRUE(fs::Mkdir(sub));
  auto creating = zx::with_cancel(user->Ctx);
  drivehttp::LocalCreateRequest inFlight{.Ctx = creating.ctx, .Path = sub};
  inFlight.CancelCauseFunc = [cancel = creating.cancel](zx::Error cause) { cancel(std::move(cause)); };
  user->OnGoingLocalCreateJob.Store(sub, inFlight);

  auto restored = restore(folder);
  ASSERT_FALSE(restored.Err) << failure(restored);
  auto cancelled = log.hook->Records("Canceled active cloud file job");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(*cancelled[0].TextField("fileOp"), "UPLOAD");
  EXPECT_TRUE(zx::testing::WaitFor(
      [&] {
        auto now = drivehttp::BuildActiveCloudJobsMap(Context(), daemonAddr(), kDemoUser, drivehttp::CallHTTPEndByte);
        return now && !now->contains(key);
      },
      30s));
  server->Server().Release(::collection::CREATE);
  server->Server().Release(::collection::UPLOAD_BLOCK);
  ASSERT_TRUE(creating.ctx.done());
  EXPECT_EQ(creating.ctx.cause()->message(), "canceled due to restore operation");
  EXPECT_FALSE(user->OnGoingLocalCreateJob.Load(sub));
  EXPECT_EQ(fs::ReadFile(restored.BackupPath + "\\stuck.bin").value_or(""), std::string(5000, 's'));
}

TEST_F(RestoreInTheWorld, RemovingAServerDeletedFolderKeepsTheItemsNotYetOnTheServer) {
  const std::string folder = folderPlaceholder("Shared");
  placeholderOf("Shared\\old.txt", fileEntry(), 10);
  auto fresh = fileEntry();
  fresh.Info.HasBeenCreatedOnServer = "0";
  hydrated("Shared\\new.txt", "written here, never uploaded", fresh);
  ASSERT_TRUE(fs::Mkdir(folder + "\\Drafts"));
  ASSERT_TRUE(fs::WriteFile(folder + "\\Drafts\\idea.txt", "plain"));

  ASSERT_TRUE(placeholder::UnPinRemoveWithUpdateMaps(folder, false, *user, *user->Trackers, log.Entry()));
  EXPECT_FALSE(fs::Stat(folder));
  auto newBackups = backupsStartingWith("new_backup_");
  ASSERT_EQ(newBackups.size(), 1u);
  EXPECT_EQ(fs::ReadFile(newBackups[0]).value_or(""), "written here, never uploaded");
  EXPECT_FALSE(isPlaceholder(newBackups[0]));
  auto draftBackups = backupsStartingWith("Drafts_backup_");
  ASSERT_EQ(draftBackups.size(), 1u);
  EXPECT_EQ(fs::ReadFile(draftBackups[0] + "\\idea.txt").value_or(""), "plain");
  EXPECT_TRUE(backupsStartingWith("old_").empty());
  EXPECT_TRUE(user->IgnorePath.Snapshot().empty());

  // An entry of a view-only folder that the user made there leaves whole.
  ASSERT_TRUE(fs::WriteFile(path("mine.txt"), "mine"));
  ASSERT_TRUE(placeholder::UnPinRemoveWithUpdateMaps(path("mine.txt"), true, *user, *user->Trackers, log.Entry()));
  EXPECT_FALSE(fs::Stat(path("mine.txt")));
  ASSERT_EQ(backupsStartingWith("mine_backup_").size(), 1u);
}

}  // namespace
}  // namespace zx::skyfold::testing
