#pragma once

// The provider's world for its end-to-end tests: the crypto-service and collection-server
// stand-ins in this process (their test hooks at hand), Zembrix_Client as a program on a free
// port against them, volume C: and the Windows-form sync-root folder on temporary folders for
// daemon and provider alike, the demo user's sync root registered and connected, the user's
// context over the daemon client, and a second client of the user to change and inspect the
// server.

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/test_wait.hpp"
#include "common/winpath.hpp"
#include "drive/cli/upload/test_world.hpp"
#include "drive/filesync_daemon/csclient/provider_upload.hpp"
#include "drive/filesync_daemon/fsutil/blocks.hpp"
#include "platform/cfapi/cfapi.h"
#include "platform/cfapi/driver.hpp"
#include "platform/cfapi/journal.hpp"
#include "platform/fs/fs.hpp"
#include "platform/win32/file.hpp"
#include "provider/cldapi/callback_context.hpp"
#include "provider/cldapi/connection.hpp"
#include "provider/cldapi/placeholders.hpp"
#include "provider/cldapi/sync_root.hpp"
#include "provider/drive_interface/callback/callback_table.hpp"
#include "provider/drive_interface/callback/prefetch.hpp"
#include "provider/drive_interface/drivehttp/funcs.hpp"
#include "provider/drive_interface/drivehttp/jobs.hpp"
#include "provider/drive_interface/drivehttp/mode.hpp"
#include "provider/drive_interface/drivehttp/operations.hpp"
#include "provider/drive_interface/drivehttp/transport.hpp"
#include "provider/drive_interface/drivetype/ids.hpp"
#include "provider/drive_interface/identity/identity.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/drive_interface/placeholder/test_hydrated.hpp"
#include "provider/osutil/open.hpp"
#include "provider/start/register.hpp"
#include "provider/usercontext/user_context.hpp"
#include "standins/collection_server/collection_store.hpp"
#include "tests/standin_programs.hpp"

namespace zx::skyfold::testing {

inline const std::string kDemoUser = "demo@zembrix.test";
// The origin both sides admit: the daemon reads it in its test mode, the provider outside prod.
inline const std::string kWebApp = "http://127.0.0.1:2993";

class ProviderWorld : public cli::upload::testing::UploadWorld {
 protected:
  ProviderWorld() { worldUsers = {kDemoUser}; }

