#pragma once

// A user brought up by the real user store against the crypto-service and collection-server
// stand-ins, for the operations of the loopback interface. The syncer manager is a recording
// one: it answers the local sync status that a test sets and remembers what was asked.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/test_dir.hpp"
#include "common/test_wait.hpp"
#include "drive/filesync_daemon/appdata/sync_store.hpp"
#include "drive/filesync_daemon/appdata/sync_tree_store.hpp"
#include "drive/filesync_daemon/asyncjob/notification_pipe.hpp"
#include "drive/filesync_daemon/cached/user_store.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/fsutil/fsutil.hpp"
#include "drive/filesync_daemon/fsutil/linkinfo.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/fsutil/blocks.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/webfetch/browse.hpp"
#include "drive/filesync_daemon/webfetch/entries.hpp"
#include "drive/filesync_daemon/util/config.hpp"
#include "platform/fs/fs.hpp"
#include "proto/collections.pb.h"
#include "standins/collection_server/collection_store.hpp"
#include "standins/collection_server/key_directory.hpp"
#include "standins/collection_server/server.hpp"
#include "standins/collection_server/stand_in.hpp"
#include "standins/crypto_service/service.hpp"
#include "standins/crypto_service/world.hpp"

namespace zx::syncstatetracker {
class IEntryStateTracker;
}

namespace zx::webfetch::testing {

using collection::ID;

// A syncer manager without syncers whose listed-node status and running node stores a test
// chooses.
class RecordingManager final : public cached::SyncManagerI {
 public:
  struct Asked {
    ID collID, nodeID;
    bool inTrash = false;
  };
  std::uint64_t Version() const override { return version; }
  bool IsStopped() const override { return false; }
  void Stop() override {}
  Result<collection::LocalSyncStatus> FillEntryLocalSyncStatus(std::vector<collection::Entry>& entries, bool inTrash,
                                                               const ID& collID, const ID& nodeID) override {
    std::lock_guard lock(mu);
    asked.push_back({collID, nodeID, inTrash});
    for (auto& e : entries) e.LocalSyncStatus = entryStatus;
    return nodeStatus;
  }
  std::vector<Asked> Asks() {
    std::lock_guard lock(mu);
    return asked;
  }
  Result<std::shared_ptr<appdata::SyncStoreI>> RetrieveNodeStore(const ID& collID) override {
    std::lock_guard lock(mu);
    auto it = nodeStores.find(collID);
    if (it == nodeStores.end()) return fail("failed to retrieve syncer");
    return it->second;
  }
  bool IsSubscribedTo(const ID& collID) override {
    std::lock_guard lock(mu);
    return nodeStores.contains(collID);
  }
  Status ClearSyncTreeStore() override {
    std::lock_guard lock(mu);
    ++clears;
    return clearResult;
  }
  syncstatetracker::IEntryStateTracker* EntryStateTracker() override { return tracker; }
  Result<std::shared_ptr<appdata::SyncTreeStore>> RetrieveSyncTreeStore(const ID& collID) override {
    std::lock_guard lock(mu);
    auto it = syncTreeStores.find(collID);
    if (it == syncTreeStores.end()) return fail("failed to retrieve syncer");
    return it->second;
  }

  Result<std::string> GetSyncerRoot(const ID& collID) const override {
    std::lock_guard lock(mu);
    auto it = syncerRoots.find(collID);
    if (it == syncerRoots.end()) return fail("syncer root not found for collection " + collID.UUID());
    return it->second;
  }
  bool IsCollInManualResetMode(const ID& collID) const override {
    std::lock_guard lock(mu);
    return paused.contains(collID);
  }
  Status PauseSyncer(const ID& collID, const std::string& syncerRoot, const std::string&) override {
    std::lock_guard lock(mu);
    paused.insert(collID);
    pauses.emplace_back(collID, syncerRoot);
    return {};
  }
  Status ResumeSyncer(const ID& collID, const std::string&, const std::string&) override {
    std::lock_guard lock(mu);
    paused.erase(collID);
    return {};
  }

