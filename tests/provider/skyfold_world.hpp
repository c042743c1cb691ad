/*
 * Builds a small Windows machine under one temporary directory and runs the real daemon and
 * skyfold programs on it. SetUp starts the crypto service and then the collection server with its
 * keys; StartDaemon connects the daemon to both and records its address, which SkyfoldOptions
 * passes to the skyfold processes. The test process points its own environment at the same volume
 * and state directory, so it sees the registrations and placeholders those programs make.
 * DaemonServes, UserRuns and PlaceholderIn poll up to a limit, while Pings and InBothRegistries
 * look once and belong after such a wait.
 */
#pragma once

// skyfold as a person runs it, beside the crypto-service and collection-server stand-ins (in
// this process, so that a user added to one is known to the other) and Zembrix_Client, on free
// ports with their own home, local application data, volume C: and Windows state.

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

namespace zx::skyfold::skyfold_world {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

inline const std::string kDemoUser = "demo@zembrix.test";
// The fixture starts nothing at this address. The daemon and skyfold are merely told of it, so
// tests can predict the page addresses built on it.
inline const std::string kWebApp = "http://127.0.0.1:2993";

// A file that cannot be opened reads as empty text, which lets the log polls begin before skyfold
// has created its log.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Counts matches that do not overlap: "aa" is found twice in "aaaa", at 0 and 2. The part must not
// be empty, because the search moves on by its length.
inline std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class SkyfoldWorld : public ::testing::Test {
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
    // The directory is filled before the collection server starts with it, so the demo user is
    // known from its first request.
    ShareKeys();
    auto started = collserver::StandIn::Start(keys);
    ASSERT_TRUE(started) << started.error().message();
    server = std::move(*started);
  }
  // The collection server knows every user's keys that the crypto service holds.
  void ShareKeys() {
    // The keys travel as the serialised world, and the result is assigned into the existing
    // directory object instead of a new pointer, so whoever shares that object sees the change.
    // Call it again after adding a user.
    auto json = cryptoservice::SerializeWorld(crypto->world());
    ASSERT_TRUE(json);
    auto directory = collserver::KeyDirectory::FromWorldJSON(*json);
    ASSERT_TRUE(directory) << directory.error().message();
    *keys = std::move(*directory);
  }
  // Programs stop before what they depend on: skyfold, then the daemon it calls, then the two
  // servers. GoogleTest runs this even when SetUp failed halfway, hence the null checks.
  void TearDown() override {
    skyfold.reset();
    daemon.process.reset();
    if (server) server->Stop();
    if (crypto) crypto->Stop();
    ::unsetenv("ZX_VOLUME_C");
    ::unsetenv("ZX_WINDOWS_STATE_DIR");
  }

