// The user context as built, the user that owns a path, and the path tests of a sync root.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/test_dir.hpp"
#include "common/test_wait.hpp"
#include "provider/usercontext/trackers.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::usercontext {
namespace {

// PrefetchSyncRoot and the other callbacks stay unset, so tests that use this helper must not call
// them.
std::shared_ptr<UserContext> User(const std::string& id, const std::string& root, zx::Context ctx = {}) {
  NewUserContextArgs a;
  a.Ctx = ctx;
  a.UserInfo = std::make_shared<UserInfo>();
  a.UserInfo->UserID = id;
  a.UserInfo->SyncRootPath = root;
  a.LogEntry = zx::log::Entry().WithField("userID", id);
  return NewUserContext(std::move(a));
}

TEST(UserContext, ANewContextHasItsDefaultsAndARunningMonitorTimer) {
  // Declared before the context and the record, so it is destroyed after them and the record's
  // destructor can still cancel its timer.
  zx::ManualClock clock;
  auto ctx = zx::with_cancel(zx::Context::background(clock));
  int prefetched = 0;
  NewUserContextArgs a;
  a.Ctx = ctx.ctx;
  a.UserInfo = std::make_shared<UserInfo>();
  // Takes the record as its first argument, although the call below passes only the trace and the
  // log entry: NewUserContext binds the record. The interval checked here was never set in the
  // arguments, so it is their default of 5000 ms.
  a.PrefetchSyncRoot = [&](UserContext& u, const std::string& trace, const zx::log::Entry&) {
    EXPECT_EQ(u.OpenDebouncerInterval, std::chrono::seconds(5));
    EXPECT_EQ(trace, "t");
    ++prefetched;
  };
  auto u = NewUserContext(std::move(a));
  EXPECT_TRUE(u->RescanFolderLastAccessTimes.empty());
  EXPECT_EQ(u->DeleteDebouncerInterval, std::chrono::milliseconds(500));
  EXPECT_EQ(u->MonitorFileInterval, std::chrono::seconds(30));
  EXPECT_EQ(u->IgnoreProcesses, (std::vector<std::string>{"skyfold.exe", "SearchProtocolHost.exe"}));
  EXPECT_EQ(u->FetchPlaceholderConcurrencyLimiter->capacity(), 16u);
  EXPECT_EQ(u->FetchPlaceholderJobWaiting.capacity(), 1024u);
  EXPECT_EQ(u->ToOpenDebouncer.capacity(), 1024u);
  u->PrefetchSyncRoot("t", {});
  EXPECT_EQ(prefetched, 1);
  EXPECT_FALSE(u->syncRootPrefetchCtx.done());
  // Cancels only the parent; the prefetch's own cancel function is not called.
  ctx.cancel();
  EXPECT_TRUE(u->syncRootPrefetchCtx.done()) << "the prefetch context is a child of the user's";

  // The timer was armed at construction for 30 s. At 29 s the channel must still be empty, and one
  // second more reaches the deadline exactly, with no real waiting.
  clock.advance(std::chrono::seconds(29));
  EXPECT_FALSE(u->TimerMonitorFile.try_receive());
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(u->TimerMonitorFile.try_receive());
}

// The fake refetch blocks on the prefetch context and then lingers, which lets the test tell a
// join that waits for the thread from one that only signals it.
TEST(UserContext, ABackgroundRefetchEndsBeforeTheStopReturnsAndNoneStartsAfter) {
  auto ctx = zx::with_cancel(zx::Context());
  std::atomic<int> started = 0;
  std::atomic<bool> ended = false;
  NewUserContextArgs a;
  a.Ctx = ctx.ctx;
  a.UserInfo = std::make_shared<UserInfo>();
  a.PrefetchSyncRoot = [&](UserContext& u, const std::string&, const zx::log::Entry&) {
    ++started;
    // A refetch runs until the user's context ends it.
    u.SyncRootPrefetchContext().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // its last work, after the end
    ended = true;
  };
  auto u = NewUserContext(std::move(a));
  ASSERT_TRUE(u->RescanAndRefetchSyncRootInBackground("t", {}));
  // The cancel below must find the refetch already running; an earlier cancel could end the
  // context before the function was entered.
  ASSERT_TRUE(zx::testing::WaitFor([&] { return started == 1; }, std::chrono::seconds(10)));
  EXPECT_FALSE(ended);
  ctx.cancel();
  // Without a real wait here, ended would still be false, since the refetch sleeps 50 ms after its
  // context ends.
  u->JoinBackgroundRefetches();
  EXPECT_TRUE(ended) << "the stop returned while the refetch still ran";
  EXPECT_FALSE(u->RescanAndRefetchSyncRootInBackground("late", {}));
  // The destructor joins a second time, so joining again with nothing left to run has to work. The
  // count stays at 1 because the late request was refused.
  u.reset();
  EXPECT_EQ(started, 1);
}

// One root is a textual prefix of another here, so a plain prefix test could give user 10's files
// to user 1, depending on the order in which the map is walked.
TEST(UserContext, PathsGoToTheUserWhoseRootHoldsThem) {
  UserContextMap users;
  users.Store("1", User("1", "C:\\Users\\a\\Zembrix-1"));
  users.Store("10", User("10", "C:\\Users\\a\\Zembrix-10"));
  // This root keeps its trailing separator to pin that texts are compared as given. The root
  // itself matches by equal length, but for the f.txt below it the character after the 19 of the
  // base is f, not a separator, so no user is found.
  users.Store("t", User("t", "C:\\Users\\t\\Zembrix\\"));
  struct Case {
    std::string path, user;
  } cases[] = {
      {"C:\\Users\\a\\Zembrix-10\\f.txt", "10"}, {"C:\\Users\\a\\Zembrix-10", "10"},
      {"c:\\users\\A\\zembrix-1\\f.txt", "1"},   {"C:\\Users\\a\\Zembrix-1/f.txt", "1"},
      {"C:\\Users\\a\\Zembrix-1x\\f.txt", ""},   {"C:\\Users\\a\\Zembrix-", ""},
      {"C:\\Users\\t\\Zembrix\\", "t"},          {"C:\\Users\\t\\Zembrix\\f.txt", ""},
  };
  // Traced for Zembrix-10 against user 1: the base has 20 characters and all match, but the next
  // one is 0, so the root is refused. Zembrix-1x fails on its x in the same way, and Zembrix- is
  // shorter than the base, so it fails on length alone.
  for (const auto& c : cases) {
    auto found = GetUserContextForPath(users, c.path, {});
    if (c.user.empty()) {
      ASSERT_FALSE(found.has_value()) << c.path;
      EXPECT_TRUE(found.error().is(ErrNoUserContextFoundForPath));
      EXPECT_EQ(found.error().message(), "no UserContext found for path");
    } else {
      ASSERT_TRUE(found.has_value()) << c.path;
      EXPECT_EQ((*found)->UserInfo->UserID, c.user) << c.path;
    }
  }
}

// The marks live as long as the objects MarkFor returns, so the nested blocks decide when each one
// ends.
TEST(UserContext, AnOwnChangeCoversItsSubtreeUntilTheLastMarkOfItsPathGoes) {
  auto u = User("1", "C:\\Users\\a\\Zembrix-1");
  const std::string d = "C:\\Users\\a\\Zembrix-1\\d";
  EXPECT_FALSE(u->OwnChanges->Covers(d));
  {
    auto first = u->OwnChanges->MarkFor(d);
    {
      // A second mark on the same path must be counted rather than merged: when the inner block
      // ends, the outer mark still has to cover the subtree.
      auto second = u->OwnChanges->MarkFor(d);
      EXPECT_TRUE(u->OwnChanges->Covers(d));
      EXPECT_TRUE(u->OwnChanges->Covers("c:\\users\\A\\zembrix-1\\D\\e\\f.txt"));
      // Coverage reaches downwards only, and by whole path components: neither the sibling dd nor
      // the parent folder is covered.
      EXPECT_FALSE(u->OwnChanges->Covers(d + "d"));
      EXPECT_FALSE(u->OwnChanges->Covers("C:\\Users\\a\\Zembrix-1"));
    }
    EXPECT_TRUE(u->OwnChanges->Covers(d + "\\e"));  // the first run is still going
  }
  EXPECT_FALSE(u->OwnChanges->Covers(d + "\\e"));
  // Compares the pointers, so equal contents in two separate sets would not pass.
  EXPECT_EQ(u->Trackers->OwnChanges, u->OwnChanges);  // the rename wrapper marks the same set
}

TEST(UserContext, SyncRootAndIgnoredPathTests) {
  auto u = User("1", "C:\\Users\\a\\Zembrix-1");
  // Unlike isSubPathFast with a root that ends in a separator, this test accepts a trailing
  // separator on the path it is given.
  EXPECT_TRUE(u->IsSyncRootPath("c:\\users\\a\\zembrix-1\\"));
  EXPECT_FALSE(u->IsSyncRootPath("C:\\Users\\a\\Zembrix-1\\d"));
  EXPECT_TRUE(u->IsDirectChildOfSyncRoot("C:\\Users\\a\\ZEMBRIX-1\\d"));
  EXPECT_FALSE(u->IsDirectChildOfSyncRoot("C:\\Users\\a\\Zembrix-1\\d\\e"));
  // The root is not its own child, and the grandchild above is not a direct one: exactly one
  // component must follow the root.
  EXPECT_FALSE(u->IsDirectChildOfSyncRoot("C:\\Users\\a\\Zembrix-1"));

  EXPECT_FALSE(u->IsPathIgnored("C:\\Users\\a\\Zembrix-1\\d"));
  u->IgnorePath.Store("C:\\Users\\a\\Zembrix-1\\d", {});
  EXPECT_TRUE(u->IsPathIgnored("C:\\Users\\a\\Zembrix-1\\d"));
  // The set is keyed by full text, yet an entry also has to cover what lies below it in another
  // letter case, so a plain key lookup would not be enough.
  EXPECT_TRUE(u->IsPathIgnored("C:\\Users\\a\\Zembrix-1\\D\\e\\f.txt"));
  EXPECT_FALSE(u->IsPathIgnored("C:\\Users\\a\\Zembrix-1\\dd"));
  u->PinnedDirRescaning.Store("C:\\Users\\a\\Zembrix-1\\p", {});
  EXPECT_TRUE(u->IsIgnorePinFetchInProgress("C:\\Users\\a\\Zembrix-1\\p\\q"));
  EXPECT_FALSE(u->IsIgnorePinFetchInProgress("C:\\Users\\a\\Zembrix-1\\d"));

  const std::string f = "C:\\Users\\a\\Zembrix-1\\f.txt";
  EXPECT_FALSE(u->HasOnGoingLocalJob(f, {}));
  // An empty request is enough, because the presence of the path decides the answer and not the
  // content of the record.
  u->OnGoingLocalCreateJob.Store(f, {});
  EXPECT_TRUE(u->HasOnGoingLocalJob(f, {}));
  u->OnGoingLocalWriteJob.Store(f, {});
  EXPECT_TRUE(u->HasOnGoingLocalJob(f, {}));
}

// The working directory is the caller's: in prod only the copy beside the executable counts.
TEST(UserContext, TheIconLibraryIsTakenBesideTheExecutableAndFromDevFoldersOnlyOutsideProd) {
  zx::testing::TestDir dir{"zxicons"};
  const auto wd = std::filesystem::path(dir.path()) / "work";
  const auto dev = wd / "shell_extension" / "Release" / "x64";
  std::filesystem::create_directories(dev);
  std::ofstream(dev / "zxicons.dll") << "dev";
  const auto before = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back at the end for the tests
  // that run after this one. The checks between are EXPECTs, which let the test reach that cleanup
  // even when one fails.
  std::filesystem::current_path(wd);
  EXPECT_EQ(GetZxIconDLLPath(drivehttp::ModeProd, {}), "");
  EXPECT_EQ(GetZxIconDLLPath(drivehttp::ModeDev, {}), (dev / "zxicons.dll").string());

  // The link resolves to the running test binary, so this file lands in the real build folder and
  // not in the test directory. It has to be removed below, or the next run would find it where the
  // prod check above expects an empty path.
  const auto beside = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zxicons.dll";
  std::ofstream(beside) << "installed";
  // Both copies exist now, and the one beside the executable wins even in dev mode.
  EXPECT_EQ(GetZxIconDLLPath(drivehttp::ModeDev, {}), beside.string());
  EXPECT_EQ(GetZxIconDLLPath(drivehttp::ModeProd, {}), beside.string());
  std::filesystem::remove(beside);
  std::filesystem::current_path(before);
}

}  // namespace
}  // namespace zx::skyfold::usercontext
