#include "drive/filesync_daemon/filesync/syncer.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/filesync/local_changes_test_fixture.hpp"
#include "drive/filesync_daemon/filesync/test_support.hpp"
#include "drive/filesync_daemon/watcher/watcher.hpp"
#include "proto/collections.pb.h"

namespace zx::filesync {
namespace {

using namespace testing;
namespace pb = ::collection;
using collection::SyncType;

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
    LocalChanges::TearDown();
  }

  void startSyncer() {
    auto client = connect("alice@example.test");
    ASSERT_TRUE(client);
    SyncerSettings s;
    s.tracker = tracker.get();
    s.collection = coll;
    s.userID = alice->GetUserID();
    s.root = dirs.syncRoot;
    s.tempDir = tempDir;
    s.rootPaths = &rootPaths;
    s.syncTreeStore = std::move(syncTree);
    s.eventChan = &commands;
    s.isFirstSyncerLoad = true;
    auto made = ConstructSyncer(Context::background(), syncConfig, client, store, nullptr, s);
    ASSERT_TRUE(made) << made.error().message();
    syncer = *made;
    syncer->run(true, false, "first", true);
    ASSERT_TRUE(WaitFor([&] { return syncer->ReadyForEvents(); }, std::chrono::seconds(30)));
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
  std::uint64_t acked() { return StandInFixture::store->Acked(alice->GetUserID(), "data:" + collID.UUID()); }
  std::uint64_t serverSeq() { return StandInFixture::store->Seq(collID.str()); }

  TestSyncConfig syncConfig;
  RootPaths rootPaths;
  std::shared_ptr<Syncer> syncer;
  std::unique_ptr<watcher::Watcher> watcher;
  std::thread forwarder;
};

TEST_F(Syncing, TheFirstPassThenNotificationsInOrderWithTheirAcks) {
  Made docs = mkdir(top(), "Docs");
  upload(docs, "a.txt", "A");
  Made b = upload(top(), "b.txt", "B");
  startSyncer();
  EXPECT_EQ(*pfs::ReadFile(local("Docs\\a.txt")), "A");
  EXPECT_EQ(*pfs::ReadFile(local("b.txt")), "B");

  upload(docs, "c.txt", "C");
  update(b, "B2");
  rename(b, pb::FILE, "b-renamed.txt");
  ASSERT_TRUE(localHas("b-renamed.txt", "B2"));
  ASSERT_TRUE(localHas("Docs\\c.txt", "C"));
  EXPECT_FALSE(pfs::Stat(local("b.txt")));
  EXPECT_TRUE(WaitFor([&] { return acked() == serverSeq(); }));
  EXPECT_EQ(syncer->NodeStore().LastSeq()->Seq, serverSeq());
}

TEST_F(Syncing, WatchedLocalChangesReachTheServer) {
  startSyncer();
  startWatcher();
  ASSERT_TRUE(pfs::MkdirAll(local("New")));
  ASSERT_TRUE(pfs::WriteFile(local("New\\n.txt"), "from here"));
  EXPECT_TRUE(serverHas("New/n.txt", "from here"));
}

TEST_F(Syncing, ADroppedConnectionOrASequenceGapLeadsToAPassThatCatchesUp) {
  startSyncer();
  auto subscribes = server->Received(pb::SUBSCRIBE);
  server->DropConnections();
  upload(top(), "while-away.txt", "missed");
  // The reconnection runs a pass: whether the change came before or after it, it arrives.
  EXPECT_TRUE(WaitFor([&] { return server->Received(pb::SUBSCRIBE) > subscribes; }));
  EXPECT_TRUE(localHas("while-away.txt", "missed"));

  subscribes = server->Received(pb::SUBSCRIBE);
  pb::FSMessage_Notification gap;
  gap.set_collection_id(collID.str());
  gap.set_event(pb::FSMessage_Notification::CREATE);
  gap.set_seq(serverSeq() + 5);
  server->PushNotification(gap);
  EXPECT_TRUE(WaitFor([&] { return server->Received(pb::SUBSCRIBE) > subscribes; }));
  upload(top(), "after-gap.txt", "caught up");
  EXPECT_TRUE(localHas("after-gap.txt", "caught up"));
}

TEST_F(Syncing, ItemsMadeWhileItWasNotRunningAreQueuedByTheRescan) {
  upload(top(), "kept.txt", "K");
  ASSERT_TRUE(applyAll());
  ASSERT_TRUE(pfs::WriteFile(local("offline.txt"), "made offline"));
  ASSERT_TRUE(pfs::MkdirAll(local("Offline Folder")));
  ASSERT_TRUE(pfs::WriteFile(local("Offline Folder\\in.txt"), "in"));
  startSyncer();
  EXPECT_TRUE(serverHas("offline.txt", "made offline"));
  EXPECT_TRUE(serverHas("Offline Folder/in.txt", "in"));
}

TEST_F(Syncing, StopRescuesLocalOnlyItemsAndUnsentEditsAndClosesTheStores) {
  upload(top(), "a.txt", "server content");
  upload(top(), "untouched.txt", "same");
  startSyncer();
  ASSERT_TRUE(localHas("a.txt", "server content"));
  // No watcher: these never reach the handler.
  ASSERT_TRUE(pfs::WriteFile(local("a.txt"), "edited, never sent"));
  ASSERT_TRUE(pfs::WriteFile(local("local-only.txt"), "never sent"));
  syncer->Stop(false, "stop");
  EXPECT_TRUE(std::filesystem::exists(trashed("a.txt")));
  EXPECT_TRUE(std::filesystem::exists(trashed("local-only.txt")));
  EXPECT_FALSE(std::filesystem::exists(trashed("untouched.txt")));
  EXPECT_TRUE(pfs::Stat(local("untouched.txt")));
  EXPECT_FALSE(syncer->NodeStore().LastSeq());
  EXPECT_FALSE(syncer->SyncTreeStore().GetStatusNodes());
}

TEST_F(Syncing, FailedChangesAreReportedForAnotherTry) {
  startSyncer();
  server->ForceStatus(pb::CREATE, pb::SERVER_ERROR, 1);
  ASSERT_TRUE(pfs::MkdirAll(local("New")));
  syncer->injectLocalChanges(watcher::FSEvents{{{local("New"), ev(watcher::Op::Create, "New")}}}, "t");
  watcher::EventsMap again;
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    if (reported.empty()) return false;
    again = reported.front();
    return true;
  }));
  EXPECT_EQ(actions(again), (std::map<std::string, watcher::Op>{{"New", watcher::Op::Create}}));
  // What the manager does with the report: the changes come back, and now they go through.
  syncer->injectLocalChanges(watcher::FSEvents{again}, "again");
  EXPECT_TRUE(WaitFor([&] { return serverFiles().contains("New"); }));
}

