// The provider's loopback interface over real HTTP, in front of the demo user's sync root with
// the daemon and the stand-ins behind it.

#include <stdlib.h>

#include <future>

#include <gtest/gtest.h>

#include "platform/win32/error.hpp"
#include "provider/usercontext/write_block.hpp"
#include "standins/editor/driver.hpp"
#include "tests/provider/http_server_world.hpp"

namespace zx::skyfold::testing {
namespace {

namespace fs = platform::fs;
namespace win32 = platform::win32;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// The tests send real requests to the loopback server that the fixture starts on a free port, and
// check both the reply and what it did to the files or to the running user. Server and test share
// one user object, so a test can prepare its trackers directly and read them back through a route,
// or call a route and look at the user afterwards. Requests that are held until their work ends
// are sent from a second thread. A test that replaces the sync root connection must hand the new
// key back to the fixture before teardown.
TEST_F(HttpServerInTheWorld, PingHostAndOriginRulesHoldInFrontOfTheRoutes) {
  EXPECT_EQ(put("/ping", {}).body, "pong");
  // The put helper sends no other method, so a connection of its own makes the GET that the route
  // refuses.
  net::testing::Conn conn(server->Port());
  EXPECT_EQ(conn.send(http::verb::get, "/ping").result_int(), 405u);
  EXPECT_EQ(put("/ping", {}, {{"Origin", kWebApp}}).status, 403);
  // A doubled slash is answered with a redirect and not served as the route itself.
  EXPECT_EQ(put("//ping", {}).status, 301);
  EXPECT_EQ(put("/ping", {}, {{"Host", "evil.test"}}).status, 403);

  // The origin that the ping route refused is let through to this route, which only reads, while
  // the dehydrate route, which changes a file, refuses it with an empty body. The origin rule
  // therefore differs by route.
  auto info = put("/placeholder/info", {{"path", syncRoot()}}, {{"Origin", kWebApp}});
  EXPECT_EQ(info.status, 200) << info.body;
  auto dehydrate = put("/placeholder/dehydrate", {{"path", syncRoot()}}, {{"Origin", kWebApp}});
  EXPECT_EQ(dehydrate.status, 403);
  EXPECT_EQ(dehydrate.body, "");

  // The helper URL-encodes form values, so the carriage return travels as %0D and is met only once
  // the server has decoded the form.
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
  // The reply is parsed as ordered JSON, which keeps the fields as they were sent, so the
  // comparison covers their order as well as their names. Plain JSON objects would sort the keys.
  for (auto& [k, v] : identity.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"entry_uuid", "parent_uuid", "maintainer_uuid", "coll_uuid",
                                            "drive_fstype", "root_dir_uuid", "linked_coll_uuid",
                                            "last_local_fs_update", "version", "has_been_created_on_server"}));
  // Searching the raw body shows that the flag is sent as the string "1" and not as a number or a
  // boolean.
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
  // A file that is no placeholder has no identity to report, so this route fails where the one
  // above answers false. Only the start of the message is compared, up to the error appended after
  // the path.
  auto plainInfo = putPath("/placeholder/info", path("plain.txt"));
  EXPECT_EQ(plainInfo.status, 500);
  EXPECT_TRUE(plainInfo.body.starts_with("failed to get placeholder info for path " + path("plain.txt") + ": "));
  // A missing file is an error and not a plain "false", so a caller can tell it from an ordinary
  // file.
  auto missing = putPath("/is_placeholder", path("missing.txt"));
  EXPECT_EQ(missing.status, 500);
  EXPECT_TRUE(missing.body.starts_with("failed to check if path is placeholder: ")) << missing.body;

  // Every path a route takes stays in a running user's sync root, after cleaning and in any case.
  for (const std::string& outside : {std::string("C:\\Users\\demo\\x.txt"), syncRoot() + "\\..\\x.txt",
                                     syncRoot() + "-other\\x.txt"}) {
    // The three paths fail for different reasons: one lies elsewhere, one starts with the root but
    // climbs out through "..", and one is a sibling whose name merely begins with the root's,
    // which a bare prefix comparison would accept. The reply quotes the path as it was sent,
    // before cleaning.
    auto refused = putPath("/placeholder/dehydrate", outside);
    EXPECT_EQ(refused.status, 400) << outside;
    EXPECT_EQ(refused.body, "path " + outside + " is outside the user's sync root\n");
    EXPECT_EQ(putPath("/placeholder/revert", outside, true).status, 400) << outside;
  }
  std::string upper = syncRoot();
  // The cast matters because toupper is undefined for negative values, which a plain char may
  // hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(putPath("/placeholder/info", upper).status, 200);
}

