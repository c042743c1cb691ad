// The drive client's daemon as a program, beside the crypto-service and collection-server
// stand-ins, all on free loopback ports.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/child_process.hpp"
#include "common/net/test_conn.hpp"
#include "common/test_dir.hpp"
#include "common/test_wait.hpp"
#include "standins/crypto_service/process.hpp"
#include "standins/crypto_service/world.hpp"

namespace zx {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using net::testing::Conn;

std::uint16_t portOf(const std::string& line) {
  return static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
}

// The two stand-ins with a demo user, shared by every daemon of a test.
struct Stack {
  testing::TestDir dir{"e2e-daemon"};
  std::unique_ptr<cryptoservice::ServiceProcess> crypto;
  std::unique_ptr<ChildProcess> server;
  std::uint16_t wsPort = 0;
  std::uint16_t backendPort = 0;

  Stack() {
    auto world = cryptoservice::MakeDemoWorld("demo@zembrix.test");
    EXPECT_TRUE(world && cryptoservice::SaveWorld(*world, dir / "world.json"));
    auto started = cryptoservice::ServiceProcess::Start(ZX_CRYPTO_SERVICE_BIN, dir / "world.json");
    EXPECT_TRUE(started) << started.error().message();
    crypto = std::move(*started);
    auto cs = ChildProcess::Start({ZX_COLLECTION_SERVER_BIN, "--world", dir / "world.json", "--port", "0",
                                   "--backend-port", "0", "--mode", "dev"});
    EXPECT_TRUE(cs) << cs.error().message();
    server = std::move(*cs);
    auto ws = server->WaitForLine("listening on 127.0.0.1:", 20s);
    auto backend = server->WaitForLine("backend listening on", 20s);
    EXPECT_TRUE(ws && backend);
    wsPort = portOf(*ws);
    backendPort = portOf(*backend);
    std::filesystem::copy_file(ZX_MODULE_CONFIG, dir / "module_config.yaml");
  }

  // A daemon in `mode` on a free port; `env` adds to its environment.
  // The daemon's folder is "Z:\\root", with the volume Z: mapped to `home`, which also holds
  // the sync root, the local application data and the log folder.
  struct Daemon {
    std::unique_ptr<ChildProcess> process;
    std::string home;
    std::uint16_t port = 0;
    Conn conn() const { return Conn(port); }
  };
  Daemon daemon(const std::string& mode, std::vector<std::string> env = {}) {
    static int count = 0;
    std::string home = dir / ("daemon" + std::to_string(count++));
    for (auto sub : {"/root", "/data", "/logs", "/sync", "/appdata"}) std::filesystem::create_directories(home + sub);
    env.push_back("CRYPTO_DAEMON_ADDRESS=" + crypto->base_url());
    env.push_back("ZX_CRASH_REPORT_ENDPOINT=" + home + "/crash_reports.json");
    env.push_back("ZX_VOLUME_Z=" + home);
    env.push_back("HOME=" + home);
    env.push_back("LOCALAPPDATA=" + home + "/appdata");
    env.push_back("ZEMBRIX_SKYFOLD_SYNC_ROOT_DIR=" + home + "/sync");
    ChildOptions options{std::move(env), dir.path()};
    auto p = ChildProcess::Start({ZX_DRIVE_CLIENT_BIN, "daemon", "--mode", mode, "--port", "0", "--server",
                                  "http://127.0.0.1:" + std::to_string(backendPort), "--wsaddress",
                                  "ws://127.0.0.1:" + std::to_string(wsPort), "--dir", "Z:\\root", "--datadir",
                                  home + "/data", "--logdir", home + "/logs"},
                                 options);
    EXPECT_TRUE(p) << p.error().message();
    Daemon d{std::move(*p), home};
    auto line = d.process->WaitForLine("listening on 127.0.0.1:", 20s);
    EXPECT_TRUE(line) << line.error().message();
    if (line) d.port = portOf(*line);
    return d;
  }

