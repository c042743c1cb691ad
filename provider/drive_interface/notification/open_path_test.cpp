// OPENPATH on a connected stand-in root: the cloud-locked copies and the dispatch of a list.
#include "provider/drive_interface/notification/open_path.hpp"

#include <ctime>

#include <gtest/gtest.h>

#include "platform/fs/fs.hpp"
#include "proto/notification.pb.h"
#include "provider/cldapi/connected_root.hpp"
#include "provider/cldapi/test_support.hpp"
#include "provider/drive_interface/notification/dispatch.hpp"
#include "provider/drive_interface/notification/test_path_nodes.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/drive_interface/notification/test_user.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::notification {
namespace {

using cldapi::testing::kConnectedRoot;

// 3 March 2025 14:05:09 on this machine's clock face.
zx::Clock::time_point localTime() {
  std::tm t{};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 3;
  t.tm_hour = 14;
  t.tm_min = 5;
  t.tm_sec = 9;
  t.tm_isdst = -1;
  return zx::Clock::time_point(std::chrono::seconds(std::mktime(&t)));
}

TEST(CloudLockedCopy, IsNamedWithThePrefixTheLocalTimeToTheSecondAndTheName) {
  EXPECT_EQ(cloudLockedCopyName("report.docx", localTime()), "ZX_cloudlocked_20250303_140509_report.docx");
  EXPECT_EQ(cloudLockedCopyName("report.docx", localTime() + std::chrono::milliseconds(999)),
            "ZX_cloudlocked_20250303_140509_report.docx");
}

using testing::Bytes;
using testing::Node;

class OpenPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.Connect().has_value());
    usercontext::NewUserContextArgs args = testing::UserArgs(kConnectedRoot);
    args.Ctx = zx::Context::background(clock);
    args.StartDefaultAppOnPath = [this](const std::string& path) -> zx::Status {
      opened.push_back(path);
      return {};
    };
    user = usercontext::NewUserContext(std::move(args));
  }
  // defaultCollection\\Docs\\Deep\\report.docx
  static ::notification::OpenPathEvent DeepFile() {
    ::notification::OpenPathEvent e;
    Node(*e.mutable_path_nodes_info(), "defaultCollection", 0);
    Node(*e.mutable_path_nodes_info(), "Docs", 0x10);
    Node(*e.mutable_path_nodes_info(), "Deep", 0x20);
    Node(*e.mutable_path_nodes_info(), "report.docx", 0x30, "FILE");
    return e;
  }

  zx::ManualClock clock{localTime()};
  cldapi::testing::ConnectedRoot root;
  cldapi::testing::RecordedLog log;
  std::shared_ptr<usercontext::UserContext> user;
  std::vector<std::string> opened;
};

TEST_F(OpenPath, ACloudLockedUserOpeningAFileTwiceGetsTwoCopiesAndTheMappingNamesTheNewer) {
  user->SetCloudLockStatus(true);
  ASSERT_TRUE(handleOpenPathEvent(DeepFile(), *user, log.Entry()));
  clock.advance(std::chrono::seconds(61));
  ASSERT_TRUE(handleOpenPathEvent(DeepFile(), *user, log.Entry()));
  const std::string first = root.Path("ZX_cloudlocked_20250303_140509_report.docx");
  const std::string second = root.Path("ZX_cloudlocked_20250303_140610_report.docx");
  EXPECT_EQ(opened, (std::vector<std::string>{first, second}));
  for (const auto& copy : {first, second}) {
    auto info = placeholder::EntryInfoFromPath(copy);
    ASSERT_TRUE(info) << copy;
    EXPECT_EQ(info->Info.EntryUUID[0], 0x33);
    EXPECT_EQ(info->Info.ParentUUID[0], 0x31) << "the copy keeps the server file's identity";
  }
  EXPECT_FALSE(platform::fs::Lstat(root.Path("Docs")).has_value());
  zx::uuid::Bytes entry;
  entry.fill(0x33);
  EXPECT_EQ(user->CloudLockedPlaceholderMap.Load(zx::uuid::format(entry)), second);
}

TEST_F(OpenPath, ACloudLockedOpenOfTheRootAloneOpensTheRootAndABadEntryIdStoresNoMapping) {
  user->SetCloudLockStatus(true);
  ::notification::OpenPathEvent rootOnly;
  Node(*rootOnly.mutable_path_nodes_info(), "defaultCollection", 0);
  ASSERT_TRUE(handleOpenPathEvent(rootOnly, *user, log.Entry()));
  EXPECT_EQ(opened, std::vector<std::string>{kConnectedRoot});

  auto bad = DeepFile();
  bad.mutable_path_nodes_info(3)->set_entryuuid(Bytes(7, 3));
  auto failed = handleOpenPathEvent(bad, *user, log.Entry());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed to convert entry UUID bytes to UUID for the last path node, entryUUID received: [7 7 7]");
  EXPECT_EQ(user->CloudLockedPlaceholderMap.Size(), 0u);
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(OpenPath, TheFirstFailingEventEndsTheListAndAnIgnoredPathOpensNothing) {
  ::notification::Notification n;
  n.set_type(::notification::Notification::OPENPATH);
  n.add_open_path_events();  // no nodes
  *n.add_open_path_events() = DeepFile();
  auto handled = handleNotification(n.SerializeAsString(), *user, log.Entry());
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error().message(), "no path nodes provided");
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(platform::fs::Lstat(root.Path("Docs")).has_value());

  user->IgnorePath.Store(root.Path("Docs\\Deep\\report.docx"), {});
  ASSERT_TRUE(handleOpenPathEvent(DeepFile(), *user, log.Entry()));
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(log.hook->Logged("[Notification] path is ignored, skipping open path event"));
}

}  // namespace
}  // namespace zx::skyfold::notification
