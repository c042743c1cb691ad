// Server locks and rights in the demo user's world: documents that an application holds open for
// writing in a collection shared with the user are locked on the collection server in the user's
// name, and released once the application lets go of them, the close running every step it owes;
// listings bring the server's rights, other users' locks and the folder's pin onto the items.

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "drive/filesync_daemon/collection/id.hpp"
#include "standins/collection_server/entries_handlers.hpp"
#include "platform/cfapi/driver.hpp"
#include "platform/cfapi/journal.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/paths.hpp"
#include "platform/win32/error.hpp"
#include "provider/drive_interface/callback/handler.hpp"
#include "provider/drive_interface/callback/open_close.hpp"
#include "provider/drive_interface/callback/post_transfer.hpp"
#include "provider/drive_interface/callback/server_caches.hpp"
#include "provider/usercontext/trackers.hpp"
#include "tests/provider/shared_world.hpp"

namespace zx::skyfold::testing {
namespace {

namespace cf = platform::cfapi;
namespace win32 = platform::win32;
using namespace std::chrono_literals;

using Steady = std::chrono::steady_clock;

// The drive client's lock calls counted, the unlock made to fail on demand.
class LocksInTheWorld : public SharedWithTheUser {
 protected:
  LocksInTheWorld() { fileCloseCheckInterval = 1s; }

  void SetUp() override {
    SharedWithTheUser::SetUp();
    if (HasFatalFailure()) return;
    user->Telemetry = telemetry::NewCollector(true);
    auto& f = user->DriveFuncs;
    f.GetFileLocker = [this, real = f.GetFileLocker](const zx::Context& ctx, const uuid::Bytes& coll,
                                                      const uuid::Bytes& file, std::string_view addr,
                                                      std::string_view uid) {
      ++fileInfos;
      return real(ctx, coll, file, addr, uid);
    };
    f.CallHTTPLock = [this, real = f.CallHTTPLock](const zx::Context& ctx, const drivehttp::Form& form,
                                                   std::string_view addr, std::string_view route) {
      lockedAt = Steady::now();
      ++locks;
      return real(ctx, form, addr, route);
    };
    f.CallHTTPUnlock = [this, real = f.CallHTTPUnlock](const zx::Context& ctx, const drivehttp::Form& form,
                                                       std::string_view addr, std::string_view route) -> zx::Status {
      ++unlocks;
      if (failUnlocks) return zx::fail("the drive client cannot be reached");
      return real(ctx, form, addr, route);
    };
  }

  void startHandler() {
    runner = std::thread([this] { callback::RunCallbackHandler(*user, ready); });
    ASSERT_TRUE(ready.receive().error().is(zx::kErrChannelClosed));
  }

  void TearDown() override {
    for (int id : held) (void)cf::driver::Close(id);
    handler.cancel();
    if (runner.joinable()) runner.join();
    for (const char* name : {"ZX_SYSTEM_ROOT", "ZX_TOAST_RECORD"}) ::unsetenv(name);
    SharedWithTheUser::TearDown();
  }

  // A collection of the owner's shared with the user, its link in the sync root.
  void showShared(const std::string& collection, const std::string& permission) {
    sharedCollection(collection, permission);
    EXPECT_TRUE(linkShown(collection));
  }
  // A shared collection of the owner's with documents in it, listed here.
  std::string sharedDocument(const std::string& collection, const std::string& permission,
                             const std::vector<std::string>& names) {
    showShared(collection, permission);
    for (const auto& name : names) ownersFile(collection, name);
    EXPECT_TRUE(listFolder(collection));
    return path(collection);
  }

  // Opens the file as Word does, for reading and writing with others allowed to read; the
  // handle stays open.
  int holdForWriting(const std::string& p, const cf::driver::Process& process) {
    int id = -1;
    EXPECT_EQ(cf::driver::Open(p, win32::GENERIC_READ | win32::GENERIC_WRITE, win32::FILE_SHARE_READ, &id, process),
              win32::S_OK)
        << p;
    held.push_back(id);
    return id;
  }
  void release(int id) {
    EXPECT_EQ(cf::driver::Close(id), win32::S_OK);
    std::erase(held, id);
  }