  Result<collection::SyncType> ShouldSyncedToLocalDeviceFS(const ID&, const ID&) override {
    std::lock_guard lock(mu);
    return syncType;
  }
  // Every sync rule sent for an accepted share, with what onShareSyncState saw at the time.
  struct ShareSyncState {
    ID collID, nodeID;
    bool syncState = true, respondShare = false;
  };
  Status SetSyncStateForAcceptedSharedCollection(const ID& collID, const ID& nodeID, bool syncState, bool respondShare,
                                                 const std::string&) override {
    std::lock_guard lock(mu);
    shareSyncStates.push_back({collID, nodeID, syncState, respondShare});
    if (onShareSyncState) onShareSyncState();
    return {};
  }
  bool ShouldSync() const override { return globalSync; }
  std::optional<bool> SyncerReadyForEvents(const ID& collID) override {
    std::lock_guard lock(mu);
    if (!nodeStores.contains(collID)) return std::nullopt;
    return syncersReady;
  }

  // 2 without local sync; 1 with it.
  std::atomic<std::uint64_t> version = 2;
  // False while the user's cloud is locked.
  std::atomic<bool> globalSync = true;
  std::vector<ShareSyncState> shareSyncStates;
  std::function<void()> onShareSyncState;
  mutable std::mutex mu;
  std::vector<Asked> asked;
  // The roots of the linked collections whose syncers a pause finds, those paused by hand, and
  // every pause asked for.
  std::unordered_map<ID, std::string> syncerRoots;
  std::unordered_set<ID> paused;
  std::vector<std::pair<ID, std::string>> pauses;
  // The node stores of the collections whose syncers run.
  std::unordered_map<ID, std::shared_ptr<appdata::SyncStoreI>> nodeStores;
  std::unordered_map<ID, std::shared_ptr<appdata::SyncTreeStore>> syncTreeStores;
  // What clearing the sync trees answers, and how often it was asked.
  Status clearResult;
  int clears = 0;
  // The local sync state that the sync-status requests read; none without local sync.
  syncstatetracker::IEntryStateTracker* tracker = nullptr;
  collection::LocalSyncStatus nodeStatus = collection::LocalSyncStatus::ON;
  collection::LocalSyncStatus entryStatus = collection::LocalSyncStatus::INHERITED_ON;
  // How every node is synced to this device, and whether running syncers finished presync.
  collection::SyncType syncType = collection::SyncType::OFF;
  bool syncersReady = true;
};

class BroughtUpUser : public ::testing::Test {
 protected:
  static constexpr const char* kUserID = "alice@zembrix.test";
  // With the real sync engine (without local sync) in place of the recording manager.
  bool runEngine = false;
  // What the user's share jobs run; none: the collection server's sharing.
  cached::ShareACLNodesWithRolesFunc shareACLNodes;
  // Users the crypto service and the collection server know besides the brought-up one, to
  // share with; they are not brought up here but reach the server with their own clients
  // (clientOf). A test sets them before SetUp.
  std::vector<std::string> otherUsers;

