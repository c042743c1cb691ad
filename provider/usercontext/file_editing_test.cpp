#include "provider/usercontext/file_editing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/fs/errors.hpp"
#include "platform/fs/fs.hpp"
#include "platform/win32/testing.hpp"
#include "provider/cldapi/connected_root.hpp"
#include "provider/cldapi/placeholders.hpp"
#include "provider/drive_interface/identity/identity.hpp"
#include "provider/usercontext/write_block.hpp"

namespace zx::skyfold::usercontext {
namespace {

TEST(FileEditing, RefusalsAreTheInUseAndAccessDeniedTexts) {
  struct Case {
    const char* text;
    bool refusal;
  } cases[] = {
      {"Access is denied.", true},
      {"open: ACCESS IS DENIED", true},
      {"The process cannot access the file because it is being used by another process.", true},
      {"UpdatePlaceholder: Access to the cloud file is denied.", false},
      {"The system cannot find the file specified.", false},
  };
  for (const auto& c : cases) {
    zx::Error err(c.text);
    EXPECT_EQ(IsAccessDeniedError(&err), c.refusal) << c.text;
  }
  EXPECT_FALSE(IsAccessDeniedError(nullptr));
}

TEST(FileEditing, OnlyRefusalsOfIdentifiedFilesBecomeRecords) {
  platform::win32::testing::TempWindows win;
  win.volumes().Put("r/plain.txt", "data");
  FileEditingMap editing;
  auto log = zx::log::Entry();
  EXPECT_TRUE(CheckAndHandleAccessDenied(editing, "u1", {}, "C:\\r\\plain.txt", "t", log));
  zx::Status missing = zx::fail("The system cannot find the file specified.");
  auto passed = CheckAndHandleAccessDenied(editing, "u1", missing, "C:\\r\\plain.txt", "t", log);
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().message(), "The system cannot find the file specified.");
  // A plain file carries no identity: the refusal comes back and nothing is recorded.
  auto refused = CheckAndHandleAccessDenied(editing, "u1", zx::fail("Access is denied."), "C:\\r\\plain.txt", "t",
                                            log, {WithNeedDehydrate()});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("failed to get basic info from handle"), std::string::npos);
  EXPECT_FALSE(editing.Load("C:\\r\\plain.txt"));
}

// A placeholder in a connected root of the cloud-files stand-in, whose identity a refusal reads.
class RefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.Connect().has_value());
    entry.DriveFSType = "FILE";
    entry.Info.CollUUID.fill(4);
    entry.Info.ParentUUID.fill(5);
    entry.Info.MaintainerUUID.fill(6);
    entry.Info.EntryUUID.fill(7);
    entry.Info.Version.assign(32, 3);
    entry.Info.LastLocalFSUpdate = std::chrono::system_clock::now();
    entry.Info.HasBeenCreatedOnServer = "1";
    auto identity = identity::Marshal(entry);
    ASSERT_TRUE(identity.has_value()) << identity.error().message();
    const std::u16string name(u"busy.txt\0", 9);
    auto record = cldapi::FillCreatePlaceholderInfo(name.c_str(), entry.Info.LastLocalFSUpdate, 4,
                                                    platform::win32::FILE_ATTRIBUTE_NORMAL,
                                                    platform::cfapi::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC,
                                                    identity->data(), static_cast<std::uint32_t>(identity->size()));
    auto created = cldapi::CreatePlaceholders(cldapi::testing::kConnectedRoot, &record, 1, 0, {});
    ASSERT_TRUE(created.has_value()) << created.error().message();
    user = std::make_shared<UserInfo>();
    user->UserID = "u1";
    user->SyncRootPath = cldapi::testing::kConnectedRoot;
    t.UserInfo = user;
    t.WriteBlockTracker = std::make_shared<osutil::WriteBlockTracker>(osutil::NewWriteBlockTracker());
  }
  void TearDown() override { platform::fs::ClearFaults(); }

  cldapi::testing::ConnectedRoot root;
  cldapi::EntryInfoRequest entry;
  std::shared_ptr<UserInfo> user;
  UserTrackers t;
  zx::log::Entry log;
};

TEST_F(RefusalTest, ARefusedDehydrationIsRecordedForAfterTheClose) {
  const std::string busy = root.Path("busy.txt");
  zx::Status refused = zx::fail("The process cannot access the file because it is being used by another process.");
  ASSERT_TRUE(t.CheckAndHandleAccessDenied(refused, busy, "trace-1", log, {WithNeedDehydrate()}));
  auto record = t.FileEditing.Load(busy);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->NeedDehydrate);
  EXPECT_FALSE(record->BlockWrite);
  EXPECT_EQ(record->UserID, "u1");
  EXPECT_EQ(record->Trace, "trace-1");
  EXPECT_EQ(record->EntryInfo.Info.EntryUUID, entry.Info.EntryUUID);
  EXPECT_EQ(record->ImagePath, "");
}