  // Whether the daemon reports the user brought up within the deadline.
  static bool ready(const Daemon& d, const std::string& uid) {
    return zx::testing::WaitFor(
        [&] { return d.conn().send(http::verb::put, "/test/user/ready?uid=" + uid).body() == "OK"; }, 60s);
  }
};

TEST(DaemonProgram, ServesItsFrontOverHTTP) {
  Stack stack;
  auto d = stack.daemon("test");
  ASSERT_NE(d.port, 0);
  auto client = d.conn();
  EXPECT_EQ(client.send(http::verb::get, "/ping").body(), "pong");
  EXPECT_EQ(client.send(http::verb::put, "/ping").result_int(), 405);

  // In mode test the local web application is the dev one.
  const std::string web = "http://127.0.0.1:2003";
  auto preflight = client.send(http::verb::options, "/no/route", "", {{"Origin", web}});
  EXPECT_EQ(preflight.result_int(), 200);
  EXPECT_EQ(preflight["Access-Control-Allow-Origin"], web);
  EXPECT_EQ(preflight["Access-Control-Allow-Methods"], "OPTIONS, PUT");
  EXPECT_EQ(preflight["Access-Control-Allow-Headers"], "Accept, Content-Type, Content-Length, Accept-Encoding");
  EXPECT_EQ(client.send(http::verb::options, "/no/route", "", {{"Origin", web + "/"}}).result_int(), 403);
  EXPECT_EQ(client.send(http::verb::get, "/ping", "", {{"Host", "evil.test"}}).result_int(), 403);

  auto noUID = client.send(http::verb::put, "/test/user/ready");
  EXPECT_EQ(noUID.result_int(), 400);
  EXPECT_EQ(noUID.body(), "missing uid argument\n");
  auto unknown = client.send(http::verb::put, "/test/user/ready?uid=nobody@zembrix.test");
  EXPECT_EQ(unknown.result_int(), 503);
  EXPECT_EQ(unknown.body(), "'nobody@zembrix.test': user not initialized\n");
  auto refused = client.send(http::verb::put, "/test/create/user");
  EXPECT_EQ(refused.result_int(), 500);
  EXPECT_EQ(refused.body(), "expected uks of struct type: TestUsersKeysSource\n");
  // The user store brings the crypto service's user up while the daemon already serves.
  EXPECT_TRUE(stack.ready(d, "demo@zembrix.test"));
}

TEST(DaemonProgram, ADeviceWipeRemovesTheUsersDataAndEndsTheDaemon) {
  Stack stack;
  auto d = stack.daemon("test");
  ASSERT_NE(d.port, 0);
  const std::string uid = "demo@zembrix.test";
  ASSERT_TRUE(stack.ready(d, uid));
  const std::string root = d.home + "/root/Zembrix-" + uid;
  const std::string data = d.home + "/appdata/Zembrix/Data/" + uid;
  const std::string log = d.home + "/logs/filesync_test_" + uid + ".json";
  // Without local sync the bring-up makes no root folder: the test does, with a file in it.
  std::filesystem::create_directories(root + "/docs");
  std::ofstream(root + "/docs/a.txt") << "a";
  std::filesystem::create_directories(data);
  std::ofstream(log) << "{}\n";
  // Another user's log stays.
  const std::string otherLog = d.home + "/logs/filesync_test_other@zembrix.test.json";
  std::ofstream(otherLog) << "{}\n";

  auto client = d.conn();
  EXPECT_EQ(client.send(http::verb::put, "/root_path").body(), "Z:\\root");
  auto invalid = client.send(http::verb::put, "/pending/device_removal?uid=a%5Cb");
  EXPECT_EQ(invalid.result_int(), 400);
  EXPECT_EQ(invalid.body(), "invalid uid: a\\b\n");
  // Until the user's syncer manager is up the wipe answers 503, which callers try again.
  Conn::Response wiped;
  ASSERT_TRUE(zx::testing::WaitFor([&] {
    wiped = client.send(http::verb::put, "/delete/device/data?uid=" + uid);
    return wiped.result_int() != 503;
  }, 30s));
  ASSERT_EQ(wiped.result_int(), 200) << wiped.body();
  EXPECT_EQ(wiped.body(), "OK");
  // The daemon ends by itself about a second later: its output closes.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!d.process->NextLine(20s)) break;
  }
  EXPECT_EQ(d.process->Wait(), 1);
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_FALSE(std::filesystem::exists(data));
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_TRUE(std::filesystem::exists(otherLog));
}

