// The export, log and device routes over HTTP, for a user of the real user store against the
// stand-ins. (The device wipe ends the process: the program test covers it.)

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "drive/cli/daemon/user_daemon_fixture.hpp"

namespace zx::daemon {
namespace {

class DeviceRoutes : public testing::UserDaemon {
 protected:
  void beforeBringUp() override {
    // The product's data folder lies in the test's own folder.
    ::setenv("LOCALAPPDATA", (dir / "appdata").c_str(), 1);
  }
  void TearDown() override {
    UserDaemon::TearDown();
    ::unsetenv("LOCALAPPDATA");
  }
};

TEST_F(DeviceRoutes, LogSearchesNeedAPeriodAndCountsThatAreNotNegative) {
  const Fields period = {{"uid", kUserID}, {"is_admin", "false"}, {"start_time", "2026-12-01T00:00:00+01:00"},
                         {"end_time", "2026-12-02T00:00:00+01:00"}};
  auto with = [&](const std::string& k, const std::string& v) {
    auto f = period;
    f.emplace_back(k, v);
    return f;
  };
  struct Case {
    const char* name;
    Fields fields;
    int status;
    std::string body;
  } cases[] = {
      {"negative limit", with("limit", "-1"), 500, "limit must be a positive number\n"},
      {"negative index", with("to_index", "-3"), 500, "to_index must be a positive number\n"},
      {"limit not a number", with("limit", "x"), 400, ""},
      {"no period", {{"uid", kUserID}, {"is_admin", "false"}}, 400, "start_time and end_time are required\n"},
      {"no admin flag", {{"uid", kUserID}}, 400, ""},
      {"user not loaded", {{"uid", "nobody@zembrix.test"}, {"is_admin", "false"}}, 400, ""},
  };
  for (const auto& c : cases) {
    auto res = put("/logs/get", c.fields);
    EXPECT_EQ(res.result_int(), c.status) << c.name << ": " << res.body();
    if (!c.body.empty()) {
      EXPECT_EQ(res.body(), c.body) << c.name;
    }
  }
  auto found = put("/logs/get", period);
  ASSERT_EQ(found.result_int(), 200) << found.body();
  EXPECT_TRUE(nlohmann::json::parse(found.body()).contains("log_entries"));
}

TEST_F(DeviceRoutes, ExportsNotRunningAreRefusedAsIs) {
  ASSERT_TRUE(zx::testing::WaitFor([&] { return user->JobsManager().has_value(); }, std::chrono::seconds(20)));
  const std::string id = "0f0e0d0c-0b0a-0908-0706-050403020100";
  auto cancel = put("/export/cancel", {{"uid", kUserID}, {"exportid", id}});
  EXPECT_EQ(cancel.result_int(), 500);
  EXPECT_EQ(cancel.body(), "job Dw4NDAsKCQgHBgUEAwIBAA== not running\n");
  EXPECT_EQ(put("/export/progress", {{"uid", kUserID}, {"exportid", id}}).result_int(), 500);
  EXPECT_EQ(put("/export/progress", {{"uid", kUserID}, {"exportid", "nope"}}).result_int(), 400);
  auto empty = put("/export/start", {{"uid", kUserID}, {"dropdir", "C:\\drop"}, {"exportid", id},
                                     {"include_files", "true"}, {"include_emails", "false"},
                                     {"include_logs", "false"}, {"include_org_acl_report", "false"},
                                     {"users", ""}, {"from", "a"}, {"until", "b"}});
  EXPECT_EQ(empty.result_int(), 400);
}

TEST_F(DeviceRoutes, UserIdsThatAreNotOneWindowsNameAreRefusedBeforeAnyFolderIsTouched) {
  // On Windows ". " and " " name the data folder itself (trailing dots and blanks are stripped),
  // which holds every user's stores.
  const std::string data = dir.path() + "/data";
  std::filesystem::create_directories(data + "/. ");
  std::filesystem::create_directories(data + "/a.");
  for (const char* uid : {". ", " ", "*", "c:", "a\\b", "a/b", "a.", "con", "lpt1.txt", "\xff\xfe"}) {
    for (const char* route : {"/pending/device_removal", "/delete/device/data", "/update/cloud/migrate"}) {
      auto res = put(route, {{"uid", uid}});
      EXPECT_EQ(res.result_int(), 400) << route << " uid=[" << uid << "]: " << res.body();
      EXPECT_TRUE(res.body().starts_with("invalid uid: the uid ")) << route << ": " << res.body();
    }
  }
  EXPECT_TRUE(std::filesystem::exists(data + "/. "));
  EXPECT_TRUE(std::filesystem::exists(data + "/a."));
}

TEST_F(DeviceRoutes, AnExportWritesOnlyIntoAnExistingFolderThatIsNotALink) {
  ASSERT_TRUE(zx::testing::WaitFor([&] { return user->JobsManager().has_value(); }, std::chrono::seconds(20)));
  const std::string real = dir.path() + "/drop";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, dir.path() + "/droplink");
  std::ofstream(dir.path() + "/dropfile") << "x";
  auto start = [&](const std::string& dropDir) {
    return put("/export/start", {{"uid", kUserID}, {"dropdir", dropDir},
                                 {"exportid", "0f0e0d0c-0b0a-0908-0706-050403020100"}, {"include_files", "true"},
                                 {"include_emails", "false"}, {"include_logs", "false"},
                                 {"include_org_acl_report", "false"}, {"users", kUserID},
                                 {"from", "2026-12-01T00:00:00Z"}, {"until", "2026-12-02T00:00:00Z"}});
  };
  struct Case {
    std::string dropDir;
    std::string body;
  } cases[] = {
      {"drop", "dropdir drop is not an absolute path\n"},
      {"C:drop", "dropdir C:drop is not an absolute path\n"},
      {dir.path() + "/missing/parent", "dropdir " + dir.path() + "/missing/parent is not an existing folder\n"},
      {dir.path() + "/droplink", "dropdir " + dir.path() + "/droplink is a link, not a folder\n"},
      {dir.path() + "/dropfile", "dropdir " + dir.path() + "/dropfile is not a folder\n"},
  };
  for (const auto& c : cases) {
    auto res = start(c.dropDir);
    EXPECT_EQ(res.result_int(), 400) << c.dropDir << ": " << res.body();
    EXPECT_EQ(res.body(), c.body);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/missing"));
  EXPECT_TRUE(std::filesystem::is_empty(real));
  EXPECT_NE(start(real).result_int(), 400);
}

TEST_F(DeviceRoutes, APendingRemovalTakesTheUserOffAndRemovesItsFolders) {
  EXPECT_EQ(put("/root_path", {}).body(), "Z:\\root");

  const std::string root = dir.path() + "/root/Zembrix_Test-" + kUserID;
  // The user's stores lie in the configured data folder, not under the local application data.
  const std::string metadata = dir.path() + "/data/" + kUserID;
  const std::string appData = dir.path() + "/appdata/Zembrix/Data/" + kUserID + "/kept";
  std::filesystem::create_directories(root + "/docs");
  ASSERT_TRUE(zx::testing::WaitFor([&] { return std::filesystem::exists(metadata + "/.zembrix-nosync.jobsdb"); },
                                   std::chrono::seconds(20)));
  std::filesystem::create_directories(appData);
  user.reset();
  ws.reset();
  auto res = put("/pending/device_removal", {{"uid", kUserID}});
  ASSERT_EQ(res.result_int(), 200) << res.body();
  EXPECT_EQ(res.body(), "OK");
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_FALSE(std::filesystem::exists(metadata));
  EXPECT_TRUE(std::filesystem::exists(appData));
}

}  // namespace
}  // namespace zx::daemon