TEST_F(Syncing, LoadedPendingRulesTakeTheStatusKeyMarkedDirty) {
  const ID a = NewTestID(), b = NewTestID();
  ASSERT_TRUE(syncTree->AddStatusNode(Rule(a, root, SyncType::OFF), false));
  ASSERT_TRUE(syncTree->AddStatusNode(Rule(b, root, SyncType::OFF), false));
  ASSERT_TRUE(syncTree->AddNextSyncNode(b, *Rule(b, root, SyncType::ON)));
  startSyncer();
  ASSERT_TRUE(syncer->LoadStatusNodes());
  auto sa = syncer->IsStatusNode(a);
  ASSERT_TRUE(sa);
  EXPECT_FALSE(sa->Dirty);
  EXPECT_EQ(sa->GetSyncType(), SyncType::OFF);
  auto sb = syncer->IsStatusNode(b);
  ASSERT_TRUE(sb);
  EXPECT_TRUE(sb->Dirty);
  EXPECT_EQ(sb->GetSyncType(), SyncType::ON);
  EXPECT_FALSE(syncer->IsNextStatusNode(b));
  // The next-sync key is a key of its own: removing it leaves the status entry.
  syncer->UpdateSyncMap(b, StatusNode{Rule(b, root, SyncType::OFF), false}, true);
  EXPECT_TRUE(syncer->IsNextStatusNode(b));
  syncer->UpdateSyncMap(b, std::nullopt, true);
  EXPECT_FALSE(syncer->IsNextStatusNode(b));
  EXPECT_TRUE(syncer->IsStatusNode(b));
}

}  // namespace
}  // namespace zx::filesync
