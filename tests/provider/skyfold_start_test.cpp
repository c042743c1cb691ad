// skyfold start as a person runs it, beside the crypto-service and collection-server stand-ins
// (in this process, so that a user added to one is known to the other) and Zembrix_Client, on
// free ports with their own home, local application data, volume C: and Windows state: each
// user brought up, registered and connected, new users taken up at the next poll, and the stop.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/child_process.hpp"
#include "common/http/http_client.hpp"
#include "common/net/test_ports.hpp"
#include "common/test_dir.hpp"
#include "common/test_wait.hpp"
#include "platform/cfapi/registry.hpp"
#include "platform/fs/fs.hpp"
#include "provider/drive_interface/drivehttp/funcs.hpp"
#include "provider/drive_interface/drivehttp/jobs.hpp"
#include "provider/drive_interface/drivehttp/operations.hpp"
#include "provider/drive_interface/drivehttp/transport.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/start/register.hpp"
#include "standins/collection_server/key_directory.hpp"
#include "standins/collection_server/server.hpp"
#include "standins/collection_server/stand_in.hpp"
#include "standins/crypto_service/service.hpp"
#include "standins/crypto_service/world.hpp"
#include "tests/standin_programs.hpp"

namespace zx::skyfold {
namespace skyfold_start_test {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

const std::string kDemoUser = "demo@zembrix.test";
const std::string kWebApp = "http://127.0.0.1:2993";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

using zx::net::testing::ClosedLoopbackPort;

class SkyfoldStart : public ::testing::Test {
 protected:
  void SetUp() override {
    volumeC = dir / "c";
    for (auto sub : {"home", "localappdata", "windows"}) stdfs::create_directories(dir / sub);
    // This process reads the registrations and makes placeholders on the same machine.
    ::setenv("ZX_VOLUME_C", volumeC.c_str(), 1);
    ::setenv("ZX_WINDOWS_STATE_DIR", (dir / "windows").c_str(), 1);
    auto world = cryptoservice::MakeWorld({kDemoUser});
    ASSERT_TRUE(world);
    crypto = std::make_unique<cryptoservice::CryptoService>(*world);
    ASSERT_TRUE(crypto->Start());
    ShareKeys();
    auto started = collserver::StandIn::Start(keys);
    ASSERT_TRUE(started) << started.error().message();
    server = std::move(*started);
  }
  // The collection server knows every user's keys that the crypto service holds.
  void ShareKeys() {
    auto json = cryptoservice::SerializeWorld(crypto->world());
    ASSERT_TRUE(json);
    auto directory = collserver::KeyDirectory::FromWorldJSON(*json);
    ASSERT_TRUE(directory) << directory.error().message();
    *keys = std::move(*directory);
  }
  void TearDown() override {
    skyfold.reset();
    daemon.process.reset();
    if (server) server->Stop();
    if (crypto) crypto->Stop();
    ::unsetenv("ZX_VOLUME_C");
    ::unsetenv("ZX_WINDOWS_STATE_DIR");
  }

