/*
 * Runs a live syncer against an in-process server and checks what ends up in local files, on the
 * server and in the stores. Most tests prepare both sides first, call startSyncer(), which by
 * default returns once the syncer is ready for events, and then change one side and poll the
 * other. Later changes are carried by other threads, so tests wait for an outcome before asserting
 * whatever depends on it. State seeded in the sync tree has to be in place before startSyncer(),
 * because the syncer takes that store over.
 */
#include "drive/filesync_daemon/filesync/syncer.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/filesync/syncer_test_fixture.hpp"
#include "proto/collections.pb.h"

namespace zx::filesync {
namespace {

using namespace testing;

TEST_F(Syncing, TheFirstPassThenNotificationsInOrderWithTheirAcks) {
  Made docs = mkdir(top(), "Docs");
  upload(docs, "a.txt", "A");
  Made b = upload(top(), "b.txt", "B");
  startSyncer();
  // Read without polling: these files were on the server before the start, and startSyncer() has
  // already waited until the syncer is ready.
  EXPECT_EQ(*pfs::ReadFile(local("Docs\\a.txt")), "A");
  EXPECT_EQ(*pfs::ReadFile(local("b.txt")), "B");

  upload(docs, "c.txt", "C");
  update(b, "B2");
  // The new content and the new name are separate changes to one file, so finding "B2" under the
  // new name shows that both were applied.
  rename(b, pb::FILE, "b-renamed.txt");
  ASSERT_TRUE(localHas("b-renamed.txt", "B2"));
  ASSERT_TRUE(localHas("Docs\\c.txt", "C"));
  EXPECT_FALSE(pfs::Stat(local("b.txt")));
  // Polled because an ack may reach the server later than the file reaches the disk.
  EXPECT_TRUE(WaitFor([&] { return acked() == serverSeq(); }));
  EXPECT_EQ(syncer->NodeStore().LastSeq()->Seq, serverSeq());
}

// A linked collection whose sync tree cannot be read at start: the first pass never runs, yet
// the syncer is ready and its loop takes the next reconnection's pass.
TEST_F(Syncing, AFailingPresyncStillLeavesTheSyncerReadyWithItsLoopRunning) {
  upload(top(), "later.txt", "after the reconnect");
  asDefault = false;
  populateSyncTree = true;
  // Only one request is made to fail, so the pass after the reconnection can read the tree.
  server->ForceStatus(pb::SYNC_RULE_TREE, pb::SERVER_ERROR, 1);
  auto capture = csclient::testing::LogCapture::Install();
  startSyncer();
  capture->Uninstall();
  EXPECT_TRUE(capture->Mentions("presync failed after"));
  server->DropConnections();
  EXPECT_TRUE(localHas("later.txt", "after the reconnect"));
}

TEST_F(Syncing, WatchedLocalChangesReachTheServer) {
  startSyncer();
  // Comes after startSyncer() because the forwarding thread hands its batches straight to the
  // syncer.
  startWatcher();
  ASSERT_TRUE(pfs::MkdirAll(local("New")));
  ASSERT_TRUE(pfs::WriteFile(local("New\\n.txt"), "from here"));
  EXPECT_TRUE(serverHas("New/n.txt", "from here"));
}

TEST_F(Syncing, ADroppedConnectionOrASequenceGapLeadsToAPassThatCatchesUp) {
  startSyncer();
  // Counted before the drop. Read afterwards, the count could already include the new
  // subscription, and the wait for a higher one would not end.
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
  // Numbers in between are skipped: with the server at 3 this notification says 8, so the syncer
  // cannot treat it as the next change.
  gap.set_seq(serverSeq() + 5);
  server->PushNotification(gap);
  EXPECT_TRUE(WaitFor([&] { return server->Received(pb::SUBSCRIBE) > subscribes; }));
  upload(top(), "after-gap.txt", "caught up");
  EXPECT_TRUE(localHas("after-gap.txt", "caught up"));
}

TEST_F(Syncing, ItemsMadeWhileItWasNotRunningAreQueuedByTheRescan) {
  upload(top(), "kept.txt", "K");
  ASSERT_TRUE(applyAll());
  // Neither a syncer nor a watcher is running here, so no event tells of these items and the scan
  // at start has to find them.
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
  // TearDown() calls Stop again on this same syncer, so a second Stop has to be harmless.
  syncer->Stop(false, "stop");
  EXPECT_TRUE(std::filesystem::exists(trashed("a.txt")));
  EXPECT_TRUE(std::filesystem::exists(trashed("local-only.txt")));
  // A file that still matches the server is neither moved to the trash nor taken from its place.
  EXPECT_FALSE(std::filesystem::exists(trashed("untouched.txt")));
  EXPECT_TRUE(pfs::Stat(local("untouched.txt")));
  // A failing read is how the test sees that a store was closed.
  EXPECT_FALSE(syncer->NodeStore().LastSeq());
  EXPECT_FALSE(syncer->SyncTreeStore().GetStatusNodes());
}

TEST_F(Syncing, FailedChangesAreReportedForAnotherTry) {
  startSyncer();
  // One CREATE fails and the next is answered normally, which lets the second injection below
  // succeed.
  server->ForceStatus(pb::CREATE, pb::SERVER_ERROR, 1);
  ASSERT_TRUE(pfs::MkdirAll(local("New")));
  syncer->injectLocalChanges(watcher::FSEvents{{{local("New"), ev(watcher::Op::Create, "New")}}}, "t");
  watcher::EventsMap again;
  ASSERT_TRUE(WaitFor([&] {
    // The report is filled in from another thread, so it is both checked and copied out under the
    // lock.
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
  // Rule a has a status entry only, while b is OFF in its status entry and has a pending ON. After
  // loading, a stays OFF and clean, and b reads ON and dirty under the status key.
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
  // An empty value removes the entry, and the last argument picks the next-sync key instead of the
  // status key.
  syncer->UpdateSyncMap(b, std::nullopt, true);
  EXPECT_FALSE(syncer->IsNextStatusNode(b));
  EXPECT_TRUE(syncer->IsStatusNode(b));
}

}  // namespace
}  // namespace zx::filesync
