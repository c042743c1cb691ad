// The trackers against the stand-ins' file system, security model and shell record: write
// blocks with their causes and deferred blocks, the rename wrapper, the icon caches and the
// prevent-add and delete-permission sets.

#include "provider/usercontext/trackers.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/fs/errors.hpp"
#include "platform/fs/fs.hpp"
#include "platform/security/accounts.hpp"
#include "platform/security/descriptor.hpp"
#include "platform/security/sid.hpp"
#include "platform/shell/shell_record.hpp"
#include "platform/win32/file.hpp"
#include "platform/win32/testing.hpp"
#include "provider/aclapi/aclapi.hpp"
#include "provider/usercontext/rename_wrapper.hpp"
#include "provider/usercontext/write_block.hpp"

namespace zx::skyfold::usercontext {
namespace {

namespace fs = platform::fs;
namespace w = platform::win32;
using osutil::WriteBlockCause;

std::string P(const std::string& rel) {
  std::string p = "C:\\" + rel;
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

class TrackersTest : public ::testing::Test {
 protected:
  TrackersTest() {
    std::filesystem::create_directories(win.N("r"));
    NewUserContextArgs a;
    a.UserInfo = std::make_shared<UserInfo>();
    a.UserInfo->UserID = "u1";
    a.UserInfo->SyncRootPath = "C:\\r";
    user = NewUserContext(std::move(a));
    t = NewUserTrackers(*user);
  }

  // The read-only entries of the current user on the item.
  long ReadOnlyEntries(const std::string& rel) {
    auto d = platform::security::ReadDescriptor(win.N(rel));
    EXPECT_TRUE(d);
    auto me = *platform::security::SidFromText(platform::security::CurrentUserSid());
    return std::count_if(d->dacl.begin(), d->dacl.end(), [&](const platform::security::Ace& a) {
      return a.type == aclapi::sec::ACCESS_DENIED_ACE_TYPE && a.mask == aclapi::readOnlyDenyMask && a.sid == me;
    });
  }
  // What a write by another application is answered; "" when it went through.
  static std::string DriverWrite(const std::string& rel, const std::string& data = "edited") {
    auto written = fs::WriteFile(P(rel), data);
    return written ? std::string() : written.error().message();
  }
  static bool Creates(const std::string& rel) { return DriverWrite(rel, "new").empty(); }

  w::testing::TempWindows win;
  std::shared_ptr<UserContext> user;
  std::shared_ptr<UserTrackers> t;
  zx::log::Entry log;
};

TEST_F(TrackersTest, AFileBlockedForTwoCausesStaysReadOnlyUntilBothAreRemoved) {
  win.volumes().Put("r/f.txt", "data");
  const std::string f = P("r/f.txt");
  auto unblocked = GetWriteBlockedCauses(f, *t);
  ASSERT_FALSE(unblocked);
  EXPECT_TRUE(unblocked.error().is(errNoWriteBlockItem));
  EXPECT_NE(unblocked.error().message().find("no write block item found"), std::string::npos);

  ASSERT_TRUE(AddWriteBlockedCause(f, WriteBlockCause::NoZembrixWriteAccess, *t, "t", log));
  ASSERT_TRUE(AddWriteBlockedCause(f, WriteBlockCause::ZembrixLock, *t, "t", log, {WithLockedByUserID("u2")}));
  EXPECT_EQ(ReadOnlyEntries("r/f.txt"), 1) << "the ACL is written with the first cause only";
  EXPECT_NE(DriverWrite("r/f.txt").find("Access is denied."), std::string::npos);
  EXPECT_EQ(*GetWriteBlockedCauses(f, *t),
            (std::set{WriteBlockCause::ZembrixLock, WriteBlockCause::NoZembrixWriteAccess}));
  EXPECT_EQ(t->WriteBlockTracker->BlockedMap->Load(f)->LockedByUserID, "u2");
  EXPECT_TRUE(user->WriteBlockTracker->BlockedMap->Load(f)) << "the user context sees the same tracker";

  ASSERT_TRUE(RemoveWriteBlockCauseIfExist(f, WriteBlockCause::NoZembrixWriteAccess, *t, log));
  EXPECT_TRUE(t->IsWriteBlocked(f));
  EXPECT_NE(DriverWrite("r/f.txt").find("Access is denied."), std::string::npos);
  ASSERT_TRUE(RemoveWriteBlockCauseIfExist(f, WriteBlockCause::ZembrixLock, *t, log));
  EXPECT_FALSE(t->IsWriteBlocked(f));
  EXPECT_EQ(DriverWrite("r/f.txt"), "");
  EXPECT_EQ(ReadOnlyEntries("r/f.txt"), 0);
  EXPECT_TRUE(RemoveWriteBlockCauseIfExist(f, WriteBlockCause::ZembrixLock, *t, log));
  EXPECT_FALSE(AddWriteBlockedCause(P("r/missing.txt"), WriteBlockCause::ZembrixLock, *t, "t", log));
  EXPECT_FALSE(t->IsWriteBlocked(P("r/missing.txt")));
}

TEST_F(TrackersTest, ABlockOfAFileOpenForWritingWaitsForTheCloseWithEveryCauseLeft) {
  win.volumes().Put("r/open.txt", "data");
  win.volumes().Put("r/gone.txt", "data");
  // The open handling records a file that an application opened for writing.
  for (const char* rel : {"r/open.txt", "r/gone.txt"}) {
    FileEditingInfo editing;
    editing.FullPath = P(rel);
    editing.ImagePath = "C:\\Program Files\\editor.exe";
    t->FileEditing.Store(P(rel), editing);
  }
  auto name = w::testing::TempWindows::W("r/open.txt");
  w::HANDLE h = w::CreateFileW(name.c_str(), w::GENERIC_WRITE, w::FILE_SHARE_READ, nullptr, w::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, w::INVALID_HANDLE_VALUE);

  const std::string open = P("r/open.txt");
  ASSERT_TRUE(AddWriteBlockedCause(open, WriteBlockCause::ZembrixLock, *t, "t", log, {WithLockedByUserID("u2")}));
  ASSERT_TRUE(AddWriteBlockedCause(open, WriteBlockCause::NoZembrixWriteAccess, *t, "t", log));
  ASSERT_TRUE(RemoveWriteBlockCauseIfExist(open, WriteBlockCause::ZembrixLock, *t, log));
  EXPECT_FALSE(t->IsWriteBlocked(open));
  EXPECT_EQ(ReadOnlyEntries("r/open.txt"), 0);

  const std::string gone = P("r/gone.txt");
  ASSERT_TRUE(AddWriteBlockedCause(gone, WriteBlockCause::ZembrixLock, *t, "t", log));
  ASSERT_TRUE(RemoveWriteBlockCauseIfExist(gone, WriteBlockCause::ZembrixLock, *t, log));
  EXPECT_FALSE(t->FileEditing.Load(gone)->BlockWrite) << "a block whose causes were all removed is dropped";

  // The close handling runs the deferred block once the file is closed.
  ASSERT_TRUE(w::CloseHandle(h));
  auto deferred = t->FileEditing.Load(open);
  ASSERT_TRUE(deferred && deferred->BlockWrite);
  EXPECT_EQ(deferred->ImagePath, "C:\\Program Files\\editor.exe");
  ASSERT_TRUE(deferred->BlockWrite());
  EXPECT_EQ(*GetWriteBlockedCauses(open, *t), (std::set{WriteBlockCause::NoZembrixWriteAccess}));
  EXPECT_EQ(t->WriteBlockTracker->BlockedMap->Load(open)->LockedByUserID, "u2");
  EXPECT_NE(DriverWrite("r/open.txt").find("Access is denied."), std::string::npos);
  EXPECT_EQ(DriverWrite("r/gone.txt"), "");
}

TEST_F(TrackersTest, AFolderMovedIntoAViewOnlyFolderCarriesItsBlocksAndTheFolderStaysClosed) {
  std::filesystem::create_directories(win.N("r/view"));
  std::filesystem::create_directories(win.N("r/src/dir/deep/x"));
  win.volumes().Put("r/src/dir/inner.txt", "inner");
  win.volumes().Put("r/src/dir/deep/x/y.txt", "y");
  ASSERT_TRUE(t->PreventAddACL(P("r/view"), "[Test] ", log));
  ASSERT_FALSE(Creates("r/view/new.txt"));
  ASSERT_TRUE(AddWriteBlockedCause(P("r/src/dir/inner.txt"), WriteBlockCause::NoZembrixWriteAccess, *t, "t", log));
  ASSERT_TRUE(AddWriteBlockedCause(P("r/src/dir/deep/x/y.txt"), WriteBlockCause::ZembrixLock, *t, "t", log,
                                   {WithLockedByUserID("u3")}));
  ASSERT_TRUE(AddWriteBlockedCause(P("r/src/dir/deep/x/y.txt"), WriteBlockCause::NoZembrixWriteAccess, *t, "t", log));
  platform::shell::testing::ClearShellRecord();

  auto moved = t->OsRenameWrapper(P("r/src/dir"), P("r/view/dir"), "DIR", log);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(win.volumes().Get("r/view/dir/deep/x/y.txt"), "y");
  EXPECT_FALSE(Creates("r/view/new.txt")) << "the view-only folder refuses new files again";
  EXPECT_TRUE(t->PreventAddACLTracker->Has(P("r/view")));

  auto& blocked = *t->WriteBlockTracker->BlockedMap;
  EXPECT_FALSE(blocked.Load(P("r/src/dir/inner.txt")));
  EXPECT_FALSE(blocked.Load(P("r/src/dir/deep/x/y.txt")));
  auto inner = blocked.Load(P("r/view/dir/inner.txt"));
  auto deep = blocked.Load(P("r/view/dir/deep/x/y.txt"));
  ASSERT_TRUE(inner && deep);
  EXPECT_EQ(inner->WriteBlockCauses, (std::set{WriteBlockCause::NoZembrixWriteAccess}));
  EXPECT_EQ(deep->WriteBlockCauses, (std::set{WriteBlockCause::ZembrixLock, WriteBlockCause::NoZembrixWriteAccess}));
  EXPECT_EQ(deep->LockedByUserID, "u3");
  EXPECT_EQ(fs::FileIdentity(deep->FileInfo), fs::FileIdentity(*fs::Stat(P("r/view/dir/deep/x/y.txt"))));
  EXPECT_NE(DriverWrite("r/view/dir/inner.txt").find("Access is denied."), std::string::npos);

  auto calls = platform::shell::testing::RecordedShellCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(std::make_pair(calls[0].event, calls[0].item), std::make_pair(0x1000L, P("r/src")));
  EXPECT_EQ(std::make_pair(calls[1].event, calls[1].item), std::make_pair(0x1000L, P("r/view")));
  EXPECT_EQ(std::make_pair(calls[2].event, calls[2].item), std::make_pair(0x2000L, P("r/view/dir")));

  // A move that fails puts the lifted entry back too.
  auto failed = t->OsRenameWrapper(P("r/src/missing"), P("r/view/missing"), "DIR", log);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("failed to rename subtree with wrapper: os.Rename failed"), std::string::npos);
  EXPECT_FALSE(Creates("r/view/new.txt"));
  EXPECT_TRUE(t->PreventAddACLTracker->Has(P("r/view")));
  EXPECT_EQ(platform::shell::testing::RecordedShellCalls().size(), 3u);
}

TEST_F(TrackersTest, AFileRenameNeverReplacesAnotherItem) {
  win.volumes().Put("r/a.txt", "server's");
  win.volumes().Put("r/b.txt", "local only");
  platform::shell::testing::ClearShellRecord();
  auto refused = t->OsRenameWrapper(P("r/a.txt"), P("r/b.txt"), "FILE", log);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errTargetExists));
  EXPECT_EQ(refused.error().message(), "failed to rename file with wrapper: failed to rename file: target exists");
  EXPECT_EQ(win.volumes().Get("r/a.txt"), "server's");
  EXPECT_EQ(win.volumes().Get("r/b.txt"), "local only");