  std::string lockHolder(const std::string& collection, const cldapi::EntryInfoRequest& e) {
    return server->Entries().LockHolder(collection::ID(collections.at(collection)).str(),
                                        collection::ID(e.Info.EntryUUID).str());
  }
  bool lockedHere(const std::string& p) const { return user->Trackers->PathToIsLocked->Has(p); }
  bool recorded(const std::string& p) const { return user->Trackers->FileEditing.Load(p).has_value(); }
  std::vector<telemetry::CallbackEvent> eventsOf(const std::string& type, const std::string& p) const {
    std::vector<telemetry::CallbackEvent> found;
    for (const auto& e : user->Telemetry->GetCallbackEvent())
      if (e.Type == type && e.FullPath == p) found.push_back(e);
    return found;
  }

  // The status the provider acknowledged a delete of the item with, if it was asked. The platform
  // records an answer just after the waiting caller has it, so a loaded machine may need a moment.
  static std::optional<cf::NTSTATUS> deleteAnswerFor(const std::string& native) {
    std::optional<cf::NTSTATUS> status;
    (void)zx::testing::WaitFor([&] {
      std::optional<cf::CF_REQUEST_KEY> asked;
      for (const auto& e : cf::Journal()) {
        if (e.kind == cf::JournalEntry::Kind::kCallback && e.type == cf::CF_CALLBACK_TYPE_NOTIFY_DELETE &&
            e.path == native)
          asked = e.request;
        if (asked && e.kind == cf::JournalEntry::Kind::kExecute && e.request == *asked) status = e.completion;
      }
      return status.has_value();
    }, 10s);
    return status;
  }

