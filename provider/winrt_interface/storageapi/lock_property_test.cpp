#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/fs/fs.hpp"
#include "platform/shell/shell_record.hpp"
#include "platform/winrt/state.hpp"
#include "platform/winrt/testing.hpp"
#include "provider/cldapi/test_support.hpp"
#include "provider/winrt/test_support.hpp"
#include "provider/winrt_interface/storageapi/com_thread.hpp"
#include "provider/winrt_interface/storageapi/item_properties.hpp"

namespace zx::skyfold::storageapi {
namespace lock_property_test {

const std::string kFolder = "C:\\Users\\u1\\Zembrix-u1";
const std::string kFile = kFolder + "\\a.txt";

// A file in a sync root, and a development run whose working folder holds the icon library.
class LockProperty : public winrt::testing::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_TRUE(platform::fs::MkdirAll(windows_.N("Users/u1/Zembrix-u1")));
    std::ofstream(windows_.N("Users/u1/Zembrix-u1/a.txt")) << "x";
    work_ = std::filesystem::path(windows_.N("work"));
    std::filesystem::create_directories(work_ / "shell_extension" / "Release" / "x64");
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(work_);
    platform::shell::testing::ClearShellRecord();
    auto [c, cancel] = zx::with_cancel(zx::Context());
    cancel_.emplace(cancel);
    ASSERT_TRUE(MainCOM(c, log_.Entry()).WaitFor(std::chrono::seconds(10)));
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    if (cancel_) (*cancel_)(zx::Error("test over"));
    Cleanup();
    RuntimeTest::TearDown();
  }
  std::string PlaceIcons() {
    auto path = work_ / "shell_extension" / "Release" / "x64" / "zxicons.dll";
    std::ofstream(path) << "icons";
    return path.string();
  }
  std::vector<platform::winrt::ItemPropertyRecord> Stored(const std::string& path) {
    return platform::winrt::testing::ItemPropertiesOf(path).value_or(std::vector<platform::winrt::ItemPropertyRecord>{});
  }

  std::filesystem::path work_, previous_;
  std::optional<zx::CancelFunc> cancel_;
  cldapi::testing::RecordedLog log_;
};

TEST_F(LockProperty, LockingPushesOnePropertyAndTellsTheShell) {
  const std::string icons = PlaceIcons();
  ASSERT_TRUE(UpdateLockProperty(kFile, true, drivehttp::ModeDev, log_.Entry()));
  auto stored = Stored(kFile);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Id, 1);
  EXPECT_EQ(stored[0].Value, "Locked");
  EXPECT_EQ(stored[0].IconResource, icons + ",-102");
  auto calls = platform::shell::testing::RecordedShellCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].event, 0x2000);
  EXPECT_EQ(calls[0].item, kFile);
  EXPECT_EQ(calls[1].event, 0x1000);
  EXPECT_EQ(calls[1].item, kFolder);

  ASSERT_TRUE(UpdateLockProperty(kFile, false, drivehttp::ModeDev, log_.Entry()));
  EXPECT_TRUE(Stored(kFile).empty());
  EXPECT_EQ(platform::shell::testing::RecordedShellCalls().size(), 4u);
}

TEST_F(LockProperty, FailuresPushNothingAndLeaveTheShellAlone) {
  auto noIcons = UpdateLockProperty(kFile, true, drivehttp::ModeDev, log_.Entry());
  ASSERT_FALSE(noIcons);
  EXPECT_EQ(noIcons.error().message(), "zxicons.dll path not found");

  PlaceIcons();
  for (const std::string& path : {kFolder, kFolder + "\\missing.txt"}) {
    auto failed = UpdateLockProperty(path, true, drivehttp::ModeDev, log_.Entry());
    ASSERT_FALSE(failed) << path;
    EXPECT_EQ(failed.error().message().rfind("failed to set item properties: failed to get StorageFile from path", 0), 0u)
        << failed.error().message();
  }
  EXPECT_TRUE(platform::shell::testing::RecordedShellCalls().empty());
  EXPECT_TRUE(Stored(kFile).empty());
}

}  // namespace lock_property_test
}  // namespace zx::skyfold::storageapi