  void SetUp() override {
    UploadWorld::SetUp();
    if (HasFatalFailure()) return;
    using namespace std::chrono_literals;
    const std::string home = dir / "daemon";
    std::filesystem::create_directories(dir / "windows");
    ::setenv("ZX_WINDOWS_STATE_DIR", (dir / "windows").c_str(), 1);
    ::setenv("ZX_VOLUME_C", home.c_str(), 1);
    ::setenv("ZEMBRIX_SKYFOLD_SYNC_ROOT_DIR", "C:\\sync", 1);
    ::setenv("USERPROFILE", "C:\\Users\\demo", 1);
    startDaemon(0);
    ASSERT_NE(daemonProgram.port, 0);
    ::setenv("DRIVE_DAEMON_ADDRESS", fmt::format("http://127.0.0.1:{}", daemonProgram.port).c_str(), 1);
    ::setenv("LOCAL_WEBAPP_ADDRESS", kWebApp.c_str(), 1);
    zxConfig = drivehttp::ZXConfig(drivehttp::ModeDev);
    ASSERT_EQ(zxConfig.DriveDaemonPort, daemonProgram.port);
    for (const auto& worldUser : worldUsers) {
      ASSERT_TRUE(zx::testing::WaitFor(
          [&] {
            auto ready = drivehttp::CallHTTPEndByte(Context(), {}, zxConfig.DriveDaemonAddr,
                                                    "/test/user/ready?uid=" + worldUser);
            return ready && *ready == "OK";
          },
          60s))
          << worldUser;
    }
    waitForServerSubscriptions();
    auto users = drivehttp::GetSkyfoldUsers(Context(), zxConfig.DriveDaemonAddr);
    ASSERT_TRUE(users) << users.error().message();
    ASSERT_EQ(users->size(), worldUsers.size());
    auto demo = std::find_if(users->begin(), users->end(), [](const auto& u) { return u.UserID == kDemoUser; });
    ASSERT_NE(demo, users->end());
    userInfo = std::make_shared<usercontext::UserInfo>();
    userInfo->UserID = demo->UserID;
    userInfo->DefaultCollUUID = *uuid::parse(demo->DefaultCollUUID);
    userInfo->RootDirUUID = *uuid::parse(demo->RootDirUUID);
    auto version = base64::decode(demo->RootDirVersion);
    ASSERT_TRUE(version);
    userInfo->RootDirVersion.assign(version->begin(), version->end());
    userInfo->IsCloudLocked = demo->IsCloudLocked;
    userInfo->SyncRootPath = "C:\\sync\\Zembrix-" + userInfo->UserID;
    ASSERT_TRUE(platform::fs::MkdirAll(userInfo->SyncRootPath));

    auto rootIdentity =
        start::MakeSyncRootIdentity(userInfo->DefaultCollUUID, userInfo->RootDirUUID, userInfo->RootDirVersion);
    ASSERT_TRUE(rootIdentity) << rootIdentity.error().message();
    rootEntry = rootIdentity->EntryInfo;
    // Updating an existing registration, root population off: the flags the bring-up passes.
    auto registered = cldapi::RegisterSyncRoot(userInfo->SyncRootPath, userInfo->UserID, rootIdentity->Bytes,
                                               static_cast<platform::cfapi::CF_REGISTER_FLAGS>(3), {});
    ASSERT_TRUE(registered) << registered.error().message();

    usercontext::NewUserContextArgs args;
    args.Ctx = handler.ctx;
    args.FileCloseCheckInterval = fileCloseCheckInterval;
    args.UserInfo = userInfo;
    args.ZxConfig = zxConfig;
    args.DriveFuncs = drivehttp::NewDriveInterfaceFuncs();
    args.CbTable = callback::InitCbTable();
    args.CbContext = cldapi::NewCallBackContext(handler.ctx);
    args.LogEntry = zx::log::Entry().WithField("userID", userInfo->UserID);
    // Bound as the start-up binds it, for the fixtures that ask for it: with it, a restore in
    // the root and a cloud-lock change list the root from the server.
    if (bindSyncRootPrefetch) args.PrefetchSyncRoot = callback::PrefetchSyncRoot;
    user = usercontext::NewUserContext(std::move(args));
    auto connected = cldapi::ConnectSyncRoot(userInfo->SyncRootPath, *user->CbContext, user->CbTable, {});
    ASSERT_TRUE(connected) << connected.error().message();
    connectionKey = *connected;
    auto client = connect(kDemoUser);
    ASSERT_TRUE(client) << client.error().message();
    second = *client;
  }

  void TearDown() override {
    // A test's faults and time-outs end with it.
    platform::cfapi::SetCallbackFaults({});
    platform::cfapi::driver::SetTimeout(std::chrono::seconds(60));
    if (connectionKey != 0) {
      EXPECT_TRUE(cldapi::DisconnectSyncRoot(connectionKey, {}));
    }
    handler.cancel();
    user.reset();
    daemonProgram.process.reset();
    for (auto name : {"DRIVE_DAEMON_ADDRESS", "LOCAL_WEBAPP_ADDRESS", "ZEMBRIX_SKYFOLD_SYNC_ROOT_DIR", "USERPROFILE",
                      "ZX_VOLUME_C",
                      "ZX_WINDOWS_STATE_DIR"})
      ::unsetenv(name);
    UploadWorld::TearDown();
  }

  // The daemon stopped and started again on its port, as after a crash or an update.
  void restartDaemon() {
    const std::uint16_t port = daemonProgram.port;
    daemonProgram.process.reset();
    startDaemon(port);
    ASSERT_EQ(daemonProgram.port, port);
    waitForServerSubscriptions();
  }

  // Every daemon started so far has subscribed to the server's notifications for every user of
  // the world: a user counts as ready earlier, and a change made on the server before the
  // subscription never reaches the daemon.
  void waitForServerSubscriptions() const {
    for (const auto& worldUser : worldUsers) {
      EXPECT_TRUE(zx::testing::WaitFor(
          [&] { return server->Collections().AllSubscriptionsOf(worldUser) >= daemonStarts; }, std::chrono::seconds(60)))
          << worldUser;
    }
  }