  std::atomic<int> fileInfos{0}, locks{0}, unlocks{0};
  std::atomic<bool> failUnlocks{false};
  std::atomic<Steady::time_point> lockedAt{};
  zx::Channel<std::monostate> ready{0};
  std::thread runner;
  std::vector<int> held;
  const cf::driver::Process word{5150, "C:\\Program Files\\Office\\WINWORD.EXE", "WINWORD.EXE /n plan.docx"};
  const cf::driver::Process explorer{4242, "C:\\Windows\\Explorer.EXE", "C:\\Windows\\Explorer.EXE"};
};

TEST_F(LocksInTheWorld, ADocumentHeldForWritingIsLockedOnceAfterItsOpensSettleAndUnlockedAfterItsClose) {
  const std::string team = sharedDocument("Team", "Edit", {"plan.docx"});
  const std::string plan = team + "\\plan.docx";
  const auto planEntry = identityOf("Team\\plan.docx");
  startHandler();

  // Word opens the document ten times within a moment and keeps the last handle.
  for (int i = 0; i < 9; ++i) release(holdForWriting(plan, word));
  holdForWriting(plan, word);
  const auto lastOpen = Steady::now();
  ASSERT_TRUE(zx::testing::WaitFor([&] { return eventsOf("HandleOpenFile", plan).size() == 1; }, 30s));
  EXPECT_EQ(locks.load(), 1);
  EXPECT_GE(lockedAt.load() - lastOpen, 4900ms);
  EXPECT_EQ(fileInfos.load(), 1);
  EXPECT_EQ(lockHolder("Team", planEntry), kDemoUser);
  EXPECT_TRUE(lockedHere(plan));
  EXPECT_TRUE(recorded(plan));
  EXPECT_EQ(eventsOf("HandleOpenFile", plan)[0].ErrorMsg, "");

  release(held.back());
  ASSERT_TRUE(zx::testing::WaitFor([&] { return eventsOf("HandleFileClose", plan).size() == 1; }, 30s));
  EXPECT_EQ(eventsOf("HandleFileClose", plan)[0].ErrorMsg, "");
  EXPECT_FALSE(recorded(plan));
  EXPECT_EQ(unlocks.load(), 1);
  EXPECT_EQ(lockHolder("Team", planEntry), "");
  EXPECT_FALSE(lockedHere(plan));
  EXPECT_EQ(locks.load(), 1);
}

// The close runs every step it owes: a deferred write block that fails does not keep the lock, and
// an unlock that cannot reach the drive client waits for the next reconnect.
TEST_F(LocksInTheWorld, AFailedCloseStepStillUnlocksAndAFailedUnlockWaitsForTheRetry) {
  const std::string team = sharedDocument("Team", "Edit", {"notes.docx", "budget.docx"});
  const std::string notes = team + "\\notes.docx", budget = team + "\\budget.docx";
  const auto notesEntry = identityOf("Team\\notes.docx"), budgetEntry = identityOf("Team\\budget.docx");
  startHandler();

  const int notesHandle = holdForWriting(notes, word);
  const int budgetHandle = holdForWriting(budget, word);
  ASSERT_TRUE(zx::testing::WaitFor(
      [&] { return eventsOf("HandleOpenFile", notes).size() == 1 && eventsOf("HandleOpenFile", budget).size() == 1; },
      30s));
  EXPECT_EQ(lockHolder("Team", notesEntry), kDemoUser);
  EXPECT_EQ(lockHolder("Team", budgetEntry), kDemoUser);

  // A write block waiting for the close of notes.docx fails when it runs.
  auto waiting = user->Trackers->FileEditing.Load(notes);
  ASSERT_TRUE(waiting);
  waiting->BlockWrite = []() -> zx::Status { return zx::fail("the read-only entry was refused"); };
  user->Trackers->FileEditing.Store(notes, *waiting);
  release(notesHandle);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return eventsOf("HandleFileClose", notes).size() == 1; }, 30s));
  EXPECT_EQ(eventsOf("HandleFileClose", notes)[0].ErrorMsg,
            "failed to execute operation after file closed: the read-only entry was refused");
  EXPECT_EQ(lockHolder("Team", notesEntry), "");
  EXPECT_FALSE(recorded(notes));
  EXPECT_FALSE(user->PendingUnlockMap.Load(notes));

  // The drive client cannot be reached when budget.docx is closed.
  failUnlocks = true;
  release(budgetHandle);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return eventsOf("HandleFileClose", budget).size() == 1; }, 30s));
  EXPECT_FALSE(recorded(budget));
  auto pending = user->PendingUnlockMap.Load(budget);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->EntryUUID, budgetEntry.Info.EntryUUID);
  EXPECT_EQ(pending->LoggingSource, "monitor_file_close");
  EXPECT_EQ(lockHolder("Team", budgetEntry), kDemoUser);
  EXPECT_TRUE(lockedHere(budget));

  // The reconnect's retry finds the drive client again.
  callback::RetryPendingUnlocks(*user, user->LogEntry);
  EXPECT_TRUE(user->PendingUnlockMap.Load(budget));
  failUnlocks = false;
  callback::RetryPendingUnlocks(*user, user->LogEntry);
  EXPECT_FALSE(user->PendingUnlockMap.Load(budget));
  EXPECT_EQ(lockHolder("Team", budgetEntry), "");
  EXPECT_FALSE(lockedHere(budget));
}

