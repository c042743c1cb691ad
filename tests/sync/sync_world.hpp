#pragma once

// The world of the sync engine's end-to-end tests: the stand-in collection server (WebSocket
// and HTTP sides) on loopback, one user with two devices, each device with its own user root,
// data folder, connection, job manager and notification pipe, and a second user who shares.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/test_dir.hpp"
#include "common/test_wait.hpp"
#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/asyncjob/notification_pipe.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/csclient/backend_http.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/keys.hpp"
#include "drive/filesync_daemon/csclient/test_config.hpp"
#include "drive/filesync_daemon/csclient/test_keys.hpp"
#include "drive/filesync_daemon/filesync/syncer_manager.hpp"
#include "drive/filesync_daemon/filesync/test_support.hpp"
#include "drive/filesync_daemon/util/module_config.hpp"
#include "platform/fs/fs.hpp"
#include "proto/async_job.pb.h"
#include "proto/collections.pb.h"
#include "standins/collection_server/collection_store.hpp"
#include "standins/collection_server/key_directory.hpp"
#include "standins/collection_server/server.hpp"
#include "standins/collection_server/stand_in.hpp"

namespace zx::synce2e {

namespace pfs = platform::fs;
using collection::ID;
using namespace std::chrono_literals;
using zx::testing::WaitFor;

inline constexpr const char* kAlice = "alice@example.test";
inline constexpr const char* kBob = "bob@example.test";

// A user's keys as the stand-in knows them.
struct Account {
  std::string id;
  std::shared_ptr<const collection::PrivateKey> key;
};

// Everything one device of a user runs the engine with.
struct Device {
  std::string name;  // "dev1": its folders are C:\<name>\...
  std::string deviceID;
  std::shared_ptr<csclient::testing::TestKey> key;
  std::shared_ptr<filesync::testing::TestSyncConfig> config;
  std::shared_ptr<csclient::Client> ws;
  std::shared_ptr<csclient::backendHTTPClient> http;
  std::shared_ptr<filesync::testing::FetchingMonitor> monitor;
  std::unique_ptr<asyncjob::NotificationPipe> pipe;
  std::shared_ptr<asyncjob::AsyncJobManager> jobs;
  std::mutex handleExe;
  Cancellable life = with_cancel(Context::background());
  std::shared_ptr<filesync::SyncerManager> manager;
  // Every item the pipe carried, in order.
  std::mutex seenMu;
  std::vector<asyncjob::PipeItem> seen;
  std::thread drainer;

