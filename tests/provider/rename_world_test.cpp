// Renames and moves in Explorer carried to the real daemon before Windows goes on, refused with
// their status and dialog where they may not happen, and moves out of the sync root carried out
// as deletes.

#include "provider/drive_interface/callback/delete.hpp"
#include "provider/drive_interface/callback/rename.hpp"
#include "tests/provider/explorer_world.hpp"

namespace zx::skyfold::testing {
namespace {

namespace cf = platform::cfapi;
namespace win32 = platform::win32;
using namespace std::chrono_literals;

const std::string kCrossBoundary = "Moving across folders with different permissions is not currently supported.";
const std::string kViewOnlyRename = "You do not have permission to rename this folder.";
const std::string kMovedOut = "Warning: You have moved your data out of Zembrix's secure cloud.";

TEST_F(ExplorerWorld, ARenameAndAMoveInsideTheCollectionReachTheServerAndTheIdentityFollows) {
  const auto dest = serverDir("Dest");
  serverFile("before.txt", "content");
  user->Trackers->PathToIsShared->Store(path("before.txt"));
  ASSERT_EQ(cf::driver::Move(path("before.txt"), path("after.txt"), explorer), win32::S_OK);
  EXPECT_EQ(ackOf(cf::CF_CALLBACK_TYPE_NOTIFY_RENAME, "before.txt"), 0);
  EXPECT_TRUE(onServer("after.txt"));
  EXPECT_FALSE(onServer("before.txt"));
  EXPECT_TRUE(user->Trackers->PathToIsShared->Has(path("after.txt")));
  EXPECT_FALSE(user->Trackers->PathToIsShared->Has(path("before.txt")));

  ASSERT_EQ(cf::driver::Move(path("after.txt"), path("Dest\\after.txt"), explorer), win32::S_OK);
  EXPECT_TRUE(onServer("Dest/after.txt"));
  EXPECT_FALSE(onServer("after.txt"));
  EXPECT_TRUE(user->Trackers->PathToIsShared->Has(path("Dest\\after.txt")));
  // The completion gives the placeholder its new folder's scope and marks it in sync.
  ASSERT_TRUE(zx::testing::WaitFor([&] { return eventsOf("RenameOrMoveCompletion") == 2; }));
  EXPECT_EQ(eventsOf("RenameOrMoveCompletion", true), 0u);
  auto moved = placeholder::StateAndInfoFromPath(path("Dest\\after.txt"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->EntryInfo.Info.ParentUUID, dest.Info.EntryUUID);
  EXPECT_EQ(moved->EntryInfo.Info.CollUUID, dest.Info.CollUUID);
  EXPECT_EQ(moved->EntryInfo.Info.MaintainerUUID, dest.Info.MaintainerUUID);
  EXPECT_TRUE(moved->IsPlaceholderInSync);

  // Back into the sync root's own folder.
  ASSERT_EQ(cf::driver::Move(path("Dest\\after.txt"), path("after.txt"), explorer), win32::S_OK);
  EXPECT_TRUE(onServer("after.txt"));
  EXPECT_FALSE(onServer("Dest/after.txt"));
  ASSERT_TRUE(zx::testing::WaitFor([&] { return eventsOf("RenameOrMoveCompletion") == 3; }));
  auto back = placeholder::EntryInfoFromPath(path("after.txt"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Info.ParentUUID, userInfo->RootDirUUID);
  EXPECT_EQ(renames.load(), 1);
  EXPECT_EQ(moves.load(), 2);
  EXPECT_TRUE(dialogsShown().empty());
}

// A refusal keeps the item, and its icon-state entries, where they were.
TEST_F(ExplorerWorld, RenamesAndMovesThatMayNotHappenAreRefusedWithTheirStatusAndDialog) {
  auto other = entryOfKind("DIR");
  other.Info.CollUUID = uuid::random_v4();
  placeholderOf("Other", other, 0);
  localOnly("locked.txt", "FILE");
  user->WriteBlockTracker->BlockedMap->Store(path("locked.txt"), {});
  localOnly("viewonly.txt", "FILE");
  auto fresh = entryOfKind("FILE");
  fresh.Info.HasBeenCreatedOnServer = "0";
  placeholderOf("fresh.txt", fresh, 3);
  auto brokenLink = entryOfKind("LINK");
  brokenLink.Info.RootDirUUID = {};  // the user may not reach the linked collection's root
  placeholderOf("BrokenLink", brokenLink, 0);
  failWith(failRenames, "rename failed: WriterKey=nil");

  struct Case {
    const char* from;
    const char* to;
    cf::NTSTATUS status;
    std::optional<std::string> dialog;
  } cases[] = {
      {"locked.txt", "renamed.txt", callback::STATUS_ACCESS_DENIED, std::nullopt},
      {"locked.txt", "Other\\locked.txt", callback::STATUS_ACCESS_DENIED, std::nullopt},
      {"viewonly.txt", "renamed.txt", callback::STATUS_UNSUCCESSFUL, kViewOnlyRename},
      {"fresh.txt", "renamed.txt", callback::STATUS_CLOUD_FILE_NOT_IN_SYNC, std::nullopt},
      {"viewonly.txt", "BrokenLink\\viewonly.txt", callback::STATUS_CLOUD_FILE_UNSUCCESSFUL, std::nullopt},
      {"viewonly.txt", "Other\\viewonly.txt", callback::STATUS_CLOUD_FILE_INVALID_REQUEST, kCrossBoundary},
  };
  for (const auto& c : cases) {
    platform::dialogs::testing::ClearShownDialogs();
    cf::ClearJournal();
    user->Trackers->PathToIsLocked->Store(path(c.from));
    EXPECT_LT(cf::driver::Move(path(c.from), path(c.to), explorer), 0) << c.to;
    EXPECT_EQ(ackOf(cf::CF_CALLBACK_TYPE_NOTIFY_RENAME, c.from), c.status) << c.to;
    EXPECT_TRUE(platform::fs::Stat(path(c.from)).has_value()) << c.to;
    EXPECT_TRUE(user->Trackers->PathToIsLocked->Has(path(c.from))) << c.to;
    EXPECT_FALSE(user->Trackers->PathToIsLocked->Has(path(c.to))) << c.to;
    if (c.dialog) {
      EXPECT_TRUE(zx::testing::WaitFor([&] { return dialogsShown() == std::vector<std::string>{*c.dialog}; })) << c.to;
    }
  }
  EXPECT_EQ(renames.load(), 1);  // the view-only rename only
  EXPECT_EQ(moves.load(), 0);
  EXPECT_EQ(dialogsShown().size(), 1u);
}

TEST_F(ExplorerWorld, MovesOutOfTheSyncRootDeleteOnTheServerButTheRecycleBinKeepsTheEntry) {
  serverFile("binned.txt", "b");
  serverFile("away.txt", "a");
  serverFile("scratch.txt", "s");
  ASSERT_EQ(cf::driver::Recycle(path("binned.txt"), nullptr, explorer), win32::S_OK);
  ASSERT_EQ(cf::driver::Move(path("away.txt"), "C:\\Users\\demo\\Documents\\away.txt", explorer), win32::S_OK);
  ASSERT_EQ(cf::driver::Move(path("scratch.txt"), "C:\\Users\\demo\\AppData\\Local\\Temp\\scratch.txt", explorer),
            win32::S_OK);
  EXPECT_TRUE(zx::testing::WaitFor([&] { return eventsOf("RemoteDelete") == 2; }, 30s));
  EXPECT_EQ(deletes.load(), 2);
  EXPECT_FALSE(onServer("away.txt"));
  EXPECT_FALSE(onServer("scratch.txt"));
  EXPECT_TRUE(onServer("binned.txt"));
  // Not for the temporary folder.
  EXPECT_TRUE(zx::testing::WaitFor([&] { return dialogsShown() == std::vector<std::string>{kMovedOut}; }));
  EXPECT_EQ(moves.load() + renames.load(), 0);
}

// A move out whose answer does not reach Windows does not happen: the entry stays on the server.
TEST_F(ExplorerWorld, AMoveOutThatWindowsNeverHeardAllowedDeletesNothing) {
  serverFile("stays.txt", "s");
  cf::driver::SetTimeout(1s);
  {
    // The handler waits on the connection lock to read the cloud-lock flag: its answer comes
    // after Windows has given up on the move.
    std::unique_lock held(user->ConnectionContext->mutex);
    EXPECT_LT(cf::driver::Move(path("stays.txt"), "C:\\Users\\demo\\Documents\\stays.txt", explorer), 0);
  }
  cf::driver::SetTimeout(30s);
  EXPECT_TRUE(zx::testing::WaitFor([&] { return eventsOf("NotifyRenameOrMove", true) == 1; }));
  EXPECT_TRUE(platform::fs::Stat(path("stays.txt")).has_value());
  deleteSentinel("sentinel.txt");
  EXPECT_EQ(deletes.load(), 1);
  EXPECT_TRUE(onServer("stays.txt"));
}

// Acrobat saves a PDF by moving it into its sandbox and writing the new one at the old path: the
// new file takes the PDF's identity and nothing is deleted on the server.
TEST_F(ExplorerWorld, AcrobatsSaveByMovingOutKeepsTheEntry) {
  const auto pdf = localOnly("paper.pdf", "FILE");
  const cf::driver::Process acrobat{777, "C:\\Program Files\\Adobe\\Acrobat\\Acrobat.exe", "Acrobat.exe"};
  ASSERT_EQ(cf::driver::Move(path("paper.pdf"), "C:\\Users\\demo\\AppData\\Local\\Temp\\acrobat_sbx\\A9R1.tmp",
                             acrobat),
            win32::S_OK);
  ASSERT_TRUE(platform::fs::WriteFile(path("paper.pdf"), "the saved paper"));
  EXPECT_TRUE(zx::testing::WaitFor(
      [&] {
        auto info = placeholder::StateAndInfoFromPath(path("paper.pdf"));
        return info && info->IsPlaceholder && info->EntryInfo.Info.EntryUUID == pdf.Info.EntryUUID;
      },
      30s));
  deleteSentinel("sentinel.txt");
  EXPECT_EQ(deletes.load(), 1);
  EXPECT_TRUE(dialogsShown().empty());
}

TEST_F(ExplorerWorld, WhileTheUserIsCloudLockedOnlyTheRecycleBinTakesItemsOutOfTheSyncRoot) {
  localOnly("kept.txt", "FILE");
  localOnly("binned.txt", "FILE");
  user->SetCloudLockStatus(true);
  EXPECT_LT(cf::driver::Move(path("kept.txt"), "C:\\Users\\demo\\Documents\\kept.txt", explorer), 0);
  EXPECT_EQ(ackOf(cf::CF_CALLBACK_TYPE_NOTIFY_RENAME, "kept.txt"), callback::STATUS_CLOUD_FILE_INVALID_REQUEST);
  EXPECT_TRUE(zx::testing::WaitFor([&] {
    return dialogsShown() == std::vector<std::string>{"You are not allowed to move data out of Zembrix. Please "
                                                      "contact your Zembrix administrator for more information."};
  }));
  EXPECT_EQ(cf::driver::Recycle(path("binned.txt"), nullptr, explorer), win32::S_OK);
  deleteSentinel("sentinel.txt");
  EXPECT_EQ(deletes.load(), 1);
}

}  // namespace
}  // namespace zx::skyfold::testing