  std::string path(const std::string& name) const { return syncRoot() + "\\" + name; }

  // A file of the user's root folder, known to the server or not.
  cldapi::EntryInfoRequest fileEntry() const { return entryOfKind("FILE"); }

  // A fresh identity of the kind ("FILE", "DIR", "LINK") in the server folder `parent` (the
  // user's root when none), made on the server.
  cldapi::EntryInfoRequest entryOfKind(std::string kind, std::optional<uuid::Bytes> parent = {}) const {
    cldapi::EntryInfoRequest e;
    e.DriveFSType = std::move(kind);
    e.Info.CollUUID = userInfo->DefaultCollUUID;
    e.Info.MaintainerUUID = e.Info.RootDirUUID = userInfo->RootDirUUID;
    e.Info.ParentUUID = parent.value_or(userInfo->RootDirUUID);
    e.Info.LinkedCollUUID = userInfo->DefaultCollUUID;
    e.Info.EntryUUID = uuid::random_v4();
    auto v = drivetype::NewVersion();
    e.Info.Version.assign(v->begin(), v->end());
    e.Info.HasBeenCreatedOnServer = "1";
    e.Info.LastLocalFSUpdate =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::minutes(1);
    return e;
  }

  // A folder made on the server through the daemon, as the provider announces a local one.
  cldapi::EntryInfoRequest serverFolder(const std::string& rel, const zx::uuid::Bytes& parent) const {
    drivehttp::LocalCreateRequest request{.Path = path(rel), .UserID = kDemoUser};
    request.EntryInfo = entryOfKind("DIR");
    request.EntryInfo.Info.ParentUUID = parent;
    request.EntryInfo.Info.RootDirUUID = {};
    auto sent = drivehttp::SendCreateRequest({.is_dir = true}, request, daemonAddr(), drivehttp::NewLocalChangesFuncs());
    EXPECT_TRUE(sent) << sent.error().message();
    return request.EntryInfo;
  }

  // A dehydrated placeholder of `size` bytes.
  // `name` may be a path below the sync root.
  void placeholderOf(const std::string& name, const cldapi::EntryInfoRequest& e, std::int64_t size) const {
    auto made = placeholder::CreateAPlaceholder(
        zx::winpath::dir(path(name)), {.EntryInfo = e, .RelativeName = zx::winpath::base(name), .FileSize = size}, {});
    ASSERT_TRUE(made) << made.error().message();
  }

  // A file whose content is all on disk, as a finished upload leaves it; the name may hold
  // folders below the sync root.
  std::string hydrated(const std::string& name, const std::string& content, const cldapi::EntryInfoRequest& e) const {
    const std::string local = path(name);
    placeholder::testing::MakeHydrated(local, content, e);
    return local;
  }

  // The file's modification time in whole seconds, as a local save sends it: the drive client
  // refuses a save whose stated time is not the file's own.
  static std::chrono::system_clock::time_point savedAt(const std::string& local) {
    auto info = platform::fs::Stat(local);
    EXPECT_TRUE(info) << local << ": " << info.error().message();
    if (!info) return {};
    return std::chrono::floor<std::chrono::seconds>(
        std::chrono::system_clock::time_point(std::chrono::nanoseconds(info->mtime_ns)));
  }

  // The identity stored in the placeholder at the path.
  cldapi::EntryInfoRequest identityOf(const std::string& p) const {
    auto e = placeholder::EntryInfoFromPath(p);
    EXPECT_TRUE(e) << p << ": " << e.error().message();
    return e.value_or(cldapi::EntryInfoRequest{});
  }

  // The file stored on the server through the daemon, then left in the sync root as a
  // dehydrated placeholder, as a listing would place it; in the user's root folder unless a
  // parent folder (on the server, `name` its relative path) is given.
  cldapi::EntryInfoRequest serverFile(const std::string& name, const std::string& content,
                                      std::chrono::seconds uploadLimit = std::chrono::seconds(60),
                                      const cldapi::EntryInfoRequest* parent = nullptr) const {
    auto e = uploadedFile(name, parent ? parent->Info.EntryUUID : userInfo->RootDirUUID, content, uploadLimit);
    placeholderOf(name, e, static_cast<std::int64_t>(content.size()));
    return e;
  }

