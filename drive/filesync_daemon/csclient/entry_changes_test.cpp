// Node changes made through the stand-in's node store reach other clients the way a real
// server's do: numbered in the collection's change sequence, in snapshots from an older cursor,
// and pushed to subscribers in an order the syncer applies.

#include <gtest/gtest.h>

#include "drive/filesync_daemon/collection/notifications.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {
namespace {

namespace pb = ::collection;
using namespace std::chrono_literals;

class EntryChanges : public testing::StandInCollection {};

TEST_F(EntryChanges, AFileCreatedRenamedAndDeletedByOneClientReachesTheOthers) {
  ID old = file("old.txt", root, rootKey);
  auto reader = connect("alice@example.test");  // a second device
  auto watcher = connect("alice@example.test");
  ASSERT_TRUE(reader && watcher);

  auto before = reader->Snapshot(collID, {}, *keys, false, false, false);
  ASSERT_TRUE(before.has_value()) << before.error().message();
  EXPECT_NE(before->GetFile(old), nullptr) << "a created file is in the collection's snapshot";
  collection::SnapshotSeqCursor cursor{before->CursorSeq, before->CursorSubseq};
  std::uint64_t lastSeq = before->Seq;
  ASSERT_EQ(lastSeq, store->Seq(collID.str()));

  auto sub = reader->Subscribe(collID, cursor, *keys, false, false, false);
  ASSERT_TRUE(sub.has_value()) << sub.error().message();
  EXPECT_TRUE(sub->Files.empty());
  ASSERT_TRUE(watcher->SubscribeAll().has_value());
  reader->DrainNotifications();
  watcher->DrainNotifications();

  ID made = file("report.txt", root, rootKey);
  auto after = reader->Snapshot(collID, cursor, *keys, false, false, false);
  ASSERT_TRUE(after.has_value()) << after.error().message();
  ASSERT_EQ(after->Files.size(), 1u) << "only what changed since the cursor";
  EXPECT_NE(after->GetFile(made), nullptr);
  EXPECT_EQ(after->Seq, lastSeq + 1);

  for (auto* c : {reader.get(), watcher.get()}) {
    auto n = c->NotifyCh().receive_for(10s);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(n->event(), pb::FSMessage_Notification::CREATE);
    EXPECT_EQ(n->node().id(), made.str());
    EXPECT_EQ(n->node().parent_id(), root.str());
    EXPECT_EQ(collection::DecideSyncer(*n, collID.str(), alice->GetUserID(), lastSeq), collection::SyncerAction::kApply);
  }

  // A rename is the next change, told as an update that names the old name and parent.
  auto renamedVer = testing::NewTestVer();
  auto renamed = alice->Rename(writeKeys, collID.view(), made.view(), after->GetFile(made)->version(), rootKey,
                               root.view(), rootVer.view(), "renamed.txt", renamedVer.view());
  ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
  auto update = reader->NotifyCh().receive_for(10s);
  ASSERT_TRUE(update.has_value()) << update.error().message();
  EXPECT_EQ(update->event(), pb::FSMessage_Notification::UPDATE);
  EXPECT_EQ(update->node().version(), renamedVer.str());
  EXPECT_EQ(collection::DecideSyncer(*update, collID.str(), alice->GetUserID(), lastSeq + 1),
            collection::SyncerAction::kApply);
  auto kind = collection::ClassifyUpdate(update->node());
  ASSERT_TRUE(kind.has_value()) << kind.error().message();
  EXPECT_EQ(*kind, collection::UpdateKind::kRename);

  // Then the deletion: gone from a fresh snapshot, listed as deleted from the cursor when
  // deleted entries are asked for, and pushed in sequence.
  ASSERT_TRUE(alice->Delete(writeKeys, collID.view(), made.view(), renamedVer.view()).has_value());
  auto n = reader->NotifyCh().receive_for(10s);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(n->event(), pb::FSMessage_Notification::DELETE);
  EXPECT_EQ(n->node().id(), made.str());
  EXPECT_EQ(collection::DecideSyncer(*n, collID.str(), alice->GetUserID(), lastSeq + 2),
            collection::SyncerAction::kApply);
  auto fresh = reader->Snapshot(collID, {}, *keys, false, false, false);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_EQ(fresh->GetFile(made), nullptr);
  EXPECT_NE(fresh->GetFile(old), nullptr);
  auto withDeleted = reader->Snapshot(collID, cursor, *keys, true, false, false);
  ASSERT_TRUE(withDeleted.has_value()) << withDeleted.error().message();
  ASSERT_NE(withDeleted->GetFile(made), nullptr);
  EXPECT_TRUE(withDeleted->GetFile(made)->is_deleted());
}

}  // namespace
}  // namespace zx::csclient