  ASSERT_TRUE(AddWriteBlockedCause(P("r/a.txt"), WriteBlockCause::ZembrixLock, *t, "t", log));
  ASSERT_TRUE(t->OsRenameWrapper(P("r/a.txt"), P("r/A.txt"), "FILE", log)) << "a change of letter case is allowed";
  EXPECT_EQ(fs::Stat(P("r/a.txt"))->name, "A.txt");
  EXPECT_TRUE(t->IsWriteBlocked(P("r/A.txt")));
  EXPECT_FALSE(t->IsWriteBlocked(P("r/a.txt")));
  ASSERT_TRUE(t->OsRenameWrapper(P("r/b.txt"), P("r/c.txt"), "FILE", log));
  EXPECT_EQ(t->WriteBlockTracker->BlockedMap->Snapshot().size(), 1u) << "an unblocked file touches no record";
  EXPECT_EQ(platform::shell::testing::RecordedShellCalls().size(), 6u);

  auto odd = t->OsRenameWrapper(P("r/c.txt"), P("r/d.txt"), "SYMLINK", log);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "unsupported fsType for rename wrapper: SYMLINK");
  EXPECT_EQ(win.volumes().Get("r/c.txt"), "local only");
  EXPECT_EQ(platform::shell::testing::RecordedShellCalls().size(), 6u);
}