TEST_F(HttpServerInTheWorld, DehydrateRevertAndOnDemandPopulationAnswerWithTheirStates) {
  const std::string content = "the server's own bytes, not zeros";
  auto e = serverFile("kept.txt", content);
  hydrate("kept.txt", e, static_cast<std::int64_t>(content.size()));
  // The full size is checked first, so that the zero after the dehydrate shows data that really
  // went away.
  EXPECT_EQ(onDisk("kept.txt"), static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(putPath("/placeholder/dehydrate", path("kept.txt")).status, 200);
  EXPECT_EQ(onDisk("kept.txt"), 0);

  // Reverting a file with nothing on disk fills it from the daemon first: the plain file left
  // holds the server's bytes.
  auto reverted = putPath("/placeholder/revert", path("kept.txt"), true);
  ASSERT_EQ(reverted.status, 200) << reverted.body;
  // The fallback is true, so a failed query fails the check instead of passing for a plain file.
  // The tests below choose their fallbacks the same way.
  EXPECT_EQ(placeholder::IsPlaceholderFromPath(path("kept.txt")).value_or(true), false);
  EXPECT_EQ(fs::ReadFile(path("kept.txt")).value_or(""), content);

  // The sync root is a folder, so it is not turned away with 400 as the file below is, but
  // enabling population on it fails and gives 500.
  auto root = putPath("/placeholder/enable_population_on_demand", syncRoot(), true);
  EXPECT_EQ(root.status, 500);
  EXPECT_EQ(root.body, "Failed to enable population on demand for path " + syncRoot() + "\n");
  auto file = putPath("/placeholder/enable_population_on_demand", path("kept.txt"), true);
  EXPECT_EQ(file.status, 400);
  EXPECT_EQ(file.body, "Path " + path("kept.txt") + " is not a directory\n");
}

TEST_F(HttpServerInTheWorld, ARevertThatCannotFillTheFileLeavesThePlaceholder) {
  auto e = fileEntry();  // never stored on the server: the daemon has no blocks for it
  // The placeholder claims 12 bytes with none on disk, so the revert has to fetch them first and
  // cannot. It must then stop before it turns the placeholder into a plain file that lacks its
  // data.
  placeholderOf("lost.txt", e, 12);
  auto reverted = putPath("/placeholder/revert", path("lost.txt"), true);
  EXPECT_EQ(reverted.status, 500);
  EXPECT_TRUE(reverted.body.starts_with("failed to hydrate before revert")) << reverted.body;
  EXPECT_TRUE(placeholder::IsPlaceholderFromPath(path("lost.txt")).value_or(false));

  // This identity is unknown to the server too, but with a size of zero the revert needs no data
  // from the daemon and succeeds.
  placeholderOf("empty.txt", fileEntry(), 0);  // nothing to fill
  EXPECT_EQ(putPath("/placeholder/revert", path("empty.txt"), true).status, 200);
  EXPECT_FALSE(placeholder::IsPlaceholderFromPath(path("empty.txt")).value_or(true));
}

TEST_F(HttpServerInTheWorld, OneRestoreOfAPathRunsAtATime) {
  const std::string held = path("held.txt");
  ASSERT_TRUE(fs::WriteFile(held, "kept open by an editor"));
  auto wide = *win32::ToWide(held);
  // The handle shares reading only, so Windows lets nobody rename or delete the file while it is
  // open. That keeps the first restore unfinished for as long as the test needs.
  win32::HANDLE editor = win32::CreateFileW(wide.c_str(), win32::GENERIC_READ, win32::FILE_SHARE_READ, nullptr,
                                            win32::OPEN_EXISTING, win32::FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(editor, win32::INVALID_HANDLE_VALUE);
  // Sent from another thread because the reply does not come until the restore has ended.
  auto first = std::async(std::launch::async, [&] { return putPath("/placeholder/restore", held, true); });
  // Once the tracker holds the path, the first request is known to own it. Without this wait the
  // second request could get there first and the two replies would change places.
  ASSERT_TRUE(zx::testing::WaitFor([&] { return user->DashboardJobTracker.Load({"restore", held}).has_value(); }));
  auto second = putPath("/placeholder/restore", held, true);
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.body, "Restore already in progress for this path\n");
  // The close must come before get(), which blocks until the first restore has replied, and that
  // restore is waiting for the file.
  win32::CloseHandle(editor);
  auto done = first.get();
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["http_status"], 200);
  const std::string backup = done.json()["back_up_path"];
  EXPECT_EQ(fs::ReadFile(backup).value_or(""), "kept open by an editor");

  // A new file under the same path can be restored again, which shows that the finished restore
  // has given up its claim on the path.
  ASSERT_TRUE(fs::WriteFile(held, "again"));
  auto again = putPath("/placeholder/restore", held, true);
  EXPECT_EQ(again.status, 200) << again.body;

  // A backup folder within the sync root is refused. The next request names the earlier backup,
  // which exists but is a file, and so reaches the folder check.
  auto inside = put("/placeholder/restore", {{"path", held}, {"user_id", kDemoUser}, {"backup_dir", syncRoot()}});
  EXPECT_EQ(inside.status, 400);
  auto notFolder = put("/placeholder/restore", {{"path", held}, {"user_id", kDemoUser}, {"backup_dir", backup}});
  EXPECT_EQ(notFolder.body, "Backup dir " + backup + " is not a directory\n");
}

