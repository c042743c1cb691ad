// The provider's loopback interface over real HTTP, in front of the demo user's sync root with
// the daemon and the stand-ins behind it.

#include <stdlib.h>

#include <future>

#include <gtest/gtest.h>

#include "platform/win32/error.hpp"
#include "tests/provider/http_server_world.hpp"

namespace zx::skyfold::testing {
namespace {

namespace fs = platform::fs;
namespace win32 = platform::win32;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

TEST_F(HttpServerInTheWorld, PingHostAndOriginRulesHoldInFrontOfTheRoutes) {
  EXPECT_EQ(put("/ping", {}).body, "pong");
  net::testing::Conn conn(server->Port());
  EXPECT_EQ(conn.send(http::verb::get, "/ping").result_int(), 405u);
  EXPECT_EQ(put("/ping", {}, {{"Origin", kWebApp}}).status, 403);
  EXPECT_EQ(put("//ping", {}).status, 301);
  EXPECT_EQ(put("/ping", {}, {{"Host", "evil.test"}}).status, 403);

  auto info = put("/placeholder/info", {{"path", syncRoot()}}, {{"Origin", kWebApp}});
  EXPECT_EQ(info.status, 200) << info.body;
  auto dehydrate = put("/placeholder/dehydrate", {{"path", syncRoot()}}, {{"Origin", kWebApp}});
  EXPECT_EQ(dehydrate.status, 403);
  EXPECT_EQ(dehydrate.body, "");

  auto badUser = put("/user/is_cloud_locked", {{"user_id", kDemoUser + "\r"}});
  EXPECT_EQ(badUser.status, 400);
  EXPECT_EQ(badUser.body, "failed to extract user_id from request: user input contains carriage return characters\n");
  auto locked = put("/user/is_cloud_locked", {{"user_id", kDemoUser}});
  EXPECT_EQ(locked.body, "{\"is_cloud_locked\":false}\n");
}

TEST_F(HttpServerInTheWorld, TheSyncRootsIdentityAndThePlatformStatesReadAsText) {
  auto info = putPath("/placeholder/info", syncRoot());
  ASSERT_EQ(info.status, 200) << info.body;
  const auto identity = info.json();
  std::vector<std::string> keys;
  for (auto& [k, v] : identity.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"entry_uuid", "parent_uuid", "maintainer_uuid", "coll_uuid",
                                            "drive_fstype", "root_dir_uuid", "linked_coll_uuid",
                                            "last_local_fs_update", "version", "has_been_created_on_server"}));
  EXPECT_NE(info.body.find("\"has_been_created_on_server\":\"1\""), std::string::npos) << info.body;
  EXPECT_EQ(info.json()["entry_uuid"], uuid::format(userInfo->RootDirUUID));

  const std::string pinned = path("pinned.txt");
  placeholderOf("pinned.txt", fileEntry(), 0);
  ASSERT_TRUE(placeholder::SetPinStateFromPath(pinned, platform::cfapi::CF_PIN_STATE_PINNED, 0));
  auto standard = putPath("/placeholder/standard_info", pinned);
  ASSERT_EQ(standard.status, 200) << standard.body;
  EXPECT_EQ(standard.json()["pin_state"], "CF_PIN_STATE_PINNED");

  ASSERT_TRUE(fs::WriteFile(path("plain.txt"), "plain"));
  EXPECT_EQ(putPath("/is_placeholder", path("plain.txt")).body, "{\"is_placeholder\":false}\n");
  EXPECT_EQ(putPath("/is_placeholder", pinned).body, "{\"is_placeholder\":true}\n");
  auto plainInfo = putPath("/placeholder/info", path("plain.txt"));
  EXPECT_EQ(plainInfo.status, 500);
  EXPECT_TRUE(plainInfo.body.starts_with("failed to get placeholder info for path " + path("plain.txt") + ": "));
  auto missing = putPath("/is_placeholder", path("missing.txt"));
  EXPECT_EQ(missing.status, 500);
  EXPECT_TRUE(missing.body.starts_with("failed to check if path is placeholder: ")) << missing.body;

