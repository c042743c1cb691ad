// Server locks in the demo user's world: documents that an application holds open for writing
// in a collection shared with the user are locked on the collection server in the user's name,
// and released once the application lets go of them; the close runs every step it owes.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "drive/filesync_daemon/collection/id.hpp"
#include "standins/collection_server/entries_handlers.hpp"
#include "platform/cfapi/driver.hpp"
#include "platform/win32/error.hpp"
#include "provider/drive_interface/callback/handler.hpp"
#include "provider/drive_interface/callback/open_close.hpp"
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

  void TearDown() override {
    for (int id : held) (void)cf::driver::Close(id);
    handler.cancel();
    if (runner.joinable()) runner.join();
    SharedWithTheUser::TearDown();
  }

  void startHandler() {
    runner = std::thread([this] { callback::RunCallbackHandler(*user, ready); });
    ASSERT_TRUE(ready.receive().error().is(zx::kErrChannelClosed));
  }

  // A shared collection of the owner's with one document in it, listed here.
  std::string sharedDocument(const std::string& collection, const std::string& permission,
                             const std::vector<std::string>& names) {
    sharedCollection(collection, permission);
    EXPECT_TRUE(zx::testing::WaitFor(
        [&] {
          user->DirStateTracker->Store(syncRoot(), TransferState::Rescanned);
          prefetch();
          return exists(collection);
        },
        60s));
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

}  // namespace
}  // namespace zx::skyfold::testing