TEST_F(HttpServerInTheWorld, CorruptModesAndTheSyncRootConnectionRoutes) {
  placeholderOf("bent.txt", fileEntry(), 0);
  const auto before = placeholder::EntryInfoFromPath(path("bent.txt")).value();
  // The modes are a comma-separated list, and the blank after the comma does not stop the second
  // one from being recognised. Only the named fields change: the collection's UUID, which is not
  // listed, stays as it was.
  auto bent = put("/placeholder/corrupt", {{"path", path("bent.txt")},
                                           {"user_id", kDemoUser},
                                           {"corrupt_mode", "entry_uuid, has_been_created_on_server"}});
  ASSERT_EQ(bent.status, 200) << bent.body;
  const auto after = placeholder::EntryInfoFromPath(path("bent.txt")).value();
  EXPECT_NE(after.Info.EntryUUID, before.Info.EntryUUID);
  EXPECT_EQ(after.Info.HasBeenCreatedOnServer, "0");
  EXPECT_EQ(after.Info.CollUUID, before.Info.CollUUID);
  // Two commas yield only empty names, and an empty name is refused as an unsupported mode instead
  // of being skipped.
  auto empty = put("/placeholder/corrupt", {{"path", path("bent.txt")}, {"user_id", kDemoUser}, {"corrupt_mode", ",,"}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "unsupported corrupt placeholder mode \"\"\n");

  // The second round disconnects a connection that is already paused, which must answer 200 again
  // and leave it paused.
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
  // Both requests are started before either answer is read, so they can overlap on the server.
  auto first = std::async(std::launch::async, [&] { return put("/user/rescan", {{"user_id", kDemoUser}}); });
  auto second = std::async(std::launch::async, [&] { return put("/user/rescan", {{"user_id", kDemoUser}}); });
  // The loop goes over pointers because futures cannot be copied into a list.
  for (auto* answer : {&first, &second}) {
    auto reply = answer->get();
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "");
  }
  // One more rescan after the overlapping pair shows that neither of them left the user blocked.
  auto after = put("/user/rescan", {{"user_id", kDemoUser}});
  EXPECT_EQ(after.status, 200) << after.body;
  auto unknown = put("/user/rescan", {{"user_id", "nobody@zembrix.test"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_TRUE(unknown.body.starts_with("failed to extract user context")) << unknown.body;
}

// The overview of the running user as the diagnostics page shows it: a file an editor holds open
// is counted as being edited, a file blocked for both causes is write-blocked and read-only, and
// paths are shown as text, never as markup.
TEST_F(HttpServerInTheWorld, TheOverviewShowsTheUsersFilesInSpecialStates) {
  auto& trackers = *user->Trackers;
  const std::string edited = hydrated("edited.txt", "held by an editor", fileEntry());
  zx::editor::UseControlDir(dir.path() + "/editor-control");
  // The editor stays open until the last line of the test, so the file still counts as being
  // edited when both pages are fetched.
  auto editor = zx::editor::Editor::Open(zx::editor::EditorProgram(), edited);
  ASSERT_TRUE(editor) << editor.error().message();
  // A server update finds the file in use and waits for its close.
  auto standard = placeholder::StandardInfoFromPath(edited);
  ASSERT_TRUE(standard) << standard.error().message();
  // The call reports success although the file is in use. The entry in the FileEditing tracker,
  // checked next, is the sign that the update was put off.
  ASSERT_TRUE(placeholder::DehydrateAndUpdate(edited, trackers, *standard, identityOf(edited), zx::log::Entry(), {}));
  ASSERT_TRUE(trackers.FileEditing.Load(edited).has_value());

  const std::string blocked = hydrated("blocked.txt", "blocked", fileEntry());
  // Both causes go on one path, so the write-blocked and read-only counts below stay at 1 each.
  // The locking user's name given here is looked for in the page later.
  ASSERT_TRUE(usercontext::AddWriteBlockedCause(blocked, osutil::WriteBlockCause::ZembrixLock, trackers, "t-2",
                                                zx::log::Entry(), {usercontext::WithLockedByUserID("other@zembrix.test")}));
  ASSERT_TRUE(usercontext::AddWriteBlockedCause(blocked, osutil::WriteBlockCause::NoZembrixWriteAccess, trackers,
                                                "t-3", zx::log::Entry()));
  // The path goes straight into the tracker without a file behind it, since Windows allows no
  // angle brackets in file names.
  trackers.PreventAddACLTracker->Store(path("<script>alert(1)</script>"));

  auto overview = get("/telemetry?view=overview&user=" + url::query_escape(kDemoUser));
  ASSERT_EQ(overview.status, 200) << overview.body;
  const std::string& page = overview.body;
  auto count = [&](const std::string& label) {
    // The row is the markup up to the value, and the text from its end to the next "<" is the
    // count. For a value followed by "1</span>" the result is "1"; a label that is not on the page
    // gives "none", which no expected number matches.
    const std::string row = "<span class=\"label\">" + label + "</span><span class=\"value\">";
    const auto at = page.find(row);
    return at == std::string::npos ? std::string("none") : page.substr(at + row.size(), page.find('<', at + row.size()) - at - row.size());
  };
  EXPECT_EQ(count("Edit"), "1");
  EXPECT_EQ(count("Write Blocked"), "1");
  EXPECT_EQ(count("Read Only"), "1");
  EXPECT_EQ(count("View Only"), "1");
  EXPECT_EQ(count("Pending Creates"), "0");
  for (std::string part : {"Files Being Edited (1)", "data-collapse-id=\"files-edited\"", "Write Blocked Files (1)",
                           "Read Only Files (1)", "View Only Files (1)", "data-collapse-id=\"files-read-only\"",
                           "other@zembrix.test", "No active upload job", "No active update job"})
    EXPECT_NE(page.find(part), std::string::npos) << part;
  // Both causes, under both headings.
  const auto causes = page.find("ZembrixLock, NoZembrixWriteAccess") != std::string::npos
                          ? std::string("ZembrixLock, NoZembrixWriteAccess")
                          : std::string("NoZembrixWriteAccess, ZembrixLock");
  const auto first = page.find(causes);
  ASSERT_NE(first, std::string::npos) << page;
  // Searching from one character past the first hit finds a second listing of the same causes, as
  // the one file must appear under two headings.
  EXPECT_NE(page.find(causes, first + 1), std::string::npos) << page;
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  // This goes with the check above, which alone would also pass if the page left the path out
  // altogether.
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << page;

  // The page frame opens on the one user, with its overview in the panel and the tabs enabled.
  auto frame = get("/telemetry");
  ASSERT_EQ(frame.status, 200) << frame.body;
  EXPECT_NE(frame.body.find("data-selected-user=\"" + kDemoUser + "\""), std::string::npos);
  EXPECT_NE(frame.body.find("data-user-id=\"" + kDemoUser + "\""), std::string::npos);
  EXPECT_NE(frame.body.find("Files Being Edited (1)"), std::string::npos);
  EXPECT_EQ(frame.body.find(" disabled>"), std::string::npos);
  EXPECT_EQ(frame.body.find("Select a user to view telemetry data"), std::string::npos);
  EXPECT_TRUE(editor->Close());
}

// The overview's cancel reaches the daemon only from the page itself.
TEST_F(HttpServerInTheWorld, TheCancelOfAFileJobNeedsThePagesMark) {
  // One random UUID serves as both collection and entry, so the target is well formed but names no
  // job that the test has started.
  const std::string id = uuid::format(uuid::random_v4());
  const std::string target = "/telemetry/cancel-file-job?coll_id=" + id + "&entry_id=" + id +
                             "&file_path=x&file_op=UPLOAD&user_id=" + url::query_escape(kDemoUser);
  // Without the HX-Request header the request is refused, and the next line shows that the header
  // is not enough when the browser reports another site as the sender.
  EXPECT_EQ(get(target).status, 403);
  EXPECT_EQ(get(target, {{"HX-Request", "true"}, {"Sec-Fetch-Site", "cross-site"}}).status, 403);
  // A bad parameter is answered with 200 and an error text in the markup, because htmx by default
  // does not swap the body of an error status into the page.
  auto bad = get("/telemetry/cancel-file-job?coll_id=abc", {{"HX-Request", "true"}});
  EXPECT_EQ(bad.status, 200);
  EXPECT_NE(bad.body.find("#dc2626"), std::string::npos) << bad.body;
  EXPECT_NE(bad.body.find(">invalid coll_id parameter"), std::string::npos) << bad.body;
  auto sent = get(target, {{"HX-Request", "true"}, {"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(sent.status, 200);
  // Either answer will do, as there is no such job to cancel. What counts is that the request got
  // past the header checks and was tried.
  EXPECT_TRUE(sent.body.find("Cancel request sent successfully") != std::string::npos ||
              sent.body.find("failed to cancel file job") != std::string::npos)
      << sent.body;
}

}  // namespace
}  // namespace zx::skyfold::testing