  // Every path a route takes stays in a running user's sync root, after cleaning and in any case.
  for (const std::string& outside : {std::string("C:\\Users\\demo\\x.txt"), syncRoot() + "\\..\\x.txt",
                                     syncRoot() + "-other\\x.txt"}) {
    auto refused = putPath("/placeholder/dehydrate", outside);
    EXPECT_EQ(refused.status, 400) << outside;
    EXPECT_EQ(refused.body, "path " + outside + " is outside the user's sync root\n");
    EXPECT_EQ(putPath("/placeholder/revert", outside, true).status, 400) << outside;
  }
  std::string upper = syncRoot();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(putPath("/placeholder/info", upper).status, 200);
}

TEST_F(HttpServerInTheWorld, DehydrateRevertAndOnDemandPopulationAnswerWithTheirStates) {
  const std::string content = "the server's own bytes, not zeros";
  auto e = serverFile("kept.txt", content);
  hydrate("kept.txt", e, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(onDisk("kept.txt"), static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(putPath("/placeholder/dehydrate", path("kept.txt")).status, 200);
  EXPECT_EQ(onDisk("kept.txt"), 0);

  // Reverting a file with nothing on disk fills it from the daemon first: the plain file left
  // holds the server's bytes.
  auto reverted = putPath("/placeholder/revert", path("kept.txt"), true);
  ASSERT_EQ(reverted.status, 200) << reverted.body;
  EXPECT_EQ(placeholder::IsPlaceholderFromPath(path("kept.txt")).value_or(true), false);
  EXPECT_EQ(fs::ReadFile(path("kept.txt")).value_or(""), content);

  auto root = putPath("/placeholder/enable_population_on_demand", syncRoot(), true);
  EXPECT_EQ(root.status, 500);
  EXPECT_EQ(root.body, "Failed to enable population on demand for path " + syncRoot() + "\n");
  auto file = putPath("/placeholder/enable_population_on_demand", path("kept.txt"), true);
  EXPECT_EQ(file.status, 400);
  EXPECT_EQ(file.body, "Path " + path("kept.txt") + " is not a directory\n");
}

TEST_F(HttpServerInTheWorld, ARevertThatCannotFillTheFileLeavesThePlaceholder) {
  auto e = fileEntry();  // never stored on the server: the daemon has no blocks for it
  placeholderOf("lost.txt", e, 12);
  auto reverted = putPath("/placeholder/revert", path("lost.txt"), true);
  EXPECT_EQ(reverted.status, 500);
  EXPECT_TRUE(reverted.body.starts_with("failed to hydrate before revert")) << reverted.body;
  EXPECT_TRUE(placeholder::IsPlaceholderFromPath(path("lost.txt")).value_or(false));

  placeholderOf("empty.txt", fileEntry(), 0);  // nothing to fill
  EXPECT_EQ(putPath("/placeholder/revert", path("empty.txt"), true).status, 200);
  EXPECT_FALSE(placeholder::IsPlaceholderFromPath(path("empty.txt")).value_or(true));
}

TEST_F(HttpServerInTheWorld, OneRestoreOfAPathRunsAtATime) {
  const std::string held = path("held.txt");
  ASSERT_TRUE(fs::WriteFile(held, "kept open by an editor"));
  auto wide = *win32::ToWide(held);
  win32::HANDLE editor = win32::CreateFileW(wide.c_str(), win32::GENERIC_READ, win32::FILE_SHARE_READ, nullptr,
                                            win32::OPEN_EXISTING, win32::FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(editor, win32::INVALID_HANDLE_VALUE);
  auto first = std::async(std::launch::async, [&] { return putPath("/placeholder/restore", held, true); });
  ASSERT_TRUE(zx::testing::WaitFor([&] { return user->DashboardJobTracker.Load({"restore", held}).has_value(); }));
  auto second = putPath("/placeholder/restore", held, true);
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.body, "Restore already in progress for this path\n");
  win32::CloseHandle(editor);
  auto done = first.get();
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["http_status"], 200);
  const std::string backup = done.json()["back_up_path"];
  EXPECT_EQ(fs::ReadFile(backup).value_or(""), "kept open by an editor");

  ASSERT_TRUE(fs::WriteFile(held, "again"));
  auto again = putPath("/placeholder/restore", held, true);
  EXPECT_EQ(again.status, 200) << again.body;

  auto inside = put("/placeholder/restore", {{"path", held}, {"user_id", kDemoUser}, {"backup_dir", syncRoot()}});
  EXPECT_EQ(inside.status, 400);
  auto notFolder = put("/placeholder/restore", {{"path", held}, {"user_id", kDemoUser}, {"backup_dir", backup}});
  EXPECT_EQ(notFolder.body, "Backup dir " + backup + " is not a directory\n");
}

TEST_F(HttpServerInTheWorld, CorruptModesAndTheSyncRootConnectionRoutes) {
  placeholderOf("bent.txt", fileEntry(), 0);
  const auto before = placeholder::EntryInfoFromPath(path("bent.txt")).value();
  auto bent = put("/placeholder/corrupt", {{"path", path("bent.txt")},
                                           {"user_id", kDemoUser},
                                           {"corrupt_mode", "entry_uuid, has_been_created_on_server"}});
  ASSERT_EQ(bent.status, 200) << bent.body;
  const auto after = placeholder::EntryInfoFromPath(path("bent.txt")).value();
  EXPECT_NE(after.Info.EntryUUID, before.Info.EntryUUID);
  EXPECT_EQ(after.Info.HasBeenCreatedOnServer, "0");
  EXPECT_EQ(after.Info.CollUUID, before.Info.CollUUID);
  auto empty = put("/placeholder/corrupt", {{"path", path("bent.txt")}, {"user_id", kDemoUser}, {"corrupt_mode", ",,"}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "unsupported corrupt placeholder mode \"\"\n");

  for (int i = 0; i < 2; ++i) {
    auto disconnected = put("/sync_root/disconnect", {{"user_id", kDemoUser}});
    EXPECT_EQ(disconnected.status, 200) << disconnected.body;
    EXPECT_TRUE(user->IsSyncRootConnectionPaused());
  }
  auto reconnected = put("/sync_root/reconnect", {{"user_id", kDemoUser}});
  EXPECT_EQ(reconnected.status, 200) << reconnected.body;
  EXPECT_FALSE(user->IsSyncRootConnectionPaused());
  auto key = user->GetConnectionKey();
  ASSERT_TRUE(key);
  connectionKey = *key;  // the fixture disconnects the connection that is current
}

// The rescan route holds its request until the rescan has ended; rescans of one user wait for
// each other.
TEST_F(HttpServerInTheWorld, RescansOfOneUserAnswerOnceEachHasRun) {
  ASSERT_TRUE(fs::WriteFile(path("plain.txt"), "never announced"));
  auto first = std::async(std::launch::async, [&] { return put("/user/rescan", {{"user_id", kDemoUser}}); });
  auto second = std::async(std::launch::async, [&] { return put("/user/rescan", {{"user_id", kDemoUser}}); });
  for (auto* answer : {&first, &second}) {
    auto reply = answer->get();
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "");
  }
  auto after = put("/user/rescan", {{"user_id", kDemoUser}});
  EXPECT_EQ(after.status, 200) << after.body;
  auto unknown = put("/user/rescan", {{"user_id", "nobody@zembrix.test"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_TRUE(unknown.body.starts_with("failed to extract user context")) << unknown.body;
}

}  // namespace
}  // namespace zx::skyfold::testing