  void SetUp() override {
    for (auto sub : {"sync", "root", "data", "temp", "logs"}) std::filesystem::create_directories(dir / sub);
    ::setenv("ZEMBRIX_SKYFOLD_SYNC_ROOT_DIR", (dir / "sync").c_str(), 1);
    platform::fs::MapVolume("Z:", dir.path());
    logging::StandardLogger().SetOutput(nullptr, true);

    auto u = cryptoservice::MakeUser({.userID = kUserID, .displayName = "Alice Example"});
    ASSERT_TRUE(u);
    world.users.push_back(*u);
    for (const auto& id : otherUsers) {
      auto other = cryptoservice::MakeUser({.userID = id, .displayName = id});
      ASSERT_TRUE(other);
      world.users.push_back(*other);
    }
    auto text = cryptoservice::SerializeWorld(world);
    ASSERT_TRUE(text);
    auto keys = collserver::KeyDirectory::FromWorldJSON(*text);
    ASSERT_TRUE(keys) << keys.error().message();
    collserver::StandInOptions o;
    o.backend.testRoutes = true;
    auto s = collserver::StandIn::Start(std::make_shared<collserver::KeyDirectory>(std::move(*keys)), o);
    ASSERT_TRUE(s) << s.error().message();
    standIn = std::move(*s);
    crypto = std::make_unique<cryptoservice::CryptoService>(world);
    ASSERT_TRUE(crypto->Start());

    util::Config::Fields& f = fields;
    f.cryptoDaemonAddress = crypto->base_url();
    f.backendServerAddress = standIn->Backend().URL();
    f.backendWSAddress = standIn->Server().URL();
    f.localWebappAddress = "http://127.0.0.1:2003";
    f.daemonDir = "Z:\\root";
    f.daemonDirName = "Zembrix_Test";
    f.dataDir = dir / "data";
    f.tempDir = dir / "temp";
    f.logDir = dir / "logs";
    f.mode = util::Mode{"test"};
    auto modules = std::make_unique<util::ModuleConfigMap>();
    util::FillModuleConfigMap(*modules, util::ProdModulesConfig());
    config = std::make_shared<util::Config>(f, std::move(modules));

    cached::UserStoreOptions opts;
    if (!runEngine)
      opts.syncerManagers.v2 = [this](const cached::SyncerManagerArgs&) -> Result<std::shared_ptr<cached::SyncManagerI>> {
        return std::static_pointer_cast<cached::SyncManagerI>(manager);
      };
    opts.shareACLNodesWithRoles = shareACLNodes;
    uks = userkeys::NewUserKeysCryptoSource(crypto->base_url());
    beforeBringUp();
    if (HasFatalFailure()) return;
    auto made = cached::NewUserStore(config, uks, nullptr, pipe, 1, std::move(opts));
    ASSERT_TRUE(made) << made.error().message();
    store = std::move(*made);
    ASSERT_TRUE(zx::testing::WaitFor(
        [&] {
          auto got = store->GetUser(kUserID);
          if (got) user = *got;
          return got.has_value() && user->SyncManagerReady();
        },
        std::chrono::seconds(20)));
    ws = user->WS();
    ASSERT_TRUE(zx::testing::WaitFor([&] { return collectionsRefreshed(); }, std::chrono::seconds(20)));
  }

  void TearDown() override {
    {
      std::lock_guard lock(manager->mu);
      manager->nodeStores.clear();
      manager->syncTreeStores.clear();
    }
    for (auto& c : others) c->Stop();
    others.clear();
    if (syncTree) (void)syncTree->Close();
    if (nodeStore) (void)nodeStore->Close();
    user.reset();
    ws.reset();
    store.reset();
    platform::fs::UnmapVolume("Z:");
    if (standIn) standIn->Stop();
    if (crypto) crypto->Stop();
  }

  // What the servers hold before the user is brought up.
  virtual void beforeBringUp() {}

  // The default collection's node and sync-tree stores on a sync root of its own (with its tag
  // file), as its running syncer holds them; gives the id of the root's node.
  ID runDefaultSyncer(const std::string& syncRoot) {
    EXPECT_TRUE(platform::fs::MkdirAll(syncRoot));
    auto tag = fsutil::EncodeLinkInfo({dc(), *collection::NewID()});
    EXPECT_TRUE(tag && platform::fs::WriteFile(platform::fs::Join(syncRoot, fsutil::kTagFileName), *tag));
    auto opened = appdata::NewSyncStore("Z:\\stores", user->UID(), "device-0123456789-a", *user->DefaultCollection(),
                                        syncRoot);
    EXPECT_TRUE(opened) << opened.error().message();
    auto tree = appdata::NewSyncTreeStore("Z:\\stores", user->UID(), *user->DefaultCollection());
    EXPECT_TRUE(tree) << tree.error().message();
    if (!opened || !tree) return {};
    nodeStore = std::move(*opened);
    syncTree = std::move(*tree);
    auto top = nodeStore->GetNodeFromPath(syncRoot);
    EXPECT_TRUE(top && *top);
    std::lock_guard lock(manager->mu);
    manager->nodeStores[dc()] = nodeStore;
    manager->syncTreeStores[dc()] = syncTree;
    return top && *top ? (*top)->ID : ID{};
  }