  void StartDaemon(std::uint16_t port = 0) {
    const zx::testing::StandInAddresses standIns{crypto->base_url(),
                                                 fmt::format("http://127.0.0.1:{}", server->Backend().Port()),
                                                 server->Server().URL()};
    daemon = zx::testing::StartDaemon(standIns, dir.path(), volumeC, "test",
                                      {"LOCAL_WEBAPP_ADDRESS=" + kWebApp}, {}, ZX_DRIVE_CLIENT_BIN,
                                      {.volume = 'C', .windowsSyncRoot = true,
                                       .cwd = stdfs::path(ZX_MODULE_CONFIG).parent_path().string(), .port = port});
    ASSERT_NE(daemon.port, 0);
    daemonAddress = fmt::format("http://127.0.0.1:{}", daemon.port);
  }
  bool DaemonServes(const std::string& user) {
    return zx::testing::WaitFor(
        [&] {
          auto ready = drivehttp::CallHTTPEndByte(Context(), {}, daemonAddress, "/test/user/ready?uid=" + user);
          return ready && *ready == "OK";
        },
        90s);
  }
  void StartSkyfold(std::vector<std::string> flags = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {ZX_SKYFOLD_BIN, "start", "-m", "dev", "--no-trigger-explorer",
                                     "--view-only-to-browser=false"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto started = ChildProcess::Start(argv, SkyfoldOptions(env));
    ASSERT_TRUE(started) << started.error().message();
    skyfold = std::move(*started);
  }
  // The machine as skyfold sees it, plus `env`.
  ChildOptions SkyfoldOptions(const std::vector<std::string>& env) {
    ChildOptions options{{"HOME=" + dir / "home", "USERPROFILE=C:\\Users\\demo",
                          "LOCALAPPDATA=" + dir / "localappdata", "ZX_VOLUME_C=" + volumeC,
                          "ZEMBRIX_SKYFOLD_SYNC_ROOT_DIR=C:\\sync", "ZX_WINDOWS_STATE_DIR=" + dir / "windows",
                          "ZX_SYSTEM_ROOT=" ZX_BUILD_SYSTEM_ROOT, "DRIVE_DAEMON_ADDRESS=" + daemonAddress,
                          "LOCAL_WEBAPP_ADDRESS=" + kWebApp},
                         dir.path()};
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.mergeStderr = true;
    return options;
  }
  // A command run to its end: its exit status and its output.
  std::pair<int, std::string> RunSkyfold(std::vector<std::string> args, std::vector<std::string> env) {
    args.insert(args.begin(), ZX_SKYFOLD_BIN);
    auto child = ChildProcess::Start(args, SkyfoldOptions(env));
    if (!child) return {-1, child.error().message()};
    std::string out;
    while (auto line = (*child)->NextLine(150s)) out += *line + "\n";
    return {(*child)->Wait(), out};
  }
  bool Pings(std::uint16_t port) {
    auto pong = drivehttp::CallHTTPEndByte(Context(), {}, fmt::format("http://127.0.0.1:{}", port), "/ping");
    return pong && *pong == "pong";
  }
  std::string UserLog(const std::string& user) {
    return readFile(dir / ("localappdata/Zembrix/drive/logs/Skyfold_dev_" + user + ".json"));
  }
  // The user's log has said `times` times that every handler runs.
  bool UserRuns(const std::string& user, std::size_t times = 1, std::chrono::milliseconds limit = 90s) {
    return zx::testing::WaitFor(
        [&] {
          return countOf(UserLog(user), "[Start] All handlers started successfully and on waiting for callbacks...") >=
                 times;
        },
        limit);
  }
  std::string SyncRoot(const std::string& user) const { return "C:\\sync\\Zembrix-" + user; }
  // A file stored on the server through the daemon, from a local file in the sync root that is
  // gone again afterwards.
  void ServerFile(const std::string& user, const std::string& name, const std::string& content) {
    auto users = drivehttp::GetSkyfoldUsers(Context(), daemonAddress);
    ASSERT_TRUE(users) << users.error().message();
    auto u = std::find_if(users->begin(), users->end(), [&](const auto& r) { return r.UserID == user; });
    ASSERT_NE(u, users->end());
    drivehttp::LocalCreateRequest request{.Path = SyncRoot(user) + "\\" + name, .UserID = user};
    auto& e = request.EntryInfo;
    e.DriveFSType = "FILE";
    e.Info.CollUUID = e.Info.LinkedCollUUID = *uuid::parse(u->DefaultCollUUID);
    e.Info.ParentUUID = e.Info.MaintainerUUID = e.Info.RootDirUUID = *uuid::parse(u->RootDirUUID);
    e.Info.EntryUUID = uuid::random_v4();
    auto v = drivetype::NewVersion();
    e.Info.Version.assign(v->begin(), v->end());
    e.Info.LastLocalFSUpdate = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    ASSERT_TRUE(platform::fs::MkdirAll(SyncRoot(user)));
    ASSERT_TRUE(platform::fs::WriteFile(request.Path, content));
    auto sent = drivehttp::SendCreateRequest({}, request, daemonAddress, drivehttp::NewLocalChangesFuncs());
    ASSERT_TRUE(sent) << sent.error().message();
    ASSERT_TRUE(zx::testing::WaitFor(
        [&] {
          auto jobs = drivehttp::GetAllActiveFileJobs(Context(), daemonAddress, user, drivehttp::CallHTTPEndByte);
          return jobs && jobs->UploadJobs.empty() && jobs->UpdateJobs.empty();
        },
        60s));
    ASSERT_TRUE(platform::fs::Remove(request.Path));
  }
  // The item is a placeholder in the user's sync root.
  bool PlaceholderIn(const std::string& user, const std::string& name) {
    return zx::testing::WaitFor(
        [&] { return placeholder::IsPlaceholderFromPath(SyncRoot(user) + "\\" + name).value_or(false); }, 60s);
  }
  nlohmann::json StorageRoots() {
    auto child = ChildProcess::Start({ZX_WINRT_STATE_BIN, "list"}, {{"ZX_WINDOWS_STATE_DIR=" + dir / "windows"}});
    if (!child) return nullptr;
    std::string out;
    while (auto line = (*child)->NextLine(30s)) out += *line + "\n";
    (*child)->Wait();
    return nlohmann::json::parse(out, nullptr, false);
  }
  bool InBothRegistries(const std::string& user) {
    bool cloud = false, storage = false;
    for (const auto& r : platform::cfapi::LoadSyncRoots().value_or(std::vector<platform::cfapi::SyncRootRecord>{}))
      cloud |= r.path == SyncRoot(user) && r.identity == user && r.provider_name == "Zembrix";
    for (const auto& r : StorageRoots()) storage |= r.value("Path", "") == SyncRoot(user);
    return cloud && storage;
  }

  zx::testing::TestDir dir{"skyfold"};
  std::string volumeC;
  std::unique_ptr<cryptoservice::CryptoService> crypto;
  std::shared_ptr<collserver::KeyDirectory> keys = std::make_shared<collserver::KeyDirectory>();
  std::unique_ptr<collserver::StandIn> server;
  zx::testing::DaemonProgram daemon;
  std::string daemonAddress;
  std::unique_ptr<ChildProcess> skyfold;
};

TEST_F(SkyfoldStart, EveryUserRunsRegisteredAndConnectedNewUsersFollowAndTheStopAndASecondStartKeepTheRoot) {
  StartDaemon();
  ASSERT_TRUE(DaemonServes(kDemoUser));
  ServerFile(kDemoUser, "before.txt", "made before the start");
  StartSkyfold();
  ASSERT_TRUE(UserRuns(kDemoUser)) << UserLog(kDemoUser);
  // The start-up rescan lists the root from the server.
  EXPECT_TRUE(PlaceholderIn(kDemoUser, "before.txt")) << UserLog(kDemoUser);
  EXPECT_TRUE(InBothRegistries(kDemoUser));
  EXPECT_TRUE(stdfs::is_directory(volumeC + "/sync/Zembrix-" + kDemoUser));
  const std::string log = UserLog(kDemoUser);
  EXPECT_NE(log.find("[CfApi] Connected sync root"), std::string::npos) << log;
  EXPECT_NE(log.find("\"trace\":\"boot-"), std::string::npos);

  // A user added to the crypto service is taken up by the daemon, then by the next poll.
  const std::string added = "added@zembrix.test";
  http::HTTPClient client(http::DialAndOverallLimits(10s, 30s));
  auto made = client.Do({.method = "PUT",
                         .url = crypto->base_url() + "/put/test/account/" + added,
                         .headers = {{"Content-Type", "application/json"}},
                         .body = R"({"name":"Added"})"});
  ASSERT_TRUE(made && made->status == 200) << (made ? made->body : made.error().message());
  ShareKeys();
  ASSERT_TRUE(DaemonServes(added));
  ASSERT_TRUE(UserRuns(added, 1, 60s)) << UserLog(added);
  EXPECT_TRUE(InBothRegistries(added));
  EXPECT_EQ(countOf(UserLog(kDemoUser), "[Start] All handlers started successfully"), 1u) << "started once";

  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(skyfold->Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  for (const auto& user : {kDemoUser, added}) {
    EXPECT_NE(UserLog(user).find("[Start] User shutdown complete"), std::string::npos) << user;
  }
  const std::string global = readFile(dir / "localappdata/Zembrix/drive/logs/Skyfold_dev.json") + UserLog(kDemoUser) +
                             UserLog(added);
  EXPECT_NE(global.find("[COMRegistration] CustomStateProvider revoked"), std::string::npos);
  EXPECT_NE(global.find("[COMRegistration] StatusUISourceFactory revoked"), std::string::npos);
  EXPECT_NE(global.find("[CLI] Received shutdown signal, stopping services..."), std::string::npos);

  StartSkyfold();
  ASSERT_TRUE(UserRuns(kDemoUser, 2)) << UserLog(kDemoUser);
  EXPECT_TRUE(PlaceholderIn(kDemoUser, "before.txt")) << "the placeholder the first start made is kept";
  for (const auto& entry : stdfs::directory_iterator(volumeC + "/sync")) {
    EXPECT_EQ(entry.path().filename().string().find("_archived_"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(skyfold->Stop(), 0);
}

TEST_F(SkyfoldStart, AnUnknownUserNamedOnTheCommandLineIsReportedAtEveryPollAndNobodyStarts) {
  StartDaemon();
  ASSERT_TRUE(DaemonServes(kDemoUser));
  StartSkyfold({"-u", "ghost@zembrix.test", "--stdout"});
  int missing = 0;
  while (missing < 2) {
    auto line = skyfold->WaitForLine("[Start] User does not exist", 30s);
    ASSERT_TRUE(line) << "reported " << missing << " times";
    EXPECT_NE(line->find("ghost@zembrix.test"), std::string::npos) << *line;
    ++missing;
  }
  EXPECT_TRUE(platform::cfapi::LoadSyncRoots().value_or(std::vector<platform::cfapi::SyncRootRecord>{}).empty());
  EXPECT_EQ(skyfold->Stop(), 0);
}

TEST_F(SkyfoldStart, WithTheDaemonDownAtTheStartTheUsersStartAtTheFirstPollAfterItIsUp) {
  const std::uint16_t port = ClosedLoopbackPort();
  daemonAddress = fmt::format("http://127.0.0.1:{}", port);
  StartSkyfold();
  ASSERT_TRUE(zx::testing::WaitFor(
      [&] { return readFile(dir / "localappdata/Zembrix/drive/logs/Skyfold_dev.json").find("[Start] Failed to get skyfold users") != std::string::npos; },
      30s));
  StartDaemon(port);
  ASSERT_TRUE(DaemonServes(kDemoUser));
  ASSERT_TRUE(UserRuns(kDemoUser, 1, 60s)) << UserLog(kDemoUser);
  EXPECT_TRUE(InBothRegistries(kDemoUser));
  EXPECT_EQ(skyfold->Stop(), 0);
}

TEST_F(SkyfoldStart, OneProviderPerUserAndModeRescansOnRequestAndItsStopOrKillFreesTheMode) {
  StartDaemon();
  ASSERT_TRUE(DaemonServes(kDemoUser));
  const std::uint16_t port = ClosedLoopbackPort();
  const std::vector<std::string> onPort = {fmt::format("SKYFOLD_PORT={}", port)};
  const std::string listening = fmt::format("listening on 127.0.0.1:{}", port);
  StartSkyfold({"--stdout"}, onPort);
  ASSERT_TRUE(skyfold->WaitForLine(listening, 60s));
  EXPECT_TRUE(Pings(port));
  ASSERT_TRUE(skyfold->WaitForLine("All handlers started successfully", 90s));

  auto [rescanned, rescanOut] = RunSkyfold({"rescan", "-u", kDemoUser, "-m", "dev"}, onPort);
  EXPECT_EQ(rescanned, 0) << rescanOut;
  EXPECT_NE(rescanOut.find("rescan completed"), std::string::npos) << rescanOut;

  auto [second, secondOut] = RunSkyfold({"start", "-m", "dev", "--stdout", "--view-only-to-browser=false"}, onPort);
  EXPECT_EQ(second, 1);
  EXPECT_NE(secondOut.find("Error: skyfold daemon is already running for this Windows user in dev mode"),
            std::string::npos)
      << secondOut;
  EXPECT_TRUE(Pings(port)) << "the first runs on";

  auto staging = ChildProcess::Start({ZX_SKYFOLD_BIN, "start", "-m", "staging", "--stdout", "--view-only-to-browser=false"},
                                     SkyfoldOptions({"SKYFOLD_PORT=0"}));
  ASSERT_TRUE(staging);
  EXPECT_TRUE((*staging)->WaitForLine("listening on 127.0.0.1:", 60s)) << "another mode runs beside it";
  EXPECT_EQ((*staging)->Stop(), 0);

  skyfold->Interrupt();
  EXPECT_TRUE(skyfold->WaitForLine("Received shutdown signal, stopping services...", 30s));
  EXPECT_EQ(skyfold->Wait(), 0);
  EXPECT_FALSE(Pings(port));

  StartSkyfold({"--stdout"}, onPort);
  ASSERT_TRUE(skyfold->WaitForLine(listening, 60s)) << "started again after the stop";
  skyfold->Kill();
  skyfold->Wait();
  StartSkyfold({"--stdout"}, onPort);
  ASSERT_TRUE(skyfold->WaitForLine(listening, 60s)) << "started again after a kill";
  EXPECT_EQ(skyfold->Stop(), 0);
}

}  // namespace skyfold_start_test
}  // namespace zx::skyfold