  // A file uploaded through the daemon into the server folder `parent` from a local file at
  // `rel`, which is gone again afterwards.
  cldapi::EntryInfoRequest uploadedFile(const std::string& rel, const zx::uuid::Bytes& parent,
                                        const std::string& content,
                                        std::chrono::seconds uploadLimit = std::chrono::seconds(60)) const {
    auto e = fileEntry();
    e.Info.ParentUUID = parent;
    uploadAs(kDemoUser, path(rel), e, content, uploadLimit);
    EXPECT_TRUE(platform::fs::Remove(path(rel)));
    return e;
  }

  // The file with identity `e` sent to the server through the daemon for `userID` from the
  // local file `local` with this content.
  void uploadAs(const std::string& userID, const std::string& local, const cldapi::EntryInfoRequest& e,
                const std::string& content, std::chrono::seconds uploadLimit = std::chrono::seconds(60)) const {
    EXPECT_TRUE(platform::fs::MkdirAll(zx::winpath::dir(local)));
    EXPECT_TRUE(platform::fs::WriteFile(local, content));
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(e.Info.LastLocalFSUpdate.time_since_epoch()).count();
    EXPECT_TRUE(platform::fs::Chtimes(local, ns, ns));
    drivehttp::LocalCreateRequest request{.Path = local, .UserID = userID};
    request.EntryInfo = e;
    auto sent = drivehttp::SendCreateRequest({}, request, daemonAddr(), drivehttp::NewLocalChangesFuncs());
    EXPECT_TRUE(sent) << local << ": " << sent.error().message();
    waitForJobs(uploadLimit, userID);
  }

  // The daemon has no upload or update job of the user left.
  void waitForJobs(std::chrono::seconds limit = std::chrono::seconds(60), const std::string& userID = kDemoUser) const {
    EXPECT_TRUE(zx::testing::WaitFor(
        [&] {
          auto jobs = drivehttp::GetAllActiveFileJobs(Context(), daemonAddr(), userID, drivehttp::CallHTTPEndByte);
          return jobs && jobs->UploadJobs.empty() && jobs->UpdateJobs.empty();
        },
        limit));
  }

  // The file stored on the server in the folder `parent` (the root when none) by another client
  // of the user, which cuts it into blocks of `blockSize` bytes; its identity, for a placeholder.
  cldapi::EntryInfoRequest uploadFromAnotherClient(const std::string& name, const std::string& content,
                                                   std::int64_t blockSize, std::optional<uuid::Bytes> parent = {}) {
    auto e = entryOfKind("FILE", parent);
    auto& config = blockSizeConfigs.emplace_back(std::make_unique<blockSizeConfig>(*csConfig, blockSize));
    std::string deviceID;
    for (const auto& u : uks->GetAvailableUsers())
      if (u.UserID == kDemoUser) deviceID = u.Device.DeviceID;
    auto client = csclient::NewWS(*config, kDemoUser, uks->GetUserKey(kDemoUser, kDemoUser),
                                  uks->RemoteDeviceKey(kDemoUser, deviceID));
    EXPECT_TRUE(client) << client.error().message();
    if (!client) return e;
    std::array<std::uint8_t, 32> version{};
    std::copy_n(e.Info.Version.begin(), std::min(version.size(), e.Info.Version.size()), version.begin());
    const collection::ID collID(e.Info.CollUUID), dirID(e.Info.ParentUUID), fileID(e.Info.EntryUUID);
    auto coll = (*client)->FetchDefaultCollection();
    EXPECT_TRUE(coll) << coll.error().message();
    if (!coll) return e;
    const std::shared_ptr<const collection::CollectionI> known = *coll;
    auto made = csclient::CreateCloudFileWithUploadBlocks(
        zx::with_cancel(zx::Context()), **client, collID, dirID, fileID, collection::Version(version), name,
        fsutil::FileSource::FromBytes(content), "probe", "", nullptr,
        [known](const collection::ID&) -> Result<std::shared_ptr<const collection::CollectionI>> { return known; });
    EXPECT_TRUE(made) << made.error().message();
    (*client)->Stop();
    if (made) e.Info.EntryUUID = made->ID.array();
    return e;
  }