  std::string root() const { return config->userRoot; }
  std::string local(const std::string& rel) const { return pfs::Join(root(), rel); }
  std::size_t reconnects() {
    std::lock_guard lock(seenMu);
    std::size_t n = 0;
    for (const auto& item : seen)
      if (const auto* note = dynamic_cast<const ::filesync_daemon::Notification*>(item.get());
          note && note->type() == ::filesync_daemon::Notification::RECONNECT)
        ++n;
    return n;
  }
};

class SyncWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "C");
    pfs::MapVolume("C:", dir / "C");
    ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    if (std::getenv("ZX_SYNC_E2E_TRACE")) logging::StandardLogger().SetLevel(logging::Level::Trace);
    keys = std::make_shared<collserver::KeyDirectory>();
    collserver::StandInOptions o;
    o.backend.testRoutes = true;
    auto s = collserver::StandIn::Start(keys, o);
    ASSERT_TRUE(s) << s.error().message();
    standIn = std::move(*s);
    wsConfig.ws = standIn->Server().URL();
    wsConfig.backend = standIn->Backend().URL();
    alice = account(kAlice);
    bob = account(kBob);
    modules = filesyncModules();
  }
  void TearDown() override {
    for (auto& d : devices) stopDevice(*d);
    for (auto& c : clients) c->Stop();
    if (standIn) standIn->Stop();
    ::unsetenv("XDG_DATA_HOME");
    pfs::UnmapVolume("C:");
  }

  // The module configuration of the tests: production's, with a quick watcher-side tuning.
  virtual util::ModulesConfig filesyncModules() {
    auto m = util::ProdModulesConfig();
    m.FilesyncConfig.MinSubscribeSleep = std::chrono::milliseconds(20);
    m.FilesyncConfig.MaxSubscribeSleep = std::chrono::milliseconds(200);
    m.FilesyncConfig.SyncerIdledTimedOut = std::chrono::hours(1);
    m.FilesyncConfig.SyncStatusTrackerPollingPeriod = std::chrono::seconds(1);
    m.UploadConfig.MinRetryDuration = std::chrono::milliseconds(20);
    m.UploadConfig.MaxRetryDuration = std::chrono::milliseconds(200);
    return m;
  }

  Account account(const std::string& id) {
    Account a{id, std::make_shared<collection::PrivateKey>(*collection::NewKey(1))};
    auto pub = a.key->Public()->FSRequestKey();
    keys->AddUserKey(id, 1, {pub.verify_key_protocol(), pub.verify_key()});
    return a;
  }

  // A device of the user with its own key registered at the stand-in.
  std::shared_ptr<csclient::Client> connect(const Account& who, const std::string& deviceID,
                                           std::shared_ptr<csclient::testing::TestKey> deviceKey) {
    keys->AddDeviceKey(who.id, deviceID, 1, {1, deviceKey->VerifyBytes()});
    auto c = csclient::NewWS(wsConfig, who.id, who.key, std::make_shared<csclient::DeviceKey>(deviceKey, deviceID));
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return nullptr;
    clients.push_back(*c);
    return *c;
  }

  // A device of alice's: folders, connection, job manager, pipe; its manager is not started.
  Device& device(const std::string& name) {
    auto d = std::make_unique<Device>();
    d->name = name;
    d->deviceID = fmt::format("6f1c2a3b-0000-4000-8000-{:012d}", devices.size() + 1);
    d->key = std::make_shared<csclient::testing::TestKey>(static_cast<char>('d' + devices.size()), 1);
    d->ws = connect(alice, d->deviceID, d->key);
    auto def = d->ws->FetchDefaultCollection();
    EXPECT_TRUE(def) << def.error().message();
    auto cfg = std::make_shared<filesync::testing::TestSyncConfig>();
    cfg->userID = kAlice;
    cfg->userRoot = fmt::format("C:\\{}\\Zembrix-alice", name);
    cfg->dataDir = fmt::format("C:\\{}\\data", name);
    cfg->tempDir = fmt::format("C:\\{}\\temp", name);
    cfg->backendHTTP = standIn->Backend().URL();
    cfg->backendWS = standIn->Server().URL();
    cfg->localSync = true;
    cfg->defaultCollection = *def;
    cfg->userKey = alice.key;
    cfg->deviceKey = std::make_shared<csclient::DeviceKey>(d->key, d->deviceID);
    util::FillModuleConfigMap(cfg->modules, modules);
    for (const auto& f : {cfg->userRoot, cfg->dataDir, cfg->tempDir}) EXPECT_TRUE(pfs::MkdirAll(f));
    d->config = cfg;
    d->http = std::make_shared<csclient::backendHTTPClient>(wsConfig, kAlice, alice.key, cfg->deviceKey,
                                                            csclient::ProxyFetcher{});
    d->monitor = std::make_shared<filesync::testing::FetchingMonitor>(d->ws, (*def)->ID);
    startJobs(*d);
    devices.push_back(std::move(d));
    return *devices.back();
  }

  // The device's pipe, its drainer and its job manager, over its job store.
  void startJobs(Device& d) {
    d.pipe = std::make_unique<asyncjob::NotificationPipe>();
    d.life = with_cancel(Context::background());
    asyncjob::AsyncJobManagerArgs args;
    args.ctx = d.life.ctx;
    args.ws = connect(alice, d.deviceID, d.key);
    args.userSyncRoot = d.config->userRoot;
    args.userID = kAlice;
    // The job store lives beside the test's own files, not under the build folder.
    args.dbDir = dir / (d.name + "-jobs");
    args.userInitials = "AL";
    args.newWSFunc = [this, raw = &d]() -> Result<std::shared_ptr<csclient::CSClientI>> {
      auto c = connect(alice, raw->deviceID, raw->key);
      if (!c) return fail("no client");
      return std::shared_ptr<csclient::CSClientI>(c);
    };
    args.moduleConfigMap = &d.config->modules;
    args.notificationPipe = d.pipe.get();
    args.handleExeMutex = &d.handleExe;
    args.editDir = dir / (d.name + "-edit");
    auto jobs = asyncjob::AsyncJobManager::New(std::move(args));
    EXPECT_TRUE(jobs) << jobs.error().message();
    if (jobs) d.jobs = std::shared_ptr<asyncjob::AsyncJobManager>(std::move(*jobs));
    d.drainer = std::thread([raw = &d] {
      while (true) {
        auto woke = raw->pipe->Notify.receive();
        if (!woke) return;
        auto items = raw->pipe->Queue.Poll(4, 50ms);
        if (!items) continue;
        std::lock_guard lock(raw->seenMu);
        for (auto& i : *items) raw->seen.push_back(std::move(i));
      }
    });
  }

  // A new manager of the device over the same folders, beside the same job manager.
  void restartManager(Device& d) {
    d.manager->Stop();
    d.manager.reset();
    startManager(d);
  }

  filesync::SyncerManagerArgs managerArgs(Device& d) {
    filesync::SyncerManagerArgs a;
    a.ctx = d.life.ctx;
    a.config = d.config;
    a.collectionsMonitor = d.monitor;
    a.asyncJobGM = d.jobs;
    a.ws = connect(alice, d.deviceID, d.key);
    a.csHTTPClient = d.http;
    a.updateCloudLockStatus = [](const std::string&, bool) -> Status { return {}; };
    a.watcherSettings.quietPeriod = 300ms;
    a.watcherSettings.maxDelay = 1s;
    return a;
  }

  void startManager(Device& d) {
    auto m = filesync::InitAndRunSyncerManager(managerArgs(d));
    ASSERT_TRUE(m) << m.error().message();
    d.manager = *m;
  }

  void stopDevice(Device& d) {
    d.life.cancel();
    if (d.manager) d.manager->Stop();
    d.manager.reset();
    if (d.jobs) (void)d.jobs->Stop();
    d.jobs.reset();
    d.pipe->Notify.close();
    if (d.drainer.joinable()) d.drainer.join();
  }

  // Where a link is made in alice's default collection.
  struct LinkParent {
    ID id;
    collection::Version version;
    std::string key;
  };
  // Bob's collection "Team", shared with alice as reader and writer and linked through the
  // device's connection at the top of her default collection, or in the folder given.
  std::shared_ptr<collection::CollectionV1> shareTeam(Device& linker, std::optional<LinkParent> parent = {}) {
    bobClient = connect(bob, "6f1c2a3b-0000-4000-8000-0000000000b0",
                        std::make_shared<csclient::testing::TestKey>('b', 1));
    auto init = collection::NewInitCollection(*bob.key, "Team", 1, kBob);
    EXPECT_TRUE(init);
    if (!init || !bobClient) return nullptr;
    auto made = bobClient->CreateCollection(**init);
    EXPECT_TRUE(made) << made.error().message();
    if (!made) return nullptr;
    auto team = *made;
    collection::SharedCollectionRecipient bobSelf{
        .ID = kBob, .Roles = {::collection::OWNER, ::collection::READER, ::collection::WRITER}, .UserKey = bob.key};
    collection::SharedCollectionRecipient aliceGets{
        .ID = kAlice, .Roles = {::collection::READER, ::collection::WRITER}, .UserKey = alice.key};
    EXPECT_TRUE(bobClient->RekeyCollectionRoleKey(team->ID, *team->Keys, nullptr,
                                                  {::collection::READER, ::collection::WRITER}, {bobSelf, aliceGets},
                                                  nullptr, {}));
    auto def = linker.config->defaultCollection;
    const auto& root = *def->RootDirInfo;
    if (!parent) parent = LinkParent{root.ID, root.Version, root.Key};
    EXPECT_TRUE(linker.ws->CreateLink(def->ID, team->ID, *def->Keys, parent->id, parent->version, parent->key, "Team",
                                      *collection::NewID(), *collection::NewVer()));
    return team;
  }

  // The devices keep the collection: a sync rule on its root.
  static void keepSynced(const collection::CollectionV1& coll, std::initializer_list<Device*> ds) {
    ::collection::SyncRule on;
    on.set_node_id(coll.RootDirInfo->ID.str());
    on.set_sync(true);
    for (auto* d : ds) EXPECT_TRUE(d->ws->UpdateSyncRules(coll.ID, {on}, false)) << d->name;
  }

  // Waits until the file holds exactly this content.
  static bool holds(const std::string& path, const std::string& content, std::chrono::milliseconds limit = 10s) {
    return WaitFor([&] {
      auto got = pfs::ReadFile(path);
      return got && *got == content;
    }, limit);
  }
  static bool gone(const std::string& path, std::chrono::milliseconds limit = 10s) {
    return WaitFor([&] { return !pfs::Stat(path).has_value(); }, limit);
  }
  static bool present(const std::string& path, std::chrono::milliseconds limit = 10s) {
    return WaitFor([&] { return pfs::Stat(path).has_value(); }, limit);
  }
  // The id of the node a device's store holds for a local path, waited for; zero when it never
  // comes.
  static ID storedNodeID(Device& d, const ID& collID, const std::string& rel) {
    ID id;
    WaitFor([&] {
      auto store = d.manager->RetrieveNodeStore(collID);
      if (!store) return false;
      auto n = (*store)->GetNodeFromPath(d.local(rel));
      if (n && *n) id = (*n)->ID;
      return n && *n;
    }, 10s);
    return id;
  }
  // Where the recycle bin keeps a file of this name.
  std::filesystem::path trashed(const std::string& name) const { return std::filesystem::path(dir / "xdg") / "Trash" / "files" / name; }

  testing::TestDir dir{"sync-e2e"};
  std::shared_ptr<collserver::KeyDirectory> keys;
  std::unique_ptr<collserver::StandIn> standIn;
  csclient::testing::TestConfig wsConfig;
  util::ModulesConfig modules;
  Account alice, bob;
  std::vector<std::shared_ptr<csclient::Client>> clients;
  std::shared_ptr<csclient::Client> bobClient;
  std::vector<std::unique_ptr<Device>> devices;
};

// Two devices of alice's, their managers not started.
class TwoDevices : public SyncWorld {
 protected:
  void SetUp() override {
    SyncWorld::SetUp();
    if (HasFatalFailure()) return;
    one = &device("dev1");
    two = &device("dev2");
  }
  void startBoth() {
    startManager(*one);
    if (HasFatalFailure()) return;
    startManager(*two);
  }
  Device* one = nullptr;
  Device* two = nullptr;
};

}  // namespace zx::synce2e
