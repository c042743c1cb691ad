#pragma once

// For the syncer's tests: a syncer of alice's default collection over real stores, fed by the
// stand-in on loopback and, when a test wants it, by the real folder watcher.

#include <gtest/gtest.h>

#include "drive/filesync_daemon/filesync/local_changes_test_fixture.hpp"
#include "drive/filesync_daemon/filesync/syncer.hpp"
#include "drive/filesync_daemon/filesync/test_support.hpp"
#include "drive/filesync_daemon/watcher/watcher.hpp"
#include "proto/collections.pb.h"

namespace zx::filesync::testing {

namespace pb = ::collection;
using collection::SyncType;

struct SubscribeAsked {
  std::uint64_t seq = 0, subseq = 0;
  bool includeDeleted = false;
};

// One syncer of alice's default collection at the sync root, on a connection of its own; the
// fixture's client of alice is the second client that changes the collection meanwhile.
class Syncing : public LocalChanges {
 protected:
  void SetUp() override {
    LocalChanges::SetUp();
    if (HasFatalFailure()) return;
    auto modules = util::ProdModulesConfig();
    modules.FilesyncConfig.MinSubscribeSleep = std::chrono::milliseconds(10);
    modules.FilesyncConfig.MaxSubscribeSleep = std::chrono::milliseconds(40);
    modules.FilesyncConfig.MaxUploadFailures = 5;
    modules.FilesyncConfig.SyncerIdledTimedOut = std::chrono::hours(1);
    modules.UploadConfig.MinRetryDuration = std::chrono::milliseconds(5);
    modules.UploadConfig.MaxRetryDuration = std::chrono::milliseconds(50);
    util::FillModuleConfigMap(syncConfig.modules, modules);
    syncConfig.userID = alice->GetUserID();
    syncConfig.userRoot = dirs.syncRoot;
    syncConfig.tempDir = tempDir;
    syncConfig.dataDir = dirs.dataDir;
  }
  void TearDown() override {
    if (watcher) watcher->Stop();
    if (forwarder.joinable()) forwarder.join();
    if (syncer) syncer->Stop(true, "teardown");
    syncer.reset();
    if (linkedStore) (void)linkedStore->Close();
    LocalChanges::TearDown();
  }

  // The manager's answer of a node's sync rule, when a test stands in for it; none: every node
  // is synced.
  download::ShouldSyncedToLocalDeviceFSFunc shouldSync;

