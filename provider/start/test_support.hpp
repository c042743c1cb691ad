#pragma once

// For the start-up's tests: a temporary machine with the COM thread running, the user u1 whose
// sync root lies in its home folder, the storage-provider and cloud-files registries read back
// as another program sees them, and the records logged on a logger of the test's own.

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/cfapi/registry.hpp"
#include "platform/fs/fs.hpp"
#include "provider/cldapi/test_support.hpp"
#include "provider/start/register.hpp"
#include "provider/winrt/test_support.hpp"
#include "provider/winrt_interface/storageapi/com_thread.hpp"

namespace zx::skyfold::start::testing {

constexpr std::string_view kSid = "S-1-5-21-1004336348-1177238915-682003330-1001";
const std::string kRoot = "C:\\Users\\u1\\Zembrix-u1";
const std::string kIcons = "C:\\Program Files\\Zembrix\\zxicons.dll";

class StartTest : public winrt::testing::RuntimeTest {
 protected:
  void SetUp() override {
    ::setenv("ZX_USER_SID", std::string(kSid).c_str(), 1);
    ::setenv("USERPROFILE", "C:\\Users\\u1", 1);
    ::setenv("ZX_SYSTEM_ROOT", ZX_BUILD_SYSTEM_ROOT, 1);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    RuntimeTest::SetUp();
    ASSERT_TRUE(platform::fs::MkdirAll("C:\\Users\\u1"));
    auto [c, cancel] = zx::with_cancel(zx::Context());
    cancel_.emplace(cancel);
    ASSERT_TRUE(storageapi::MainCOM(c, log_.Entry()).WaitFor(std::chrono::seconds(10)));
    user_.UserID = "u1";
    user_.DefaultCollUUID = *zx::uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    user_.RootDirUUID.fill(7);
    user_.RootDirVersion.assign(32, 9);
    user_.SyncRootPath = kRoot;
  }
  void TearDown() override {
    if (cancel_) (*cancel_)(zx::Error("test over"));
    storageapi::Cleanup();
    RuntimeTest::TearDown();
  }

  std::string Id() const { return "6ba7b810-9dad-11d1-80b4-00c04fd430c8!" + std::string(kSid) + "!u1"; }
  nlohmann::json StorageRecord() {
    auto [rc, out] = winrt::testing::RunToEnd({ZX_WINRT_STATE_BIN, "get", Id()});
    if (rc != 0) return nullptr;
    return nlohmann::json::parse(out, nullptr, false);
  }
  std::vector<platform::cfapi::SyncRootRecord> CloudRoots() { return platform::cfapi::LoadSyncRoots().value(); }
  bool Logged(const std::string& message) { return !log_.hook->Records(message).empty(); }

  cldapi::testing::RecordedLog log_;
  std::optional<zx::CancelFunc> cancel_;
  UserInfo user_;
};

}  // namespace zx::skyfold::start::testing