  void startDaemon(std::uint16_t port) {
    ++daemonStarts;
    const zx::testing::StandInAddresses standIns{crypto->base_url(),
                                                 fmt::format("http://127.0.0.1:{}", server->Backend().Port()),
                                                 server->Server().URL()};
    daemonProgram = zx::testing::StartDaemon(
        standIns, dir.path(), dir / "daemon", "test", {"LOCAL_WEBAPP_ADDRESS=" + kWebApp}, {}, ZX_DRIVE_CLIENT_BIN,
        {.volume = 'C', .windowsSyncRoot = true, .cwd = moduleConfigDir(), .port = port});
  }

  // The folder the daemon reads its module settings from: the project's, or a copy with the
  // block size that a fixture asked for.
  std::filesystem::path moduleConfigDir() {
    const std::filesystem::path project = std::filesystem::path(ZX_MODULE_CONFIG).parent_path();
    if (daemonBlockSize == 0) return project;
    std::ifstream in(ZX_MODULE_CONFIG);
    std::string yaml((std::istreambuf_iterator<char>(in)), {});
    const std::string from = "defaultBlockSize: 2097152";
    EXPECT_NE(yaml.find(from), std::string::npos);
    if (yaml.find(from) != std::string::npos)
      yaml.replace(yaml.find(from), from.size(), "defaultBlockSize: " + std::to_string(daemonBlockSize));
    const std::filesystem::path own = dir / "daemon-config";
    std::filesystem::create_directories(own);
    std::ofstream(own / "module_config.yaml") << yaml;
    return own;
  }

  const std::string& syncRoot() const { return userInfo->SyncRootPath; }
  const std::string& daemonAddr() const { return zxConfig.DriveDaemonAddr; }

  // How long the open-file monitor waits between its checks.
  std::chrono::milliseconds fileCloseCheckInterval{30000};
  // The user's PrefetchSyncRoot is the product's; without it a refetch of the root lists nothing.
  bool bindSyncRootPrefetch = false;
  // The daemon's upload block size; 0 keeps the project's.
  std::int64_t daemonBlockSize = 0;
  zx::testing::DaemonProgram daemonProgram;
  std::size_t daemonStarts = 0;
  drivehttp::ZxConfig zxConfig;
  std::shared_ptr<usercontext::UserInfo> userInfo;
  cldapi::EntryInfoRequest rootEntry;  // the sync root's own identity
  zx::Cancellable handler = zx::with_cancel(zx::Context());
  std::shared_ptr<usercontext::UserContext> user;
  cldapi::CF_CONNECTION_KEY connectionKey = 0;
  std::shared_ptr<csclient::Client> second;  // the user's second client, on the stand-in directly

 private:
  // The world's client settings with an upload block size of the client's own.
  class blockSizeConfig final : public csclient::csConfigI {
   public:
    blockSizeConfig(const csclient::csConfigI& base, std::int64_t blockSize) : base_(base) {
      util::ModulesConfig modules = util::ProdModulesConfig();
      modules.CsclientConfig.DefaultBlockSize = blockSize;
      util::FillModuleConfigMap(modules_, modules);
    }
    std::string BackendHTTPAddress() const override { return base_.BackendHTTPAddress(); }
    std::string BackendWSAddress() const override { return base_.BackendWSAddress(); }
    std::string CryptoAddress() const override { return base_.CryptoAddress(); }
    const util::ModuleConfigMapI& ModuleConfigMap() const override { return modules_; }
    std::vector<util::Proxies> Proxies() const override { return base_.Proxies(); }
    Result<std::string> FetchCertifiPatchLocation(const std::string& userID) const override {
      return base_.FetchCertifiPatchLocation(userID);
    }

   private:
    const csclient::csConfigI& base_;
    util::ModuleConfigMap modules_;
  };
  std::vector<std::unique_ptr<blockSizeConfig>> blockSizeConfigs;
};

}  // namespace zx::skyfold::testing