// The user's own default collection is never locked; opens by Explorer and opens for reading
// only are not recorded.
TEST_F(LocksInTheWorld, TheDefaultCollectionIsRecordedButNeverLockedAndNeitherExplorerNorAReaderIsRecorded) {
  serverFile("mine.docx", "my own document");
  const auto team = sharedDocument("Team", "Edit", {"seen.docx", "read.docx"});
  const std::string mine = path("mine.docx"), seen = team + "\\seen.docx", read = team + "\\read.docx";
  startHandler();

  const int mineHandle = holdForWriting(mine, word);
  holdForWriting(seen, explorer);
  int readHandle = -1;
  ASSERT_EQ(cf::driver::Open(read, win32::GENERIC_READ, win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE, &readHandle,
                             word),
            win32::S_OK);
  held.push_back(readHandle);
  ASSERT_TRUE(zx::testing::WaitFor(
      [&] { return eventsOf("HandleOpenFile", mine).size() == 1 && eventsOf("HandleOpenFile", read).size() == 1; },
      30s));
  EXPECT_TRUE(recorded(mine));
  EXPECT_FALSE(recorded(read));
  EXPECT_FALSE(recorded(seen));
  EXPECT_TRUE(eventsOf("HandleOpenFile", seen).empty());
  EXPECT_EQ(eventsOf("NotifyOpenCompletion", seen).size(), 1u);
  EXPECT_EQ(fileInfos.load(), 0);
  EXPECT_EQ(locks.load(), 0);

  release(mineHandle);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return eventsOf("HandleFileClose", mine).size() == 1; }, 30s));
  EXPECT_EQ(eventsOf("HandleFileClose", mine)[0].ErrorMsg, "");
  EXPECT_FALSE(recorded(mine));
  EXPECT_EQ(unlocks.load(), 0);
  EXPECT_EQ(fileInfos.load(), 0);
}

TEST_F(LocksInTheWorld, InAReadOnlyCollectionFilesRefuseWritesAndASubfolderRefusesNewFilesAndItsDeletion) {
  showShared("Readers", "Read Only");
  ownersFile("Readers", "plan.txt");
  ownersFolder("Readers", "Sub");
  ASSERT_TRUE(listFolder("Readers"));
  ASSERT_TRUE(exists("Readers\\Sub"));
  startHandler();

  const std::string plan = path("Readers\\plan.txt"), sub = path("Readers\\Sub");
  EXPECT_EQ(cf::driver::Write(plan, "mine now", word), win32::HRESULT_FROM_WIN32(win32::ERROR_ACCESS_DENIED));
  EXPECT_TRUE(win32::FormatMessageW(win32::ERROR_ACCESS_DENIED).value_or("").starts_with("Access is denied."));
  EXPECT_TRUE(user->Trackers->IsWriteBlocked(plan));

  EXPECT_FALSE(platform::fs::WriteFile(sub + "\\new.txt", "a new file"));
  EXPECT_FALSE(exists("Readers\\Sub\\new.txt"));
  cf::ClearJournal();
  EXPECT_LT(cf::driver::Remove(sub, explorer), 0);
  EXPECT_TRUE(exists("Readers\\Sub"));
  auto native = platform::fs::ToNative(sub);
  ASSERT_TRUE(native);
  EXPECT_EQ(deleteAnswerFor(*native), callback::STATUS_CLOUD_FILE_ACCESS_DENIED);
  EXPECT_TRUE(user->Trackers->BlockFolderDelete.Has(sub));
}