TEST(DaemonProgram, FoldersOpenWithTheOpenerItsEnvironmentNames) {
  Stack stack;
  const std::string script = stack.dir / "opener.sh";
  const std::string opened = stack.dir / "opened";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << opened << "\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto d = stack.daemon("test", {"ZX_OPENER_PROGRAM=" + script});
  ASSERT_NE(d.port, 0);
  const std::string uid = "demo@zembrix.test";
  ASSERT_TRUE(stack.ready(d, uid));
  auto ok = d.conn().send(http::verb::put, "/rootdir?uid=" + uid + "&cdir_name=missing");
  ASSERT_EQ(ok.result_int(), 200) << ok.body();
  EXPECT_EQ(ok.body(), "OK");
  // A folder that is not there opens the user's root.
  std::ifstream in(opened);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, d.home + "/root/Zembrix-" + uid);
  EXPECT_EQ(d.conn().send(http::verb::put, "/rootdir?uid=" + uid + "&cdir_name=%2Fetc").result_int(), 400);
}

TEST(DaemonProgram, ATestKeySourceCreatesUsersOnTheBackend) {
  Stack stack;
  auto d = stack.daemon("dev", {"UKS=testKeys"});
  ASSERT_NE(d.port, 0);
  auto made = d.conn().send(http::verb::put, "/test/create/user");
  ASSERT_EQ(made.result_int(), 200) << made.body();
  EXPECT_NE(made.body().find("\"email\":"), std::string::npos);
  EXPECT_TRUE(made.body().starts_with("{\"name\":")) << made.body();
}

TEST(DaemonProgram, ConfigurationItCannotServeWithEndsIt) {
  testing::TestDir dir("e2e-daemon-config");
  std::filesystem::copy_file(ZX_MODULE_CONFIG, dir / "module_config.yaml");
  for (auto sub : {"/root", "/data", "/logs"}) std::filesystem::create_directories(dir.path() + sub);
  // A mode the table does not know has no addresses: the first missing one is reported.
  struct Case {
    std::vector<std::string> flags;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, "runDaemon: missing backendHTTPAddress"},
      {{"--server", "http://127.0.0.1:1"}, "runDaemon: missing backendWSAddress"},
      {{"--server", "http://127.0.0.1:1", "--wsaddress", "ws://127.0.0.1:1"}, "runDaemon: missing cryptoServerAddress"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {ZX_DRIVE_CLIENT_BIN, "daemon", "--mode", "qa", "--stdout", "--dir",
                                     dir / "root", "--datadir", dir / "data", "--logdir", dir / "logs"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    auto p = ChildProcess::Start(argv, ChildOptions{{"ZX_CRASH_REPORT_ENDPOINT=" + (dir / "reports.json")}, dir.path()});
    ASSERT_TRUE(p);
    auto line = (*p)->WaitForLine("runDaemon: missing", 20s);
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_NE(line->find(c.text), std::string::npos) << *line;
    EXPECT_NE(line->find("\"level\":\"fatal\""), std::string::npos) << *line;
    EXPECT_EQ((*p)->Wait(), 1);
  }
}

TEST(DaemonProgram, ProdHasNeitherTestRoutesNorTheProfiler) {
  Stack stack;
  auto d = stack.daemon("prod");
  ASSERT_NE(d.port, 0);
  auto client = d.conn();
  for (auto target : {"/test/user/ready", "/test/create/user", "/test/local/unsynced", "/debug/pprof/"}) {
    EXPECT_EQ(client.send(http::verb::put, target).result_int(), 404) << target;
  }
  EXPECT_EQ(client.send(http::verb::get, "/ping").body(), "pong");
}

}  // namespace
}  // namespace zx
