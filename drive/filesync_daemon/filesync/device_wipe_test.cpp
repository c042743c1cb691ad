#include "drive/filesync_daemon/filesync/device_wipe.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "common/test_dir.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "platform/fs/fs.hpp"

namespace zx::filesync {
namespace {

namespace fs = std::filesystem;

class Wipe : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& d : {root, appData, logs}) fs::create_directories(d);
    fs::create_directories(root / "Docs");
    ASSERT_TRUE(platform::fs::WriteFile((root / "Docs" / "a.txt").string(), "a"));
    ASSERT_TRUE(platform::fs::WriteFile((appData / "fs.db").string(), "db"));
    for (const auto* name : {"filesync_dev_alice@example.test.json", "filesync_dev_bob@example.test.json",
                             "filesync_prod_alice@example.test.json"})
      ASSERT_TRUE(platform::fs::WriteFile((logs / name).string(), "{}"));
    capture = csclient::testing::LogCapture::Install();
  }
  void TearDown() override {
    capture->Uninstall();
    platform::fs::ClearFaults();
  }

  zx::testing::TestDir dir{"device-wipe"};
  fs::path root = fs::path(dir.path()) / "Zembrix-alice", appData = fs::path(dir.path()) / "appdata" / "alice",
           logs = fs::path(dir.path()) / "logs";
  std::shared_ptr<csclient::testing::LogCapture> capture;
};

TEST_F(Wipe, TheRootTheAppDataFolderAndTheUsersLogGoWithOneRecordEachForTheWipeLog) {
  ASSERT_TRUE(WipeDeviceData("dev", logs.string(), root.string(), appData.string(), "t", "alice@example.test"));
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(fs::exists(appData));
  EXPECT_FALSE(fs::exists(logs / "filesync_dev_alice@example.test.json"));
  // Other users' and other modes' logs stay.
  EXPECT_TRUE(fs::exists(logs / "filesync_dev_bob@example.test.json"));
  EXPECT_TRUE(fs::exists(logs / "filesync_prod_alice@example.test.json"));
  for (const auto* what : {"Removed user's drive root directory successfully",
                           "Removed user's app data directory successfully",
                           "Removed user's filesync log successfully"}) {
    auto records = capture->Messages(what);
    ASSERT_EQ(records.size(), 1u) << what;
    EXPECT_EQ(records[0].BoolField("catchFallout"), true);
  }
}

// A root held open by another program: five attempts a second apart, then the wipe ends with the
// removal's own error and leaves the other two targets in place.
TEST_F(Wipe, ARootThatStaysBusyIsTriedFiveTimesAndTheOtherTargetsStay) {
  platform::fs::InjectFault("remove", root.string(), platform::fs::kErrorSharingViolation, 5);
  ManualClock clock;
  std::optional<Status> wiped;
  std::thread wipe([&] {
    wiped = WipeDeviceData("dev", logs.string(), root.string(), appData.string(), "t", "alice@example.test", clock);
  });
  for (int waited = 0; waited < 5; ++waited) {
    clock.await_timers(1);
    clock.advance(std::chrono::seconds(1));
  }
  wipe.join();
  ASSERT_TRUE(wiped);
  ASSERT_FALSE(*wiped);
  EXPECT_NE(wiped->error().message().find("remove"), std::string::npos) << wiped->error().message();
  EXPECT_TRUE(fs::exists(root / "Docs" / "a.txt"));
  EXPECT_TRUE(fs::exists(appData / "fs.db"));
  EXPECT_TRUE(fs::exists(logs / "filesync_dev_alice@example.test.json"));
  const auto failed = capture->Messages(ErrRemovingDriveRootDir);
  ASSERT_EQ(failed.size(), 5u);
  for (std::size_t i = 0; i < failed.size(); ++i) {
    const auto* retry = std::get_if<std::int64_t>(&failed[i].fields.at("retryTime"));
    ASSERT_TRUE(retry);
    EXPECT_EQ(*retry, static_cast<std::int64_t>(i));
  }
  EXPECT_TRUE(capture->Messages("Removed user's app data directory successfully").empty());
}

TEST_F(Wipe, AnIDThatIsNotOnePlainNameRemovesNothing) {
  for (const auto* id : {"../alice@example.test", "a\\b", ""}) {
    EXPECT_FALSE(WipeDeviceData("dev", logs.string(), root.string(), appData.string(), "t", id)) << id;
    EXPECT_TRUE(fs::exists(root / "Docs" / "a.txt"));
    EXPECT_TRUE(fs::exists(appData / "fs.db"));
  }
}

}  // namespace
}  // namespace zx::filesync