TEST_F(RefusalTest, ABlockRefusedBecauseTheFileIsInUseRunsAtCloseAndSurvivesALaterRefusal) {
  const std::string busy = root.Path("busy.txt");
  platform::fs::InjectFault("stat", busy, platform::fs::kErrorSharingViolation);
  ASSERT_TRUE(AddWriteBlockedCause(busy, osutil::WriteBlockCause::ZembrixLock, t, "t", log, {WithLockedByUserID("u2")}));
  EXPECT_FALSE(t.IsWriteBlocked(busy));
  ASSERT_TRUE(AddWriteBlockedCause(busy, osutil::WriteBlockCause::NoZembrixWriteAccess, t, "t", log));

  // A dehydration refused later replaces the record but keeps the waiting block.
  ASSERT_TRUE(t.CheckAndHandleAccessDenied(zx::fail("Access is denied."), busy, "t2", log, {WithNeedDehydrate()}));
  auto record = t.FileEditing.Load(busy);
  ASSERT_TRUE(record && record->BlockWrite && record->NeedDehydrate);
  ASSERT_TRUE(record->BlockWrite());
  EXPECT_EQ(*GetWriteBlockedCauses(busy, t),
            (std::set{osutil::WriteBlockCause::ZembrixLock, osutil::WriteBlockCause::NoZembrixWriteAccess}));
  EXPECT_EQ(t.WriteBlockTracker->BlockedMap->Load(busy)->LockedByUserID, "u2");
}

// The open handling stores the record again and again while another user's lock arrives: the
// lock's cause is in the record whatever the order.
TEST_F(RefusalTest, ACauseAddedWhileTheRecordIsStoredAgainIsKept) {
  const std::string busy = root.Path("busy.txt");
  for (int round = 0; round < 50; ++round) {
    t.FileEditing.Store(busy, FileEditingInfo{.FullPath = busy, .Trace = "open"});
    std::atomic<bool> added{false};
    std::thread opens([&] {
      for (int i = 0; i < 200 || !added; ++i) StoreKeepingWaiting(t.FileEditing, busy, {.FullPath = busy, .Trace = "open"});
    });
    ASSERT_TRUE(AddWriteBlockedCause(busy, osutil::WriteBlockCause::ZembrixLock, t, "t", log, {WithLockedByUserID("u2")}));
    added = true;
    opens.join();
    auto record = t.FileEditing.Load(busy);
    ASSERT_TRUE(record && record->PendingWriteBlock) << "round " << round;
    EXPECT_EQ(record->PendingWriteBlock->Causes, std::set{osutil::WriteBlockCause::ZembrixLock}) << "round " << round;
  }
}

// The close takes the record, then a cause arrives and blocks the file at once: the block that
// waited for the close joins it instead of replacing it.
TEST_F(RefusalTest, ACauseAddedAfterTheCloseJoinsTheBlockThatWaitedForIt) {
  const std::string busy = root.Path("busy.txt");
  t.FileEditing.Store(busy, FileEditingInfo{.FullPath = busy});
  ASSERT_TRUE(AddWriteBlockedCause(busy, osutil::WriteBlockCause::ZembrixLock, t, "t", log, {WithLockedByUserID("u2")}));
  auto closed = t.FileEditing.LoadAndDelete(busy);
  ASSERT_TRUE(closed && closed->BlockWrite);
  ASSERT_TRUE(AddWriteBlockedCause(busy, osutil::WriteBlockCause::NoZembrixWriteAccess, t, "t", log));
  ASSERT_TRUE(closed->BlockWrite());
  EXPECT_EQ(*GetWriteBlockedCauses(busy, t),
            (std::set{osutil::WriteBlockCause::ZembrixLock, osutil::WriteBlockCause::NoZembrixWriteAccess}));
  EXPECT_EQ(t.WriteBlockTracker->BlockedMap->Load(busy)->LockedByUserID, "u2");
}

TEST_F(RefusalTest, AWriteBlockRefusedAfterADehydrationKeepsTheDehydration) {
  const std::string busy = root.Path("busy.txt");
  ASSERT_TRUE(t.CheckAndHandleAccessDenied(zx::fail("Access is denied."), busy, "t1", log, {WithNeedDehydrate()}));
  ASSERT_TRUE(t.CheckAndHandleAccessDenied(zx::fail("Access is denied."), busy, "t2", log,
                                           {WithBlockWriteFunc([] { return zx::Status{}; })}));
  auto record = t.FileEditing.Load(busy);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->NeedDehydrate);
  EXPECT_TRUE(record->BlockWrite);
  EXPECT_EQ(record->Trace, "t2");
}