TEST_F(TrackersTest, IconCachesDropAndMoveSubtreesInEveryCache) {
  t->PathToIsShared->Store(P("r/Dir"));
  t->PathToIsShared->Store(P("r/dir/a.txt"));
  t->PathToIsReadOnly->Store(P("r/dir/a.txt"));
  t->PathToIsLocked->Store(P("r/DIR/sub/b.txt"));
  t->PathToIsViewOnly->Store(P("r/dirx"));
  t->PathToIsLocked->Store(P("r/file.txt"));

  t->RenamePathInIconCaches(P("r/dir"), P("r/new"), log);
  auto sorted = [&](const IconStateType& type) {
    auto v = t->ListIconCacheByType(type);
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted("shared"), (std::vector{P("r/new"), P("r/new/a.txt")}));
  EXPECT_EQ(sorted("read_only"), (std::vector{P("r/new/a.txt")}));
  EXPECT_EQ(sorted("locked"), (std::vector{P("r/file.txt"), P("r/new/sub/b.txt")}));
  EXPECT_EQ(sorted("view_only"), (std::vector{P("r/dirx")}));
  EXPECT_TRUE(t->ListIconCacheByType("pinned").empty());

  t->RenamePathInIconCaches(P("r/file.txt"), P("r/moved.txt"), log);
  EXPECT_EQ(sorted("locked"), (std::vector{P("r/moved.txt"), P("r/new/sub/b.txt")}));

  t->RemovePathFromIconCaches("c:\\R\\NEW", log);
  auto lists = t->ListAllIconCaches();
  EXPECT_TRUE(lists.PathsShared.empty());
  EXPECT_TRUE(lists.PathsReadOnly.empty());
  EXPECT_EQ(lists.PathsLocked, (std::vector{P("r/moved.txt")}));
  EXPECT_EQ(IconCacheListsJSON(lists), R"({"paths_locked":["C:\\r\\moved.txt"],"paths_view_only":["C:\\r\\dirx"]})");
  t->RemovePathFromIconCaches(P("r"), log);
  EXPECT_EQ(IconCacheListsJSON(t->ListAllIconCaches()), "{}");
}

