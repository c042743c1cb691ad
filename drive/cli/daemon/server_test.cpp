#include "drive/cli/daemon/server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/net/test_conn.hpp"
#include "drive/cli/daemon/test_support.hpp"
#include "drive/filesync_daemon/csclient/test_config.hpp"
#include "drive/filesync_daemon/testutil/test_keys.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "standins/collection_server/backend_server.hpp"

namespace zx::daemon {
namespace {

namespace http = boost::beast::http;
using net::testing::Conn;

struct Daemon {
  zx::testing::TestDir dir{"daemon-server"};
  std::unique_ptr<util::Config> config;
  std::shared_ptr<testing::FakeUserStore> users = std::make_shared<testing::FakeUserStore>();
  std::unique_ptr<Server> server;

  explicit Daemon(const std::string& mode,
                  std::shared_ptr<userkeys::UserKeySource> uks = userkeys::NewUserKeysCryptoSource("http://127.0.0.1:1"),
                  std::string address = "127.0.0.1:0")
      : config(testing::daemonConfig(mode, dir.path(), std::move(address))) {
    auto started = Server::Start(*config, std::make_unique<DaemonEnv>(*config, users, std::move(uks)));
    EXPECT_TRUE(started) << started.error().message();
    if (started) server = std::move(*started);
  }
  Conn conn() { return Conn(server->Port()); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server->Port()); }
};

TEST(DaemonServer, PortZeroBecomesTheDaemonAddressEverywhere) {
  Daemon d("dev");
  ASSERT_NE(d.server->Port(), 0);
  EXPECT_EQ(d.server->Address(), "127.0.0.1:" + std::to_string(d.server->Port()));
  EXPECT_EQ(d.config->DaemonAddress(), d.server->Address());
  auto doc = d.conn().send(http::verb::get, "/swagger/doc.json");
  EXPECT_EQ(doc.result_int(), 200);
  auto parsed = nlohmann::json::parse(doc.body());
  EXPECT_EQ(parsed["host"], d.server->Address());
  EXPECT_EQ(parsed["info"]["title"], "Zembrix Drive API");
  EXPECT_EQ(parsed["swagger"], "2.0");
  EXPECT_TRUE(parsed["paths"].contains("/upgrade/collection"));
  // The daemon's own address is an allowed origin.
  auto res = d.conn().send(http::verb::get, "/ping", "", {{"Origin", d.origin()}});
  EXPECT_EQ(res["Access-Control-Allow-Origin"], d.origin());
}

TEST(DaemonServer, FrontRefusesForeignHostsAndOriginsAndAnswersPreflights) {
  Daemon d("dev");
  const std::string web(testing::kWebApp);
  struct Case {
    std::string label;
    http::verb method;
    std::string target;
    Conn::Fields fields;
    int status;
    std::string body;
    bool cors;
  };
  const std::string port = std::to_string(d.server->Port());
  const std::vector<Case> cases = {
      {"ping", http::verb::get, "/ping", {}, 200, "pong", false},
      {"ping by localhost", http::verb::get, "/ping", {{"Host", "localhost:" + port}}, 200, "pong", false},
      {"ping from the web app", http::verb::get, "/ping", {{"Origin", web}}, 200, "pong", true},
      {"put ping", http::verb::put, "/ping", {}, 405, "", false},
      {"get of a put route", http::verb::get, "/test/user/ready", {}, 405, "", false},
      {"unrouted", http::verb::put, "/no/such/route", {}, 404, "404 page not found\n", false},
      {"not below the prefix", http::verb::get, "/swagger", {}, 404, "404 page not found\n", false},
      {"preflight anywhere", http::verb::options, "/no/such/route", {{"Origin", web}}, 200, "", true},
      {"preflight without origin", http::verb::options, "/x", {}, 200, "", false},
      {"origin with a slash", http::verb::options, "/x", {{"Origin", web + "/"}}, 403, "", false},
      {"origin in capitals", http::verb::get, "/ping", {{"Origin", "HTTP://127.0.0.1:2003"}}, 403, "", false},
      {"foreign origin", http::verb::put, "/test/user/ready", {{"Origin", "http://evil.test"}}, 403, "", false},
      {"foreign host", http::verb::get, "/ping", {{"Host", "evil.test"}}, 403, "", false},
      {"rebound host", http::verb::get, "/ping", {{"Host", "evil.test:" + port}}, 403, "", false},
      {"other port", http::verb::get, "/ping", {{"Host", "127.0.0.1:1"}}, 403, "", false},
      {"no host", http::verb::get, "/ping", {{"Host", ""}}, 403, "", false},
  };
  auto client = d.conn();
  for (const auto& c : cases) {
    auto res = client.send(c.method, c.target, "", c.fields);
    EXPECT_EQ(res.result_int(), c.status) << c.label;
    EXPECT_EQ(res.body(), c.body) << c.label;
    if (c.cors) {
      EXPECT_EQ(res["Access-Control-Allow-Methods"], "OPTIONS, PUT") << c.label;
      EXPECT_EQ(res["Access-Control-Allow-Headers"], "Accept, Content-Type, Content-Length, Accept-Encoding") << c.label;
      EXPECT_EQ(res["Access-Control-Allow-Origin"], web) << c.label;
    } else {
      EXPECT_EQ(res.count("Access-Control-Allow-Origin"), 0u) << c.label;
    }
  }
}

// In a container the daemon binds every interface and is reached under the container's own
// names and addresses: any Host is taken there, while the Origin check stands; a loopback
// daemon of the same mode keeps the strict Host check.
TEST(DaemonServer, AContainersDaemonTakesAnyHostButStillRefusesForeignOrigins) {
  Daemon container("docker_prod", userkeys::NewUserKeysCryptoSource("http://127.0.0.1:1"), "0.0.0.0:0");
  ASSERT_TRUE(container.server);
  const std::string port = std::to_string(container.server->Port());
  struct Case {
    Conn::Fields fields;
    int status;
  };
  const Case cases[] = {
      {{{"Host", "127.0.0.1:" + port}}, 200},
      {{{"Host", "drive-container:" + port}}, 200},
      {{{"Host", "172.17.0.5:" + port}}, 200},
      {{{"Host", "drive-container:" + port}, {"Origin", std::string(testing::kWebApp)}}, 200},
      {{{"Host", "drive-container:" + port}, {"Origin", "http://evil.test"}}, 403},
  };
  for (const auto& c : cases) {
    auto res = container.conn().send(http::verb::get, "/ping", "", c.fields);
    EXPECT_EQ(res.result_int(), c.status) << c.fields.front().second << " " << c.fields.size();
  }

  Daemon loopback("docker_prod");
  ASSERT_TRUE(loopback.server);
  const std::string loopPort = std::to_string(loopback.server->Port());
  EXPECT_EQ(loopback.conn().send(http::verb::get, "/ping", "", {{"Host", "drive-container:" + loopPort}}).result_int(),
            403);
  EXPECT_EQ(loopback.conn().send(http::verb::get, "/ping", "", {{"Host", "127.0.0.1:" + loopPort}}).result_int(), 200);
}

TEST(DaemonServer, TestRoutesAndProfilerAreAbsentInProd) {
  Daemon prod("prod");
  Daemon dev("dev");
  for (auto target : {"/test/user/ready", "/test/create/user", "/test/local/unsynced", "/debug/pprof/"}) {
    EXPECT_EQ(prod.conn().send(http::verb::put, target).result_int(), 404) << target;
    EXPECT_NE(dev.conn().send(http::verb::put, target).result_int(), 404) << target;
  }
  auto index = dev.conn().send(http::verb::get, "/debug/pprof/");
  EXPECT_EQ(index.result_int(), 200);
  EXPECT_NE(index.body().find("goroutine"), std::string::npos);
  auto stacks = dev.conn().send(http::verb::get, "/debug/pprof/goroutine");
  EXPECT_EQ(stacks.result_int(), 200);
  EXPECT_NE(stacks.body().find("thread "), std::string::npos);
  EXPECT_NE(stacks.body().find("#0 "), std::string::npos);
  EXPECT_NE(dev.conn().send(http::verb::get, "/debug/pprof/heap").body().find("allocated bytes"), std::string::npos);
  EXPECT_FALSE(dev.conn().send(http::verb::get, "/debug/pprof/cmdline").body().empty());
  EXPECT_EQ(dev.conn().send(http::verb::get, "/debug/pprof/profile").result_int(), 501);
  EXPECT_EQ(dev.conn().send(http::verb::get, "/debug/pprof/nothing").result_int(), 404);
}

TEST(DaemonServer, TheDescriptionViewer) {
  Daemon d("prod");
  auto client = d.conn();
  auto bare = client.send(http::verb::get, "/swagger/");
  EXPECT_EQ(bare.result_int(), 301);
  EXPECT_EQ(bare[http::field::location], "/swagger/index.html");
  auto page = client.send(http::verb::get, "/swagger/index.html");
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_NE(page.body().find("doc.json"), std::string::npos);
  // The page loads nothing from elsewhere.
  EXPECT_EQ(page.body().find("://"), std::string::npos);
  EXPECT_EQ(page.body().find("src="), std::string::npos);
  EXPECT_EQ(client.send(http::verb::put, "/swagger/doc.json").result_int(), 405);
  EXPECT_EQ(client.send(http::verb::get, "/swagger/other.js").result_int(), 404);
}

TEST(DaemonServer, StackDumpsGoOwnerOnlyIntoTheLogFolder) {
  Daemon d("prod");
  std::filesystem::create_directories(d.config->LogDir());
  auto res = d.conn().send(http::verb::put, "/log/stacktrace");
  ASSERT_EQ(res.result_int(), 200) << res.body();
  EXPECT_EQ(res.body(), "OK");
  std::vector<std::filesystem::path> dumps;
  for (const auto& e : std::filesystem::directory_iterator(d.config->LogDir()))
    if (e.path().filename().string().starts_with("filesync_stacktrace_")) dumps.push_back(e.path());
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(std::filesystem::status(dumps[0]).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream in(dumps[0]);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("thread "), std::string::npos);

  // A log folder that cannot take the file is the route's failure.
  std::filesystem::remove_all(d.config->LogDir());
  EXPECT_EQ(d.conn().send(http::verb::put, "/log/stacktrace").result_int(), 500);
}

TEST(DaemonServer, ReadinessAndUnsyncedCountsOfUsers) {
  Daemon d("dev");
  auto alice = std::make_shared<testing::FakeUser>("alice@x.test", 3);
  d.users->Add(alice);
  d.users->Add(std::make_shared<testing::FakeUser>("idle@x.test", Result<std::int64_t>(fail("cannot retrieve syncer"))));
  auto client = d.conn();
  auto missing = client.send(http::verb::put, "/test/user/ready");
  EXPECT_EQ(missing.result_int(), 400);
  EXPECT_EQ(missing.body(), "missing uid argument\n");
  auto unknown = client.send(http::verb::put, "/test/user/ready?uid=Nobody@X.test");
  EXPECT_EQ(unknown.result_int(), 503);
  EXPECT_EQ(unknown.body(), "'nobody@x.test': user not initialized\n");
  EXPECT_EQ(client.send(http::verb::put, "/test/user/ready?uid=ALICE@x.test").body(), "OK");

  const std::string collid = collection::ID(std::array<std::uint8_t, 16>{1, 2, 3}).URLEncode();
  auto count = client.send(http::verb::put, "/test/local/unsynced", "uid=alice@x.test&collid=" + collid,
                           {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(count.result_int(), 200);
  EXPECT_EQ(count.body(), "3\n");
  {
    std::lock_guard lock(alice->mu);
    ASSERT_EQ(alice->asked.size(), 1u);
    EXPECT_TRUE(alice->asked[0].first.starts_with("appHandler-"));
    EXPECT_EQ(alice->asked[0].first.size(), std::string("appHandler-").size() + 8);
    EXPECT_EQ(alice->asked[0].second.URLEncode(), collid);
  }
  auto idle = client.send(http::verb::put, "/test/local/unsynced?uid=idle@x.test&collid=" + collid);
  EXPECT_EQ(idle.result_int(), 500);
  EXPECT_EQ(idle.body(), "cannot retrieve syncer\n");
  EXPECT_EQ(client.send(http::verb::put, "/test/local/unsynced?uid=alice@x.test").result_int(), 400);
  EXPECT_EQ(client.send(http::verb::put, "/test/local/unsynced?uid=alice@x.test&collid=%25%25").result_int(), 400);
}

TEST(DaemonServer, TestUsersComeOnlyFromTheTestKeySource) {
  Daemon crypto("dev");
  auto refused = crypto.conn().send(http::verb::put, "/test/create/user");
  EXPECT_EQ(refused.result_int(), 500);
  EXPECT_EQ(refused.body(), "expected uks of struct type: TestUsersKeysSource\n");

  collserver::BackendOptions options;
  options.testRoutes = true;
  auto backend = collserver::BackendServer::Start(std::make_shared<collserver::KeyDirectory>(), options);
  ASSERT_TRUE(backend);
  csclient::testing::TestConfig settings;
  settings.backend = (*backend)->URL();
  auto maker = csclient::backendHTTPClient::ForTestUsers(settings, util::Mode{"dev"});
  ASSERT_TRUE(maker);
  auto uks = std::make_shared<testutil::TestUsersKeysSource>("testSource", std::move(*maker));
  Daemon d("dev", uks);
  auto made = d.conn().send(http::verb::put, "/test/create/user");
  ASSERT_EQ(made.result_int(), 200) << made.body();
  auto user = nlohmann::ordered_json::parse(made.body());
  std::vector<std::string> keys;
  for (auto& [k, v] : user.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "email", "drive_root_dir"}));
  ASSERT_EQ(uks->GetAvailableUsers().size(), 1u);
  EXPECT_EQ(uks->GetAvailableUsers()[0].UserID, user["email"]);
}

TEST(DaemonServer, OnlyLoopbackAddressesAreServed) {
  zx::testing::TestDir dir("daemon-address");
  for (auto address : {"0.0.0.0:0", "192.0.2.1:0", ":0"}) {
    auto config = testing::daemonConfig("dev", dir.path(), address);
    auto users = std::make_shared<testing::FakeUserStore>();
    auto started = Server::Start(*config, std::make_unique<DaemonEnv>(*config, users,
                                                                      userkeys::NewUserKeysCryptoSource("x")));
    ASSERT_FALSE(started) << address;
    EXPECT_NE(started.error().message().find("not a loopback address"), std::string::npos);
  }
}

}  // namespace
}  // namespace zx::daemon
