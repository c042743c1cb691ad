// A file's versions over HTTP from a daemon whose user store has not brought the user up: the
// keys come from the crypto service alone.

#include <gtest/gtest.h>

#include "drive/cli/daemon/user_daemon_fixture.hpp"

namespace zx::daemon {
namespace {

using collection::ID;

// Runs a second daemon beside the base class's one, started with an empty FakeUserStore, so
// requests that need a user brought up and requests that need only keys can be told apart against
// the same stored files.
class VersionRoutes : public testing::UserDaemon {
 protected:
  void SetUp() override {
    UserDaemon::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // second server would be started on a half-built fixture.
    if (HasFatalFailure()) return;
    withoutUsersConfig = configWith(false);
    withoutUsers = serve(*withoutUsersConfig, std::make_shared<testing::FakeUserStore>());
    ASSERT_TRUE(withoutUsers);
  }
  void TearDown() override {
    // Null when SetUp returned early.
    if (withoutUsers) withoutUsers->Stop();
    UserDaemon::TearDown();
  }
  Fields ids(const ID& file) { return {{"uid", kUserID}, {"collid", dc().URLEncode()}, {"fileid", file.URLEncode()}}; }

  // Declared before the server started from it, so it is destroyed after that server.
  std::unique_ptr<util::Config> withoutUsersConfig;
  std::unique_ptr<Server> withoutUsers;
};

TEST_F(VersionRoutes, AreListedReadBackAndRestoredForAUserTheStoreDoesNotServe) {
  const std::string content(300 * 1024, 'v');
  const ID file = touch(dc(), root(), "report.txt", content);
  emptyVersion(file);
  const std::size_t connections = standIn->Server().OpenConnections();
  // The 503 shows that this daemon really has no such user, which gives the later 200 answers
  // their meaning.
  EXPECT_EQ(putTo(*withoutUsers, "/file/info", ids(file)).result_int(), 503);

  auto listed = putTo(*withoutUsers, "/file/versions", ids(file));
  ASSERT_EQ(listed.result_int(), 200) << listed.body();
  const auto versions = nlohmann::json::parse(listed.body());
  // The 307200-byte upload and the version added by emptyVersion; the full one is expected at
  // index 0.
  ASSERT_EQ(versions.size(), 2u);
  ASSERT_EQ(versions[0]["size"], content.size());
  const std::string first = versions[0]["version"];

  auto withVersion = ids(file);
  withVersion.emplace_back("version", first);
  auto download = putTo(*withoutUsers, "/download/version", withVersion);
  ASSERT_EQ(download.result_int(), 200) << download.body();
  EXPECT_EQ(download[boost::beast::http::field::content_type], "application/octet-stream");
  EXPECT_TRUE(download.body() == content) << download.body().size();

  auto restored = putTo(*withoutUsers, "/restore/version", withVersion);
  ASSERT_EQ(restored.result_int(), 200) << restored.body();
  EXPECT_EQ(restored.body(), "OK");
  // Read through the other daemon, which does serve the user, so the restore is seen from outside
  // the one that did it.
  auto info = put("/file/info", ids(file));
  EXPECT_EQ(nlohmann::json::parse(info.body())["size"], content.size());

  EXPECT_EQ(putTo(*withoutUsers, "/download/version", ids(file)).body(), "missing version argument\n");
  // Every request's own client is gone once it is answered.
  EXPECT_TRUE(standIn->Server().WaitFor([&] { return standIn->Server().OpenConnections() == connections; }));
}

}  // namespace
}  // namespace zx::daemon