TEST(FileEditing, AMergedRecordKeepsWhatWaitsForTheClose) {
  FileEditingInfo earlier{.FullPath = "C:\\r\\f", .Trace = "old"};
  earlier.NeedDehydrate = true;
  earlier.BlockWrite = [] { return zx::Status{}; };
  earlier.PendingWriteBlock = std::make_shared<DeferredWriteBlock>();
  const auto merged = MergeWaiting({.FullPath = "C:\\r\\f", .ImagePath = "WINWORD.EXE", .Trace = "new"}, earlier);
  EXPECT_EQ(merged.Trace, "new");
  EXPECT_EQ(merged.ImagePath, "WINWORD.EXE");
  EXPECT_TRUE(merged.NeedDehydrate);
  EXPECT_TRUE(merged.BlockWrite);
  EXPECT_EQ(merged.PendingWriteBlock, earlier.PendingWriteBlock);

  // A block of its own wins over the earlier one.
  auto own = std::make_shared<DeferredWriteBlock>();
  FileEditingInfo next{.FullPath = "C:\\r\\f"};
  next.BlockWrite = [] { return zx::Status{}; };
  next.PendingWriteBlock = own;
  EXPECT_EQ(MergeWaiting(next, earlier).PendingWriteBlock, own);
}

// The close handling holds the lock while it applies the job: an update neither deletes the job
// under it nor takes a second lock that would orphan the first one's waiters.
TEST(FileUpdateTracker, ALockedJobIsNotDeletedByAnUpdateAndNotLockedTwice) {
  auto tracker = NewFileUpdateTracker(GetJobAndLockUpdate);
  tracker.AddJob("C:\\r\\f", {10, {}, std::vector<std::uint8_t>(32, 1)});
  ASSERT_TRUE(tracker.GetJobAndLockUpdate(tracker, "C:\\r\\f"));
  auto second = tracker.GetJobAndLockUpdate(tracker, "C:\\r\\f");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "update of C:\\r\\f is locked already");
  EXPECT_FALSE(tracker.DeleteJobUnlessLocked("C:\\r\\f"));
  EXPECT_TRUE(tracker.HasJob("C:\\r\\f"));

  auto done = tracker.GetDoneChannel("C:\\r\\f");
  ASSERT_TRUE(done);
  ASSERT_TRUE(tracker.ReleaseLock("C:\\r\\f"));
  EXPECT_TRUE((*done)->closed());
  EXPECT_TRUE(tracker.HasJob("C:\\r\\f")) << "releasing the lock keeps the job";
  EXPECT_TRUE(tracker.DeleteJobUnlessLocked("C:\\r\\f"));
  EXPECT_FALSE(tracker.HasJob("C:\\r\\f"));
}

TEST(FileUpdateTracker, AJobIsLockedThenDeletedWithItsWaitersReleased) {
  auto tracker = NewFileUpdateTracker(GetJobAndLockUpdate);
  auto none = tracker.GetJobAndLockUpdate(tracker, "C:\\r\\f");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "job not found for C:\\r\\f");
  EXPECT_FALSE(tracker.HasLock("C:\\r\\f"));
  EXPECT_EQ(tracker.GetDoneChannel("C:\\r\\f").error().message(), "done channel not found for C:\\r\\f");
  EXPECT_TRUE(tracker.DeleteJob("C:\\r\\f"));

  tracker.AddJob("C:\\r\\f", {10, {}, std::vector<std::uint8_t>(32, 1)});
  tracker.AddJob("C:\\r\\f", {20, {}, std::vector<std::uint8_t>(32, 2)});
  auto job = tracker.GetJobAndLockUpdate(tracker, "C:\\r\\f");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->NewFileSize, 20u);
  EXPECT_TRUE(tracker.HasJob("C:\\r\\f"));
  EXPECT_TRUE(tracker.HasLock("C:\\r\\f"));
  auto done = tracker.GetDoneChannel("C:\\r\\f");
  ASSERT_TRUE(done);

  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, ch = *done] {
      if (!ch->receive_for(std::chrono::seconds(60))) ++released;
    });
  }
  std::vector<std::thread> deleters;
  for (int i = 0; i < 4; ++i) deleters.emplace_back([&] { EXPECT_TRUE(tracker.DeleteJob("C:\\r\\f")); });
  for (auto& t : deleters) t.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 3);
  EXPECT_TRUE((*done)->closed());
  EXPECT_FALSE(tracker.HasJob("C:\\r\\f"));
  EXPECT_FALSE(tracker.HasLock("C:\\r\\f"));
}

}  // namespace
}  // namespace zx::skyfold::usercontext
