// The shell extension's routes over real HTTP: the links and lock state of items of the demo
// user's sync root, and lock and unlock of files, with the daemon and the stand-ins behind.

#include <future>
#include <mutex>

#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/net/form.hpp"
#include "common/net/http_server.hpp"
#include "provider/shell_extension_interface/httpserver/httptype/httptype.hpp"
#include "tests/provider/http_server_world.hpp"

namespace zx::skyfold::testing {
namespace {

using namespace std::chrono_literals;

const std::string kInfo = "/shellextension/placeholder/info/get";
const std::string kLock = "/shellextension/placeholder/file/lock";
const std::string kUnlock = "/shellextension/placeholder/file/unlock";
const std::string kPublic = "https://drive.zembrix.com/drive";
const std::string kUser = "demo%40zembrix.test";
// Nothing listens here: a call to the drive client at this address fails.
const std::string kNoDaemon = "http://127.0.0.1:1";

class ShellRoutesInTheWorld : public HttpServerInTheWorld {
 protected:
  void TearDown() override {
    if (user) user->ZxConfig = zxConfig;
    HttpServerInTheWorld::TearDown();
  }

  std::string local() const { return kWebApp + "/drive"; }
  std::string coll() const { return uuid::format(userInfo->DefaultCollUUID); }
  std::string rootDir() const { return uuid::format(userInfo->RootDirUUID); }

  httptype::PlaceholderURL linksOf(const std::string& target) const {
    auto reply = putPath(kInfo, target, true);
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    if (reply.status != 200) return {};
    return reply.json().get<httptype::PlaceholderURL>();
  }

