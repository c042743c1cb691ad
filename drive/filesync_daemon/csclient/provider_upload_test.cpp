#include "drive/filesync_daemon/csclient/provider_upload.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "drive/filesync_daemon/csclient/reads.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {
namespace {

constexpr std::int64_t kStamp = 1767323045;  // 2026-01-02T03:04:05Z

class ProviderUpload : public testing::StandInCollectionWithBlocks {
 protected:
  void SetUp() override {
    StandInCollectionWithBlocks::SetUp();
    if (HasFatalFailure()) return;
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir = std::filesystem::path(::testing::TempDir()) / fmt::format("provider_upload_{}", ::getpid());
    std::filesystem::create_directories(dir);
    // Answers with the fixture's collection whatever id is asked for, and reads coll when called,
    // not when set here.
    getColl = [this](const ID&) -> Result<std::shared_ptr<const collection::CollectionI>> { return coll; };
  }
  void TearDown() override {
    StandInCollectionWithBlocks::TearDown();
    std::filesystem::remove_all(dir);
  }
  // A local file with the given content, last modified at kStamp.
  std::string local(const std::string& name, const std::string& content) {
    auto p = (dir / name).string();
    // The temporary stream is closed at the end of this statement. The write must be finished
    // before utimensat, or a later flush would replace the set time.
    std::ofstream(p, std::ios::binary) << content;
    timespec times[2] = {{kStamp, 0}, {kStamp, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    return p;
  }
  Status upload(const std::string& path, const ID& fileID, const std::string& stamp, collection::ProgressBar* bar) {
    auto cancel = with_cancel(Context::background());
    return UploadSkyfoldFile(cancel, collID, root, fileID, testing::NewTestVer(), *alice, path, "t", stamp, bar,
                             getColl);
  }
  // States the time that local() gives its files, so these updates pass the time check and reach
  // the lock check.
  Status update(Client& ws, const std::string& path, const ID& fileID) {
    auto cancel = with_cancel(Context::background());
    return UpdateSkyfoldFile(cancel, collID, fileID, testing::NewTestVer(), ws, path, "t", "2026-01-02T03:04:05Z",
                             nullptr, getColl, logging::UserField(ws.GetUserID()));
  }

  std::filesystem::path dir;
  collection::GetCollFunc getColl;
};

TEST_F(ProviderUpload, TheFileMustStillHaveTheStatedModificationTime) {
  EXPECT_EQ(ModificationTimeText(kStamp * 1'000'000'000 + 999), "2026-01-02T03:04:05Z");
  struct Case {
    std::string stamp;
    bool accepted;
  } cases[] = {{"2026-01-02T03:04:05Z", true}, {"2026-01-02t03:04:05z", true}, {"2026-01-02T03:04:06Z", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    auto path = local(fmt::format("f{}.txt", n++), "some bytes");
    // Taken before the upload because the server's frames add up over all cases.
    auto before = server->Frames().size();
    auto st = upload(path, testing::NewTestID(), c.stamp, nullptr);
    if (c.accepted) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().is(ErrTimeStampMismatch));
      EXPECT_EQ(st.error().message(), "ErrTimeMismatch");
      EXPECT_EQ(server->Frames().size(), before);  // nothing sent
    }
  }
  // The two accepted cases created a file each; the refused one did not.
  EXPECT_EQ(server->Received(::collection::CREATE), 2u);
}

TEST_F(ProviderUpload, AnEmptyFileHasNoBlocksAndACounterOfOne) {
  // Starts with a foreign total of 99 and a progress of 5, so the 1 and 0 expected below must come
  // from the upload resetting the bar.
  collection::ProgressBar bar(99);
  (void)bar.Add(5);
  ID id = testing::NewTestID();
  auto st = upload(local("empty.txt", ""), id, "2026-01-02T03:04:05Z", &bar);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // Zero bytes make zero blocks, and the total is raised to 1. With no block uploaded the progress
  // stays at 0.
  EXPECT_EQ(bar.Total(), 1);
  EXPECT_EQ(bar.Current(), 0);
  EXPECT_EQ(server->Received(::collection::UPLOAD_BLOCK), 0u);
  auto f = FetchFile(*alice, *coll, id);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->data_size(), 0);
}

TEST_F(ProviderUpload, UpdatesRespectAnotherUsersLock) {
  auto path = local("doc.txt", "first");
  ID id = testing::NewTestID();
  ASSERT_TRUE(upload(path, id, "2026-01-02T03:04:05Z", nullptr));
  // Rewrites the same path and sets the same time again, so the update passes the time check
  // although the content differs.
  local("doc.txt", "second version");
  auto st = update(*alice, path, id);  // not locked
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(server->Received(::collection::UPDATE), 1u);

  auto bob = connect("bob@example.test");
  ASSERT_EQ(bob->LockFile(collID.view(), id.view(), {}, std::chrono::hours(1)).status, ::collection::OK);
  // The count is cumulative, so the refused update is measured against its value just before the
  // attempt.
  auto uploads = server->Received(::collection::UPLOAD_BLOCK);
  st = update(*alice, path, id);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "File is locked by another user, rejecting the update job");
  EXPECT_EQ(server->Received(::collection::UPLOAD_BLOCK), uploads);  // nothing uploaded
  ASSERT_TRUE(bob->UnlockFile(collID.view(), id.view(), {}).err);

  // The lock holder's own update goes through, whatever the case of the id: the server names
  // the holder in lower case.
  auto shouting = connect("ALICE@example.test");
  ASSERT_EQ(shouting->LockFile(collID.view(), id.view(), {}, std::chrono::hours(1)).status, ::collection::OK);
  st = update(*shouting, path, id);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  // The first update and this one; the refused attempt in between never reached UPDATE.
  EXPECT_EQ(server->Received(::collection::UPDATE), 2u);
}

}  // namespace
}  // namespace zx::csclient
