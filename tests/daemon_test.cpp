// The drive client's daemon as a program, beside the crypto-service and collection-server
// stand-ins, all on free loopback ports.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/child_process.hpp"
#include "common/digest.hpp"
#include "common/net/test_conn.hpp"
#include "common/net/websocket.hpp"
#include "common/test_dir.hpp"
#include "common/test_wait.hpp"
#include "proto/async_job.pb.h"
#include "tests/standin_programs.hpp"

namespace zx {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using net::testing::Conn;

// The two stand-ins with a demo user, shared by every daemon of a test.
struct Stack : testing::StandInPrograms {
  testing::TestDir dir{"e2e-daemon"};

  Stack() {
    Start(dir.path(), "demo@zembrix.test");
    std::filesystem::copy_file(ZX_MODULE_CONFIG, dir / "module_config.yaml");
  }

  // A daemon in `mode` on a free port; `env` adds to its environment.
  struct Daemon : testing::DaemonProgram {
    Conn conn() const { return Conn(port); }
  };
  // `flags` come before the command (local sync is one); `binary` is the executable to run.
  Daemon daemon(const std::string& mode, std::vector<std::string> env = {}, std::vector<std::string> flags = {},
                const std::string& binary = ZX_DRIVE_CLIENT_BIN) {
    static int count = 0;
    std::string home = dir / ("daemon" + std::to_string(count++));
    return {testing::StartDaemon(Addresses(), dir.path(), home, mode, std::move(env), flags, binary)};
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
  // The data folder is set apart from the local application data: the user's stores are in it.
  const std::string data = d.home + "/data/" + uid;
  const std::string log = d.home + "/logs/filesync_test_" + uid + ".json";
  ASSERT_TRUE(zx::testing::WaitFor([&] { return std::filesystem::exists(data + "/.zembrix-nosync.jobsdb"); }, 30s));
  // Without local sync the bring-up makes no root folder: the test does, with a file in it.
  std::filesystem::create_directories(root + "/docs");
  std::ofstream(root + "/docs/a.txt") << "a";
  std::ofstream(log) << "{}\n";
  // Another user's log and data stay, and so does what lies outside the configured folders.
  const std::string otherLog = d.home + "/logs/filesync_test_other@zembrix.test.json";
  std::ofstream(otherLog) << "{}\n";
  const std::string otherData = d.home + "/data/other@zembrix.test/kept";
  std::filesystem::create_directories(otherData);
  const std::string appData = d.home + "/appdata/Zembrix/Data/" + uid + "/kept";
  std::filesystem::create_directories(appData);

  auto client = d.conn();
  EXPECT_EQ(client.send(http::verb::put, "/root_path").body(), "Z:\\root");
  auto invalid = client.send(http::verb::put, "/pending/device_removal?uid=a%5Cb");
  EXPECT_EQ(invalid.result_int(), 400);
  EXPECT_EQ(invalid.body(), "invalid uid: the uid holds a character Windows refuses\n");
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
  EXPECT_TRUE(std::filesystem::exists(otherData));
  EXPECT_TRUE(std::filesystem::exists(appData));
}

TEST(DaemonProgram, FoldersOpenAndTheHandleToolIsFoundAsItsEnvironmentNames) {
  Stack stack;
  const std::string script = stack.dir / "opener.sh";
  const std::string opened = stack.dir / "opened";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << opened << "\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // The handle-listing tool's stand-in, its approved digest and the user's licence flag.
  const std::string handle = stack.dir / "handle.exe", eula = stack.dir / "EulaAccepted";
  std::ofstream(handle) << "a handle-listing tool";
  std::ofstream(eula) << "0\n";
  auto d = stack.daemon("test", {"ZX_OPENER_PROGRAM=" + script, "ZX_HANDLE_EXE_PATH=" + handle,
                                 "ZX_HANDLE_EXE_DIGEST=" + digest::sha256_hex("a handle-listing tool"),
                                 "ZX_HANDLE_EULA_FILE=" + eula});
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

  auto notAccepted = d.conn().send(http::verb::put, "/edit/prerequisite/handleExe");
  EXPECT_EQ(notAccepted.result_int(), 200);
  EXPECT_EQ(notAccepted.body(), "eula not accepted");
  std::ofstream(eula) << "1\n";
  EXPECT_EQ(d.conn().send(http::verb::put, "/edit/prerequisite/handleExe").body(), "OK");
  std::ofstream(handle) << "another build of the tool";
  auto mismatch = d.conn().send(http::verb::put, "/edit/prerequisite/handleExe");
  EXPECT_EQ(mismatch.result_int(), 400);
  EXPECT_EQ(mismatch.body(), "hash mismatch for handle.exe\n");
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

// A development build starts the diagnostics agent before it serves: the agent answers the
// process's thread stacks on its own loopback port, and the interrupt closes it and ends the
// process. The release build has none.
TEST(DaemonProgram, ADevelopmentBuildAnswersThreadStacksOnItsAgentUntilTheInterrupt) {
  Stack stack;
  auto release = stack.daemon("dev");
  ASSERT_NE(release.port, 0);
  for (const auto& l : release.startLines) EXPECT_EQ(l.find("diagnostics agent"), std::string::npos) << l;

  auto d = stack.daemon("dev", {}, {}, ZX_DRIVE_CLIENT_WITH_AGENT_BIN);
  ASSERT_NE(d.port, 0);
  const std::string prefix = "diagnostics agent attached: thread stacks at http://127.0.0.1:";
  auto attached = std::find_if(d.startLines.begin(), d.startLines.end(),
                               [&](const std::string& l) { return l.starts_with(prefix); });
  ASSERT_NE(attached, d.startLines.end()) << ::testing::PrintToString(d.startLines);
  const auto agentPort = static_cast<std::uint16_t>(std::stoi(attached->substr(prefix.size())));
  ASSERT_NE(agentPort, d.port);
  auto stacks = Conn(agentPort).send(http::verb::get, "/stacks");
  EXPECT_EQ(stacks.result_int(), 200);
  EXPECT_NE(stacks.body().find("thread "), std::string::npos);
  EXPECT_EQ(Conn(agentPort).send(http::verb::get, "/stacks", "", {{"Host", "evil.test"}}).result_int(), 403);
  EXPECT_EQ(d.conn().send(http::verb::get, "/ping").body(), "pong");

  d.process->Interrupt();
  EXPECT_TRUE(d.process->WaitForLine("diagnostics agent stopped", 20s));
  EXPECT_EQ(d.process->Wait(), -1);  // ended by the interrupt
  EXPECT_THROW(Conn{agentPort}, boost::system::system_error);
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


// A subscriber of the daemon's job reports, as the web application subscribes.
struct JobReports {
  std::unique_ptr<net::WsConnection> conn;

  JobReports(std::uint16_t port, const std::string& uid) {
    net::WsDialOptions options;
    options.headers = {{"Origin", "http://127.0.0.1:2003"}, {"x-user-id", uid}, {"x-events", "ASYNCJOB"}};
    auto c = net::ws_dial("ws://127.0.0.1:" + std::to_string(port) + "/subscribe_all", options);
    EXPECT_TRUE(c) << c.error().message();
    if (c) conn = std::move(*c);
  }
  // The status the job ended with; NOT_IN_DB when no report came before the deadline.
  ::filesync_daemon::AsyncJob::Status endOf(const std::string& requestID) {
    using Job = ::filesync_daemon::AsyncJob;
    if (!conn || !conn->set_read_deadline(std::chrono::steady_clock::now() + 90s)) return Job::NOT_IN_DB;
    while (auto m = conn->read_message()) {
      ::filesync_daemon::Notification n;
      if (!n.ParseFromString(m->data)) continue;
      for (const auto& j : n.async_jobs())
        if (j.requestid() == requestID && j.status() != Job::QUEUED && j.status() != Job::IN_PROGRESS)
          return j.status();
    }
    return Job::NOT_IN_DB;
  }
};

TEST(DaemonProgram, WithLocalSyncRuleJobsTakeAFolderOffTheDeviceAndBringItBack) {
  Stack stack;
  auto d = stack.daemon("test", {}, {"--localsync"});
  ASSERT_NE(d.port, 0);
  const std::string uid = "demo@zembrix.test";
  ASSERT_TRUE(stack.ready(d, uid));
  const std::string root = d.home + "/root/Zembrix-" + uid;
  const std::string winDocs = "Z:\\root\\Zembrix-" + uid + "\\Docs";
  ASSERT_TRUE(zx::testing::WaitFor([&] { return std::filesystem::exists(root); }, 60s));
  std::filesystem::create_directories(root + "/Docs");
  std::ofstream(root + "/Docs/a.txt") << "kept on the server";

  // The folder's ids once the engine has sent it, in both forms.
  auto client = d.conn();
  nlohmann::json ids, urlIDs;
  ASSERT_TRUE(zx::testing::WaitFor([&] {
    auto found = client.send(http::verb::put, "/local/node/find", "uid=" + uid + "&path=" + winDocs,
                             {{"Content-Type", "application/x-www-form-urlencoded"}});
    auto found64 = client.send(http::verb::put, "/local/node/find", "uid=" + uid + "&base64=true&path=" + winDocs,
                               {{"Content-Type", "application/x-www-form-urlencoded"}});
    if (found.result_int() != 200 || found64.result_int() != 200) return false;
    ids = nlohmann::json::parse(found.body());
    urlIDs = nlohmann::json::parse(found64.body());
    return true;
  }, 60s));
  const std::string coll = ids["coll_uuid"], docs = ids["node_uuid"];
  // Padded ids travel percent-encoded in a form.
  auto escaped = [](std::string v) {
    for (std::size_t at; (at = v.find('=')) != std::string::npos;) v.replace(at, 1, "%3D");
    return v;
  };
  const std::string coll64 = escaped(urlIDs["coll_uuid"]), docs64 = escaped(urlIDs["node_uuid"]);
  const std::string form = "uid=" + uid + "&collid=" + coll64;
  auto put = [&](const std::string& target, const std::string& body) {
    return client.send(http::verb::put, target, body, {{"Content-Type", "application/x-www-form-urlencoded"}});
  };
  auto located = put("/locate", form + "&eid=" + docs64);
  ASSERT_EQ(located.result_int(), 200) << located.body();
  EXPECT_EQ(nlohmann::json::parse(located.body()), winDocs);
  auto def = put("/syncer/pause", "uid=" + uid + "&coll_uuid=" + coll);
  EXPECT_EQ(def.result_int(), 500);
  EXPECT_EQ(def.body(), "cannot pause or resume syncer of default collection\n");

  JobReports reports(d.port, uid);
  nlohmann::json off = {{"uid", uid},
                        {"syncRulesMap", {{coll, {{{"node_id", docs}, {"sync", false}}}}}},
                        {"request_id", "docs-off"}};
  auto updated = client.send(http::verb::put, "/local/sync/update", off.dump(), {{"Content-Type", "application/json"}});
  ASSERT_EQ(updated.result_int(), 200) << updated.body();
  EXPECT_EQ(updated.body(), "OK");
  EXPECT_EQ(reports.endOf("docs-off"), ::filesync_daemon::AsyncJob::COMPLETED);
  EXPECT_TRUE(zx::testing::WaitFor([&] { return !std::filesystem::exists(root + "/Docs"); }, 60s));

  // The command line's sync-on of one folder.
  ASSERT_TRUE(zx::testing::WaitFor([&] { return put("/local/sync/isActive", "uid=" + uid).body() == "false\n"; }, 30s));
  auto started = put("/local/sync/start", form + "&dirid=" + docs64 + "&request_id=cli-0a1b2c3d");
  ASSERT_EQ(started.result_int(), 200) << started.body();
  EXPECT_EQ(started.body(), "OK");
  EXPECT_EQ(reports.endOf("cli-0a1b2c3d"), ::filesync_daemon::AsyncJob::COMPLETED);
  EXPECT_TRUE(zx::testing::WaitFor([&] {
    std::ifstream in(root + "/Docs/a.txt");
    std::string text;
    return std::getline(in, text) && text == "kept on the server";
  }, 60s));
}

}  // namespace
}  // namespace zx