  void startSyncer() {
    client = connect("alice@example.test");
    ASSERT_TRUE(client);
    SyncerSettings s;
    s.tracker = tracker.get();
    s.collection = synced.coll ? synced.coll : coll;
    s.userID = alice->GetUserID();
    s.root = synced.root.empty() ? dirs.syncRoot : synced.root;
    s.tempDir = tempDir;
    s.rootPaths = &rootPaths;
    s.syncTreeStore = std::move(syncTree);
    s.eventChan = &commands;
    s.isFirstSyncerLoad = true;
    auto made = ConstructSyncer(Context::background(*clock), syncConfig, client, synced.store ? *synced.store : store,
                                shouldSync, s);
    ASSERT_TRUE(made) << made.error().message();
    syncer = *made;
    syncer->run(asDefault, populateSyncTree, "first", true);
    if (waitReady) {
      ASSERT_TRUE(WaitFor([&] { return syncer->ReadyForEvents(); }, std::chrono::seconds(30)));
    }
  }
  // The syncer takes a linked collection, as the record gives it, at a folder below the sync
  // root with stores of its own.
  void syncLinked(std::shared_ptr<const collection::CollectionI> record, const std::string& name) {
    const std::string folder = local(name);
    openLinkedStore(*record, folder, linkedStore);
    if (HasFatalFailure()) return;
    auto t = appdata::NewSyncTreeStore(dirs.dataDir, alice->GetUserID(), *record);
    ASSERT_TRUE(t) << t.error().message();
    (void)syncTree->Close();
    syncTree = std::move(*t);
    synced = {std::move(record), folder, &linkedStore};
  }
  // The real folder watcher feeds the syncer, as the manager's routing would.
  void startWatcher() {
    watcher::WatcherSettings ws;
    ws.quietPeriod = std::chrono::milliseconds(100);
    ws.maxDelay = std::chrono::milliseconds(500);
    watcher = std::make_unique<watcher::Watcher>(dirs.syncRoot, std::make_shared<watcher::OutgoingQueue>(16),
                                                 std::make_shared<watcher::DebounceQueue>(0), alice->GetUserID(), ws);
    ASSERT_TRUE(watcher->StartListeningForChanges());
    forwarder = std::thread([this, out = watcher->OutgoingEvents()] {
      while (auto batch = out->receive()) syncer->injectLocalChanges(watcher::FSEvents{*batch}, "watched");
    });
  }
  bool localHas(const std::string& rel, const std::string& content) {
    return WaitFor([&] {
      auto got = pfs::ReadFile(local(rel));
      return got && *got == content;
    }, std::chrono::seconds(30));
  }
  bool serverHas(const std::string& rel, const std::string& content) {
    return WaitFor([&] {
      auto tree = serverFiles();
      auto it = tree.find(rel);
      return it != tree.end() && it->second == content;
    }, std::chrono::seconds(30));
  }
  // Every SUBSCRIBE the stand-in received, in order.
  std::vector<SubscribeAsked> subscribes() const {
    std::vector<SubscribeAsked> out;
    for (const auto& f : server->Frames()) {
      pb::FSEnvelope env;
      pb::FSRequest req;
      if (!env.ParseFromString(f) || env.signed_payload().size() < 64 ||
          !req.ParseFromString(env.signed_payload().substr(64)) || req.method() != pb::SUBSCRIBE)
        continue;
      out.push_back({req.seq(), req.snapshot().subseq(), req.snapshot().include_deleted()});
    }
    return out;
  }
  std::size_t subscribed() const { return server->Received(pb::SUBSCRIBE); }
  collection::SnapshotSeqCursor storedCursor() {
    auto c = syncer->NodeStore().LastSeq();
    return c ? *c : collection::SnapshotSeqCursor{};
  }
  std::uint64_t stored() { return storedCursor().Seq; }
  std::uint64_t acked() { return StandInFixture::store->Acked(alice->GetUserID(), "data:" + collID.UUID()); }
  std::uint64_t serverSeq() { return StandInFixture::store->Seq((synced.coll ? synced.coll->GetID() : collID).str()); }
  // Keeps a running syncer on a permission refresh that the server holds until
  // Release(PERMISSIONS), so that what comes next queues up behind it. A permission change stores
  // no number of its own.
  void holdTheSyncerOnAPermissionChange() {
    server->HoldRequests(pb::PERMISSIONS);
    const std::size_t asked = server->Received(pb::PERMISSIONS);
    pb::FSMessage_Notification n;
    n.set_id(NewTestID().str());
    n.set_collection_id(collID.str());
    n.set_event(pb::FSMessage_Notification::PERMISSIONS);
    n.set_seq(stored() + 1);
    n.set_topic("t-hold");
    ASSERT_EQ(StandInFixture::store->NotifySubscribers(collID.str(), n), 1u);
    ASSERT_TRUE(WaitFor([&] { return server->Received(pb::PERMISSIONS) > asked; }));
  }

  // What the syncer's own waits read; tests that drive time put a ManualClock here.
  Clock* clock = &Clock::system();
  // What the syncer syncs when not alice's default collection at the sync root.
  struct {
    std::shared_ptr<const collection::CollectionI> coll;
    std::string root;
    std::unique_ptr<appdata::SyncStoreI>* store = nullptr;
  } synced;
  std::unique_ptr<appdata::SyncStoreI> linkedStore;
  bool asDefault = true;
  bool populateSyncTree = false;
  bool waitReady = true;
  TestSyncConfig syncConfig;
  RootPaths rootPaths;
  std::shared_ptr<csclient::Client> client;  // the syncer's own
  std::shared_ptr<Syncer> syncer;
  std::unique_ptr<watcher::Watcher> watcher;
  std::thread forwarder;
};

}  // namespace zx::filesync::testing