TEST_F(LocksInTheWorld, AFileLockedByAnotherUserRefusesWritesShowsItsToastAndIsWritableOnceReleased) {
  ::setenv("ZX_SYSTEM_ROOT", ZX_BUILD_SYSTEM_ROOT, 1);
  const std::string record = dir / "toast.json";
  ::setenv("ZX_TOAST_RECORD", record.c_str(), 1);
  user->DisplayToastNotification = true;
  user->ShowWriteBlockedToast = callback::ShowWriteBlockedToast;
  showShared("Team", "Edit");
  const auto lockedEntry = ownersFile("Team", "locked.docx");
  auto lock = drivehttp::Lock(Context(), collections["Team"], lockedEntry.Info.EntryUUID, kOwner, daemonAddr(),
                              drivehttp::CallHTTPNoRetBody);
  ASSERT_TRUE(lock) << lock.error().message();
  ASSERT_TRUE(listFolder("Team"));
  startHandler();

  const std::string locked = path("Team\\locked.docx");
  EXPECT_TRUE(user->Trackers->IsWriteBlocked(locked));
  EXPECT_EQ(cf::driver::Write(locked, "mine now", word), win32::HRESULT_FROM_WIN32(win32::ERROR_ACCESS_DENIED));

  // Word opens it for reading: the toast names the cause, and nothing is recorded or locked.
  int id = -1;
  ASSERT_EQ(cf::driver::Open(locked, win32::GENERIC_READ, win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE, &id, word),
            win32::S_OK);
  held.push_back(id);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return eventsOf("HandleOpenFile", locked).size() == 1; }, 30s));
  std::ifstream in(record);
  const auto shown = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(shown.is_object());
  const std::string document = shown["env"]["SKYFOLD_TOAST_XML"];
  EXPECT_NE(document.find("<text>File is Locked by Another User</text>"), std::string::npos) << document;
  EXPECT_FALSE(recorded(locked));
  EXPECT_EQ(locks.load(), 0);
  release(id);

  // The owner lets go; the next listing makes the file writable again.
  auto unlock = drivehttp::Unlock(Context(), collections["Team"], lockedEntry.Info.EntryUUID, kOwner, daemonAddr(),
                                  drivehttp::CallHTTPNoRetBody);
  ASSERT_TRUE(unlock) << unlock.error().message();
  ASSERT_TRUE(listFolder("Team"));
  EXPECT_FALSE(user->Trackers->IsWriteBlocked(locked));
  EXPECT_EQ(cf::driver::Write(locked, "mine now", word), win32::S_OK);
}

TEST_F(LocksInTheWorld, APinnedFolderPinsOnlyTheChildrenNewOnThePage) {
  const auto pins = serverFolder("Pins", userInfo->RootDirUUID);
  uploadedFile("Pins\\old.txt", pins.Info.EntryUUID, "there before");
  ASSERT_TRUE(platform::fs::RemoveTree(path("Pins")));
  prefetch();
  ASSERT_TRUE(listFolder("Pins"));
  ASSERT_TRUE(exists("Pins\\old.txt"));
  ASSERT_TRUE(placeholder::SetPinStateFromPath(path("Pins"), cf::CF_PIN_STATE_PINNED, cf::CF_SET_PIN_FLAG_NONE));

  uploadedFile("Pins\\new.txt", pins.Info.EntryUUID, "new on the server");
  ASSERT_TRUE(listFolder("Pins"));
  auto pinOf = [&](const std::string& rel) {
    auto info = placeholder::StandardInfoFromPath(path(rel));
    EXPECT_TRUE(info) << rel;
    return info ? info->PinState : cf::CF_PIN_STATE_INHERIT;
  };
  EXPECT_EQ(pinOf("Pins\\new.txt"), cf::CF_PIN_STATE_PINNED);
  EXPECT_EQ(pinOf("Pins\\old.txt"), cf::CF_PIN_STATE_UNSPECIFIED);
}

// A lock of the user's that the server still holds from an earlier session is released by the
// listing, unless an application here holds the file open for writing.
TEST_F(LocksInTheWorld, AListingReleasesTheUsersStaleLockAndKeepsOneOnAFileHeldOpen) {
  const std::string team = sharedDocument("Team", "Edit", {"kept.docx", "stale.docx"});
  const std::string kept = team + "\\kept.docx", stale = team + "\\stale.docx";
  const auto keptEntry = identityOf("Team\\kept.docx"), staleEntry = identityOf("Team\\stale.docx");
  for (const auto* e : {&keptEntry, &staleEntry}) {
    auto lock = drivehttp::Lock(Context(), collections["Team"], e->Info.EntryUUID, kDemoUser, daemonAddr(),
                                drivehttp::CallHTTPNoRetBody);
    ASSERT_TRUE(lock) << lock.error().message();
  }
  holdForWriting(kept, word);
  user->DirStateTracker->Store(path("Team"), TransferState::Rescanned);
  ASSERT_TRUE(listFolder("Team"));
  EXPECT_EQ(lockHolder("Team", keptEntry), kDemoUser);
  EXPECT_TRUE(recorded(kept));
  EXPECT_EQ(lockHolder("Team", staleEntry), "");
  EXPECT_FALSE(recorded(stale));
  EXPECT_EQ(unlocks.load(), 1);
  EXPECT_EQ(locks.load(), 0);
}