  // A plain folder of the default collection (no linked collection) in `parent`.
  cldapi::EntryInfoRequest folder(const std::string& rel, std::optional<uuid::Bytes> parent = {}) const {
    auto e = entryOfKind("DIR", parent);
    e.Info.LinkedCollUUID = {};
    placeholderOf(rel, e, 0);
    return e;
  }

};

TEST_F(ShellRoutesInTheWorld, TheSyncRootInAnyLetterCaseLinksToTheRootWithoutAskingTheDaemon) {
  user->ZxConfig.DriveDaemonAddr = kNoDaemon;
  std::string upper = syncRoot();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& root : {syncRoot(), upper, syncRoot() + "\\."}) {
    auto reply = putPath(kInfo, root, true);
    ASSERT_EQ(reply.status, 200) << root << ": " << reply.body;
    EXPECT_EQ(reply.body, "{\"ViewURL\":\"" + local() + "/root?user_id=" + kUser + "\",\"ShareURL\":\"\",\"CopyLinkURL\":\"" +
                              kPublic + "/root\",\"IsLocked\":false,\"LockedBy\":\"\",\"FSType\":\"DIR\"}\n");
  }
}

TEST_F(ShellRoutesInTheWorld, FilesLinkToTheirFolderAndTellWhoHoldsTheirLock) {
  const auto e = serverFile("report.txt", "quarterly figures");
  const std::string entry = uuid::format(e.Info.EntryUUID);
  auto links = linksOf(path("report.txt"));
  EXPECT_EQ(links.ViewURL, fmt::format("{}/{}/{}/{}/f?user_id={}", local(), coll(), rootDir(), entry, kUser));
  EXPECT_EQ(links.CopyLinkURL, fmt::format("{}/{}/{}/{}/f", kPublic, coll(), rootDir(), entry));
  EXPECT_EQ(links.ShareURL, "");
  EXPECT_EQ(links.FSType, "FILE");
  EXPECT_FALSE(links.IsLocked);
  EXPECT_EQ(links.LockedBy, "");

  ASSERT_TRUE(lockAs(e, "bob@zembrix.test"));
  links = linksOf(path("report.txt"));
  EXPECT_TRUE(links.IsLocked);
  EXPECT_EQ(links.LockedBy, "bob@zembrix.test");

  // At the top of its collection a file takes its collection's root folder for its folder.
  auto top = uploadedFile("top.txt", userInfo->RootDirUUID, "at the top");
  top.Info.ParentUUID = {};
  top.Info.MaintainerUUID = top.Info.EntryUUID;  // only its own maintainer has no parent
  placeholderOf("top.txt", top, 10);
  links = linksOf(path("top.txt"));
  const std::string topEntry = uuid::format(top.Info.EntryUUID);
  EXPECT_EQ(links.ViewURL, fmt::format("{}/{}/{}/{}/f?user_id={}", local(), coll(), rootDir(), topEntry, kUser));
  EXPECT_EQ(links.CopyLinkURL, fmt::format("{}/{}/{}/{}/f", kPublic, coll(), rootDir(), topEntry));

  // A file the server does not know: the lock cannot be asked for.
  placeholderOf("unknown.txt", fileEntry(), 3);
  auto unknown = putPath(kInfo, path("unknown.txt"), true);
  EXPECT_EQ(unknown.status, 500);
  EXPECT_TRUE(unknown.body.starts_with("failed to generate placeholder URL: failed to get file lock info: "))
      << unknown.body;
}

TEST_F(ShellRoutesInTheWorld, FoldersGetShareLinksExceptTheDownloadsFolderAtTheTop) {
  user->ZxConfig.DriveDaemonAddr = kNoDaemon;  // folders never ask for a lock
  const auto archive = folder("Archive");
  const std::string entry = uuid::format(archive.Info.EntryUUID);
  auto reply = putPath(kInfo, path("Archive"), true);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The JSON keeps the links as they are.
  EXPECT_NE(reply.body.find("&user_id=" + kUser), std::string::npos) << reply.body;
  auto links = reply.json().get<httptype::PlaceholderURL>();
  EXPECT_EQ(links.ViewURL, fmt::format("{}/{}/{}/d?user_id={}", local(), coll(), entry, kUser));
  EXPECT_EQ(links.CopyLinkURL, fmt::format("{}/{}/{}/d", kPublic, coll(), entry));
  EXPECT_EQ(links.ShareURL, fmt::format("{}/{}/{}/d?share={}&user_id={}", local(), coll(), rootDir(), entry, kUser));
  EXPECT_FALSE(links.IsLocked);
  EXPECT_EQ(links.FSType, "DIR");

  auto top = entryOfKind("DIR", uuid::Bytes{});
  top.Info.LinkedCollUUID = {};
  top.Info.MaintainerUUID = top.Info.EntryUUID;
  placeholderOf("Top", top, 0);
  EXPECT_EQ(linksOf(path("Top")).ShareURL,
            fmt::format("{}/root?share={}&user_id={}", local(), uuid::format(top.Info.EntryUUID), kUser));

  folder("zembrix DOWNLOADS");
  EXPECT_EQ(linksOf(path("zembrix DOWNLOADS")).ShareURL, "");
  EXPECT_NE(linksOf(path("zembrix DOWNLOADS")).ViewURL, "");
  folder("Archive\\Zembrix Downloads", archive.Info.EntryUUID);
  EXPECT_NE(linksOf(path("Archive\\Zembrix Downloads")).ShareURL, "");

  // A link folder's pages are those of the linked collection's root folder.
  auto link = entryOfKind("LINK");
  link.Info.LinkedCollUUID = uuid::random_v4();
  link.Info.RootDirUUID = uuid::random_v4();
  placeholderOf("Team", link, 0);
  links = linksOf(path("Team"));
  const std::string linked = uuid::format(link.Info.LinkedCollUUID), linkedRoot = uuid::format(link.Info.RootDirUUID);
  EXPECT_EQ(links.ViewURL, fmt::format("{}/{}/{}/d?user_id={}", local(), linked, linkedRoot, kUser));
  EXPECT_EQ(links.CopyLinkURL, fmt::format("{}/{}/{}/d", kPublic, linked, linkedRoot));
  EXPECT_EQ(links.FSType, "LINK");
}

TEST_F(ShellRoutesInTheWorld, FormAndIdentityFailuresAnswerBeforeAnyLink) {
  auto missing = put(kInfo, {{"user_id", kDemoUser}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "missing path argument\n");
  auto stranger = put(kLock, {{"path", path("a.txt")}, {"user_id", "nobody@zembrix.test"}});
  EXPECT_EQ(stranger.status, 400);
  EXPECT_EQ(stranger.body, "user with ID nobody@zembrix.test not found in users context map\n");
  auto outside = putPath(kUnlock, "C:\\Users\\demo\\a.txt", true);
  EXPECT_EQ(outside.status, 400);
  ASSERT_TRUE(platform::fs::WriteFile(path("plain.txt"), "no identity"));
  for (const auto& route : {kInfo, kLock, kUnlock}) {
    auto plain = putPath(route, path("plain.txt"), true);
    EXPECT_EQ(plain.status, 500) << route;
    EXPECT_TRUE(plain.body.starts_with("failed to get placeholder info for path " + path("plain.txt") + ": "))
        << route << ": " << plain.body;
  }
}

TEST_F(ShellRoutesInTheWorld, LocksOfTheDefaultCollectionStayLocal) {
  user->ZxConfig.DriveDaemonAddr = kNoDaemon;
  placeholderOf("mine.txt", fileEntry(), 4);
  EXPECT_EQ(putPath(kLock, path("mine.txt"), true).status, 200);
  EXPECT_EQ(putPath(kUnlock, path("mine.txt"), true).status, 200);
}

TEST_F(ShellRoutesInTheWorld, AFileOfAnotherCollectionIsLockedAndUnlockedOnTheServer) {
  const auto [collID, rootID, e] = fileOfAnotherCollection("plan.txt", "the plan");

  auto locked = putPath(kLock, path("plan.txt"), true);
  ASSERT_EQ(locked.status, 200) << locked.body;
  EXPECT_EQ(locked.body, "");
  auto holder = drivehttp::GetFileLockUserID(Context(), collID, e.Info.EntryUUID, daemonAddr(), kDemoUser);
  ASSERT_TRUE(holder) << holder.error().message();
  EXPECT_EQ(*holder, kDemoUser);
  auto links = linksOf(path("plan.txt"));
  EXPECT_TRUE(links.IsLocked);
  EXPECT_EQ(links.LockedBy, kDemoUser);
  EXPECT_EQ(links.ViewURL, fmt::format("{}/{}/{}/{}/f?user_id={}", local(), uuid::format(collID),
                                       uuid::format(rootID), uuid::format(e.Info.EntryUUID), kUser));

  ASSERT_EQ(putPath(kUnlock, path("plan.txt"), true).status, 200);
  EXPECT_EQ(drivehttp::GetFileLockUserID(Context(), collID, e.Info.EntryUUID, daemonAddr(), kDemoUser).value_or("?"),
            "");
}

// A drive client that refuses every lock with a conflict, and records what it was sent.
TEST_F(ShellRoutesInTheWorld, ARefusedLockAnswers500WithTheDriveClientsStatusAndText) {
  net::HttpServer refusing;
  std::mutex mu;
  net::FormValues sent;
  refusing.Handle("PUT", "/lock", [&](const net::HttpRequest& request) {
    std::lock_guard lock(mu);
    if (auto form = net::ParseBodyForm(request)) sent = form->values;
    return net::HttpResponse::Text(409, "file is locked by bob@zembrix.test\n");
  });
  ASSERT_TRUE(refusing.Start());
  user->ZxConfig.DriveDaemonAddr = refusing.base_url();

  auto e = fileEntry();
  e.Info.CollUUID = uuid::random_v4();
  placeholderOf("theirs.txt", e, 5);
  auto refused = putPath(kLock, path("theirs.txt"), true);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "failed to lock or unlock file " + path("theirs.txt") +
                              ": endpoint /lock call failed with status 409. Body: file is locked by bob@zembrix.test\n\n");
  std::lock_guard lock(mu);
  std::map<std::string, std::string> fields(sent.begin(), sent.end());
  EXPECT_EQ(fields["uid"], kDemoUser);
  EXPECT_EQ(fields["collid"], drivehttp::Base64URL(e.Info.CollUUID));
  EXPECT_EQ(fields["eid"], drivehttp::Base64URL(e.Info.EntryUUID));
  refusing.Stop();
}

// The lock call runs under the request's context: a shell extension that gives up ends it.
TEST_F(ShellRoutesInTheWorld, AShellExtensionThatHangsUpEndsItsLockCall) {
  net::HttpServer holding;
  std::promise<void> arrived;
  std::promise<bool> abandoned;
  holding.Handle("PUT", "/lock", [&](const net::HttpRequest& request) {
    arrived.set_value();
    abandoned.set_value(request.ctx.wait_for(30s));
    return net::HttpResponse::Text(200, "OK");
  });
  ASSERT_TRUE(holding.Start());
  user->ZxConfig.DriveDaemonAddr = holding.base_url();
  auto e = fileEntry();
  e.Info.CollUUID = uuid::random_v4();
  placeholderOf("slow.txt", e, 5);
  {
    net::testing::Conn conn(server->Port());
    const std::string body = "path=" + url::query_escape(path("slow.txt")) + "&user_id=" + url::query_escape(kDemoUser);
    const std::string request = fmt::format(
        "PUT {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: {}\r\n\r\n{}",
        kLock, server->Port(), body.size(), body);
    boost::asio::write(conn.socket(), boost::asio::buffer(request));
    ASSERT_EQ(arrived.get_future().wait_for(30s), std::future_status::ready);
  }
  auto ended = abandoned.get_future();
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(ended.get());
  holding.Stop();
}

}  // namespace
}  // namespace zx::skyfold::testing