  collection::GetCollFunc lookup() {
    return [u = user](const ID& id) { return u->Collection(id); };
  }
  ID dc() const { return user->DefaultCollectionID(); }
  ID root() const { return user->DefaultCollection()->RootDirInfo->ID; }
  // Links the collection into the default collection's root; gives the link's id.
  ID link(const ID& target, const std::string& name) {
    EXPECT_TRUE(CreateLink(*user->CSConfig(), user->UID(), user->UserKey(), deviceKey(), target, name));
    auto listing = BrowseCollection(*user, false, dc());
    EXPECT_TRUE(listing);
    for (const auto& e : listing->Entries)
      if (e.Name == name) return e.ID;
    return {};
  }
  ID mkdir(const ID& coll, const ID& parent, const std::string& name) {
    auto made = CreateDirectory(lookup(), *ws, name, coll, parent);
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : ID{};
  }
  ID touch(const ID& coll, const ID& parent, const std::string& name, std::string_view content = "content") {
    auto src = fsutil::FileSource::FromBytes(content);
    auto made = CreateFile(*ws, name, src, "t", coll, parent);
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : ID{};
  }
  // A second, empty version of a file of the default collection.
  void emptyVersion(const ID& file) {
    auto keys = user->DefaultCollection()->Keys;
    auto record = ws->FetchFileV1(dc(), file, *keys, false);
    ASSERT_TRUE(record) << record.error().message();
    auto updated = ws->UpdateFile(dc().view(), *csclient::WriteSignature(*keys), file.view(), record->version(),
                                  collection::NewVer()->view(), {}, "2026-12-16T04:00:00");
    ASSERT_TRUE(updated) << updated.error().message();
  }
  // A directory whose key the test chooses, wrapped for readKey: the parent's reader key when
  // none is given, the node's own for one that becomes an access-control node.
  void createDirWithKey(const ID& coll, const ID& parent, const std::string& name, const ID& id,
                        const collection::Version& version, const std::string& dirKey,
                        const collection::PrivateKey* readKey = nullptr) {
    auto keys = ws->FetchParentAndKeys(coll, parent, lookup());
    ASSERT_TRUE(keys) << keys.error().message();
    ASSERT_TRUE(ws->CreateDir(coll.str(), readKey ? readKey : &keys->ReadKey, keys->SignKeys, keys->Parent->id(), keys->Parent->version(),
                              keys->ParentKey, name, id.str(), version.str(), dirKey));
  }
  // Makes the directory an access-control node on the server that grants the user every node
  // role; the user's cached tree does not know it. Its name is sealed for its oldest reader key,
  // its directory key (wrapped for that key) is dirKey.
  void putACLNode(const ID& coll, const ID& id, const ID& parent, const collection::Version& version,
                  collection::ACLPermission& keys, const std::vector<::collection::Node_Permission>& permissions,
                  const std::string& name, const std::string& dirKey) {
    const auto oldestReader = *collection::RoleKeyOfVersion(keys.ReaderKeys, 0);
    ::collection::FSMessage_Dir record;
    record.set_id(id.str());
    record.set_maintainer_id(id.str());
    record.set_parent_id(parent.str());
    record.set_acl_parent_id(parent.str());
    record.set_version(version.str());
    *record.mutable_wrapped_dir_key() = *collection::WrapFSK(dirKey, *oldestReader.Public());
    auto sealedName = oldestReader.Public()->Wrap(name);
    ASSERT_TRUE(sealedName);
    record.mutable_maintainer_scoped_name()->set_key_version(sealedName->keyVersion);
    record.mutable_maintainer_scoped_name()->set_content(sealedName->wrapped);
    for (auto role : collection::AllACLRoles) {
      auto key = *keys.GetACLRoleKey(-1, role);
      auto sealed = collection::WrapPrivate(key, *user->UserKey()->Public());
      ASSERT_TRUE(sealed);
      auto* g = record.add_acl();
      g->set_role(role);
      g->set_key_version(key.Version());
      auto* e = g->add_grantees();
      e->set_user_id(user->UID());
      e->mutable_grant()->set_key_version(sealed->keyVersion);
      e->mutable_grant()->set_content(sealed->wrapped);
    }
    standIn->Collections().PutACLNode(coll.str(), record, permissions);
  }
  // A directory under `parent` that becomes an access-control node with keys of its own and the
  // user's grants; its record names recordParent as its parent (the zero id: a node whose
  // parent its users cannot see).
  ID newACLNode(const ID& coll, const ID& parent, const std::string& name, const ID& recordParent) {
    auto nodeKeys = collection::NewACLPermission();
    EXPECT_TRUE(nodeKeys);
    auto perms = (*nodeKeys)->ToNodePermissions(user->UID());
    EXPECT_TRUE(perms);
    if (!nodeKeys || !perms) return {};
    const ID id = *collection::NewID();
    const auto version = *collection::NewVer();
    const auto dirKey = *collection::NewFileKey(user->UID());
    const auto reader = *collection::RoleKeyOfVersion((*nodeKeys)->ReaderKeys, 0);
    createDirWithKey(coll, parent, name, id, version, dirKey, &reader);
    putACLNode(coll, id, recordParent, version, **nodeKeys, *perms, name, dirKey);
    return id;
  }
  // A new protocol-2 collection of the user, with the user's grants on its root node.
  std::shared_ptr<collection::CollectionV2> newV2(const std::string& name) {
    auto init = collection::NewInitCollection(*user->UserKey(), name, 2, user->UID());
    EXPECT_TRUE(init);
    auto made = ws->CreateCollectionV2(**init);
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : nullptr;
  }
  // A client of its own for one of the other users.
  std::shared_ptr<csclient::Client> clientOf(const std::string& id) {
    auto device = uks->GetUserDeviceKey(id);
    EXPECT_TRUE(device) << device.error().message();
    if (!device) return nullptr;
    auto c = csclient::NewWS(*user->CSConfig(), id, uks->GetUserKey(id, id), *device);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return nullptr;
    others.push_back(*c);
    return *c;
  }
  std::shared_ptr<collection::DeviceKeyI> deviceKey() {
    auto key = uks->GetUserDeviceKey(kUserID);
    EXPECT_TRUE(key) << key.error().message();
    return key ? *key : nullptr;
  }