  // Port 0 leaves the choice of a free port to the start-up; a test passes a fixed one when
  // skyfold has already been told the address.
  void StartDaemon(std::uint16_t port = 0) {
    const zx::testing::StandInAddresses standIns{crypto->base_url(),
                                                 fmt::format("http://127.0.0.1:{}", server->Backend().Port()),
                                                 server->Server().URL()};
    daemon = zx::testing::StartDaemon(standIns, dir.path(), volumeC, "test",
                                      {"LOCAL_WEBAPP_ADDRESS=" + kWebApp}, {}, ZX_DRIVE_CLIENT_BIN,
                                      {.volume = 'C', .windowsSyncRoot = true,
                                       .cwd = stdfs::path(ZX_MODULE_CONFIG).parent_path().string(), .port = port});
    ASSERT_NE(daemon.port, 0);
    // Skyfold processes receive this value at launch, so one that is already running does not
    // notice a later change.
    daemonAddress = fmt::format("http://127.0.0.1:{}", daemon.port);
  }
  bool DaemonServes(const std::string& user) {
    return zx::testing::WaitFor(
        [&] {
          // Until the daemon listens the call itself fails, which counts as not ready and is tried
          // again.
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
    // The new process already runs when the old object is released here, so a caller must have
    // ended the earlier one if both would claim the same mode or port.
    skyfold = std::move(*started);
  }
  // skyfold serving on a free port it binds itself, so that no other program can take the port
  // between its choice and the bind: the port, once the server listens and the users' handlers
  // run (the two start side by side, so their lines come in either order); 0 on failure.
  std::uint16_t StartServingSkyfold(std::vector<std::string> flags, std::vector<std::string> env = {}) {
    env.push_back("SKYFOLD_PORT=0");
    StartSkyfold(std::move(flags), std::move(env));
    // A fatal assertion in StartSkyfold leaves only that method, so a first start that failed has
    // to be noticed here by the null pointer.
    if (!skyfold) return 0;
    const std::string kListening = "listening on 127.0.0.1:";
    std::uint16_t port = 0;
    bool handlersStarted = false;
    // Each line is tested for both messages, since waiting for one of them would read past the
    // other. The limit of 90 seconds applies to each line, not to the whole start.
    while (port == 0 || !handlersStarted) {
      auto line = skyfold->NextLine(90s);
      if (!line) {
        ADD_FAILURE() << "skyfold did not come up: " << line.error().message();
        return 0;
      }
      if (line->find("All handlers started successfully") != std::string::npos) handlersStarted = true;
      if (line->starts_with(kListening)) port = static_cast<std::uint16_t>(std::stoi(line->substr(kListening.size())));
    }
    return port;
  }
  // The machine as skyfold sees it, plus `env`.
  ChildOptions SkyfoldOptions(const std::vector<std::string>& env) {
    // The slash binds tighter than the plus, so each directory is joined before its variable name
    // is put in front. Paths meant for skyfold as Windows paths start with C:, which ZX_VOLUME_C
    // maps to a folder of the host.
    ChildOptions options{{"HOME=" + dir / "home", "USERPROFILE=C:\\Users\\demo",
                          "LOCALAPPDATA=" + dir / "localappdata", "ZX_VOLUME_C=" + volumeC,
                          "ZEMBRIX_SKYFOLD_SYNC_ROOT_DIR=C:\\sync", "ZX_WINDOWS_STATE_DIR=" + dir / "windows",
                          "ZX_SYSTEM_ROOT=" ZX_BUILD_SYSTEM_ROOT, "DRIVE_DAEMON_ADDRESS=" + daemonAddress,
                          "LOCAL_WEBAPP_ADDRESS=" + kWebApp},
                         dir.path()};
    options.env.insert(options.env.end(), env.begin(), env.end());
    // Error messages then arrive among the ordinary lines, where the tests look for them.
    options.mergeStderr = true;
    return options;
  }
  // A command run to its end: its exit status and its output.
  std::pair<int, std::string> RunSkyfold(std::vector<std::string> args, std::vector<std::string> env) {
    args.insert(args.begin(), ZX_SKYFOLD_BIN);
    auto child = ChildProcess::Start(args, SkyfoldOptions(env));
    // A status of -1 differs from the 0 and 1 the tests expect, and the reason takes the place of
    // the output.
    if (!child) return {-1, child.error().message()};
    std::string out;
    while (auto line = (*child)->NextLine(150s)) out += *line + "\n";
    // Output is read out before the wait, so a talkative child cannot block on a full pipe.
    // Newlines are put back after each line because some tests match text that spans several.
    return {(*child)->Wait(), out};
  }
  bool Pings(std::uint16_t port) {
    // A refused connection simply gives false, so the same check also shows that a provider is
    // gone.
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
          // The count covers the whole log, earlier runs included, so after a restart the caller
          // asks for one more than before.
          return countOf(UserLog(user), "[Start] All handlers started successfully and on waiting for callbacks...") >=
                 times;
        },
        limit);
  }
  // This is the Windows spelling, as stored in the registrations; on the host the same folder lies
  // below volumeC.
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
    // The linked collection is the default one itself, and below the parent is its root directory,
    // which places the file at the top of the user's sync root.
    e.Info.CollUUID = e.Info.LinkedCollUUID = *uuid::parse(u->DefaultCollUUID);
    e.Info.ParentUUID = e.Info.MaintainerUUID = e.Info.RootDirUUID = *uuid::parse(u->RootDirUUID);
    e.Info.EntryUUID = uuid::random_v4();
    auto v = drivetype::NewVersion();
    e.Info.Version.assign(v->begin(), v->end());
    // Cut down to whole seconds, so a write at 12.7 is stated as 12 and the file's time is set to
    // match.
    e.Info.LastLocalFSUpdate = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // Before skyfold's first start nobody has made the sync root yet.
    ASSERT_TRUE(platform::fs::MkdirAll(SyncRoot(user)));
    ASSERT_TRUE(platform::fs::WriteFile(request.Path, content));
    // The stated time must be the file's own, whichever second the write fell in.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(e.Info.LastLocalFSUpdate.time_since_epoch()).count();
    ASSERT_TRUE(platform::fs::Chtimes(request.Path, ns, ns));
    auto sent = drivehttp::SendCreateRequest({}, request, daemonAddress, drivehttp::NewLocalChangesFuncs());
    ASSERT_TRUE(sent) << sent.error().message();
    // The local file must stay until no upload or update is left. A failed query counts as
    // unfinished, so an unreachable daemon is not taken for an idle one.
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
    // The lookup fails while the item does not exist yet; that counts as no, and the poll goes on.
    return zx::testing::WaitFor(
        [&] { return placeholder::IsPlaceholderFromPath(SyncRoot(user) + "\\" + name).value_or(false); }, 60s);
  }
  nlohmann::json StorageRoots() {
    auto child = ChildProcess::Start({ZX_WINRT_STATE_BIN, "list"}, {{"ZX_WINDOWS_STATE_DIR=" + dir / "windows"}});
    if (!child) return nullptr;
    std::string out;
    while (auto line = (*child)->NextLine(30s)) out += *line + "\n";
    (*child)->Wait();
    // Parsing is told not to throw, so unreadable output gives a discarded value instead of an
    // exception.
    return nlohmann::json::parse(out, nullptr, false);
  }
  bool InBothRegistries(const std::string& user) {
    // Each flag stays set once any record matches, so other users' roots do no harm. The cloud
    // record must also carry the user id as identity and the provider's name; the storage one is
    // matched by path alone.
    bool cloud = false, storage = false;
    for (const auto& r : platform::cfapi::LoadSyncRoots().value_or(std::vector<platform::cfapi::SyncRootRecord>{}))
      cloud |= r.path == SyncRoot(user) && r.identity == user && r.provider_name == "Zembrix";
    for (const auto& r : StorageRoots()) storage |= r.value("Path", "") == SyncRoot(user);
    return cloud && storage;
  }

  // Declared first and therefore destroyed last, after the objects whose programs use files in it.
  zx::testing::TestDir dir{"skyfold"};
  std::string volumeC;
  std::unique_ptr<cryptoservice::CryptoService> crypto;
  // Created with the fixture because ShareKeys writes through the pointer before the collection
  // server receives it.
  std::shared_ptr<collserver::KeyDirectory> keys = std::make_shared<collserver::KeyDirectory>();
  std::unique_ptr<collserver::StandIn> server;
  zx::testing::DaemonProgram daemon;
  std::string daemonAddress;
  std::unique_ptr<ChildProcess> skyfold;
};

}  // namespace zx::skyfold::skyfold_world