TEST_F(TrackersTest, ViewOnlyAndDeletePermissionRecordsFollowTheFolders) {
  std::filesystem::create_directories(win.N("r/a/x"));
  std::filesystem::create_directories(win.N("r/ab"));
  for (const char* rel : {"r/a", "r/a/x", "r/ab"}) ASSERT_TRUE(t->PreventAddACL(P(rel), "[Test] ", log));
  ASSERT_TRUE(t->UpdatePreventAddACLTrackerAfterRename(P("r/a"), P("r/b"), "[Test] ", log));
  auto recorded = t->PreventAddACLTracker->Subtree(P("r"));
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, (std::vector{P("r/ab"), P("r/b"), P("r/b/x")}));

  ASSERT_TRUE(t->EnableAddACL(P("r/ab"), log));
  EXPECT_FALSE(t->PreventAddACLTracker->Has(P("r/ab")));
  EXPECT_TRUE(Creates("r/ab/new.txt"));
  ASSERT_TRUE(t->EnableAddACL(P("r/ab"), log)) << "lifting an entry that is not there is no error";

  t->PathToIsViewOnly->Store(P("r/v"));
  struct Case {
    const char* rel;
    bool under;
  } cases[] = {{"r/v", false}, {"r/top.txt", false}, {"r/v/f.txt", true}, {"r/v/deep/er/f.txt", true}, {"r", false}};
  for (const auto& c : cases) EXPECT_EQ(t->IsUnderViewOnly(P(c.rel)), c.under) << c.rel;

  const std::string folder = P("r/ab");
  t->UpdateDeletePermissionTracker(folder, true, log);
  EXPECT_FALSE(t->BlockFolderDelete.Has(folder));
  t->UpdateDeletePermissionTracker(folder, false, log);
  t->UpdateDeletePermissionTracker(folder, false, log);
  EXPECT_TRUE(t->BlockFolderDelete.Has(folder));
  t->UpdateDeletePermissionTracker(folder, true, log);
  EXPECT_FALSE(t->BlockFolderDelete.Has(folder));
}

}  // namespace
}  // namespace zx::skyfold::usercontext