// The entry rules on local folders: the default collection, links, unknown kinds and the cloud
// lock's rule over the whole map of edited files.
TEST_F(LocksInTheWorld, PreventAddEntriesFollowTheRightsOfFoldersAndLinksAndTheCloudLock) {
  for (const auto* rel : {"Mine", "Theirs", "Link", "Open"}) ASSERT_TRUE(platform::fs::MkdirAll(path(rel)));
  ASSERT_TRUE(platform::fs::WriteFile(path("locked.txt"), "locked elsewhere"));
  const auto coll = userInfo->DefaultCollUUID;
  const auto& preventAdd = *user->Trackers->PreventAddACLTracker;
  auto entry = [](std::string name, std::string type) {
    drivetype::Entry e;
    e.Name = std::move(name);
    e.Type = std::move(type);
    return e;
  };
  auto post = [&](const drivetype::Entry& e, bool inDefault) {
    return callback::postProcessOneEntry(e, inDefault, coll, syncRoot(), *user, "test-trace", user->LogEntry);
  };

  // The default collection: folders and files keep their state whatever the server says.
  auto lockedFile = entry("locked.txt", "FILE");
  lockedFile.LockInfo.LockedByUserID = kOwner;
  EXPECT_TRUE(post(lockedFile, true));
  EXPECT_FALSE(user->Trackers->IsWriteBlocked(path("locked.txt")));
  EXPECT_TRUE(post(entry("Mine", "DIR"), true));
  EXPECT_FALSE(preventAdd.Has(path("Mine")));
  // Elsewhere a folder without write right refuses new items and its deletion.
  EXPECT_TRUE(post(entry("Theirs", "DIR"), false));
  EXPECT_TRUE(preventAdd.Has(path("Theirs")));
  EXPECT_TRUE(user->Trackers->BlockFolderDelete.Has(path("Theirs")));

  // A link whose root node is unknown refuses new items although it says writer.
  auto link = entry("Link", "LINK");
  EXPECT_EQ(post(link, true).error().message(), "linkedRootACL is nil for a link entry");
  link.LinkedRootACL = drivetype::ACLNodeInfo{.NodeID = std::string(uuid::kNilText), .Writer = true};
  EXPECT_TRUE(post(link, true));
  EXPECT_TRUE(preventAdd.Has(path("Link")));
  link.LinkedRootACL->NodeID = uuid::format(uuid::random_v4());
  EXPECT_TRUE(post(link, true));
  EXPECT_FALSE(preventAdd.Has(path("Link")));
  EXPECT_EQ(post(entry("odd", "WEIRD"), false).error().message(), "unknown entry type: WEIRD");

  // Cloud locked: a folder with write right stays open for adding only while some file of the
  // user's is being edited, anywhere.
  user->SetCloudLockStatus(true);
  ASSERT_TRUE(callback::enableOrDeletePreventAddACL(true, path("Open"), "[TEST] ", *user, user->LogEntry));
  EXPECT_TRUE(preventAdd.Has(path("Open")));
  user->CloudLockedPlaceholderMap.Store(uuid::format(uuid::random_v4()), path("elsewhere.docx"));
  ASSERT_TRUE(callback::enableOrDeletePreventAddACL(true, path("Open"), "[TEST] ", *user, user->LogEntry));
  EXPECT_FALSE(preventAdd.Has(path("Open")));
}

}  // namespace
}  // namespace zx::skyfold::testing