  // Whether the user's collection cache has had its refresh on connecting: its collection list
  // asked again after the first one, and then its links, which are asked only once the tracked
  // collections the server no longer lists are dropped. A record a test puts into the cache
  // before then may be dropped or replaced under it.
  bool collectionsRefreshed() const {
    int lists = 0;
    for (const auto& req : received()) {
      if (req.method() == ::collection::PERMISSIONS) ++lists;
      else if (req.method() == ::collection::LIST_LINKS && lists >= 2) return true;
    }
    return false;
  }

  // The requests of one method (of every method when none is named) that the server received,
  // in order. Envelopes are in the device form, whose signed payload starts with the device
  // key's 64-byte signature.
  std::vector<::collection::FSRequest> received(std::optional<::collection::FSMethod> method = std::nullopt) const {
    std::vector<::collection::FSRequest> out;
    for (const auto& f : standIn->Server().Frames()) {
      ::collection::FSEnvelope env;
      ::collection::FSRequest req;
      if (env.ParseFromString(f) && env.signed_payload().size() >= 64 &&
          req.ParseFromString(env.signed_payload().substr(64)) && (!method || req.method() == *method))
        out.push_back(std::move(req));
    }
    return out;
  }

  zx::testing::TestDir dir{"webfetch"};
  cryptoservice::World world;
  std::unique_ptr<collserver::StandIn> standIn;
  std::unique_ptr<cryptoservice::CryptoService> crypto;
  // What the configuration was made of, for a second configuration of the same user.
  util::Config::Fields fields;
  std::shared_ptr<util::Config> config;
  std::shared_ptr<asyncjob::NotificationPipe> pipe = std::make_shared<asyncjob::NotificationPipe>();
  std::shared_ptr<RecordingManager> manager = std::make_shared<RecordingManager>();
  std::shared_ptr<userkeys::UserKeySource> uks;
  std::shared_ptr<cached::UserStore> store;
  std::shared_ptr<cached::FilesyncUser> user;
  std::shared_ptr<csclient::Client> ws;
  std::vector<std::shared_ptr<csclient::Client>> others;
  // The default syncer's stores once runDefaultSyncer made them.
  std::shared_ptr<appdata::SyncStoreI> nodeStore;
  std::shared_ptr<appdata::SyncTreeStore> syncTree;
};

}  // namespace zx::webfetch::testing
