/*
 * Pins the decisions made from server notifications, largely through tables that pair an input
 * with the expected action, kind or error text. Messages are built with setters, except where an
 * enum number outside the schema is needed: those are parsed from hand-written wire bytes. The
 * table of syncer cases uses "coll" as own collection, "me" as own user and 41 as last sequence
 * number, so 42 is the next in sequence.
 */
#include "drive/filesync_daemon/collection/notifications.hpp"

#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {
namespace {

namespace pb = ::collection;
using N = pb::FSMessage_Notification;

// Takes listed events only: the generated setter asserts on other numbers in debug builds, so
// those go through WithRawEvent.
N Note(int event, std::string coll, std::uint64_t seq) {
  N n;
  n.set_event(static_cast<pb::FSMessage_Notification_Event>(event));
  n.set_collection_id(std::move(coll));
  n.set_seq(seq);
  return n;
}

// Tag 0x10 is field 2 as a varint (the event), 0x40 is field 8 (seq) and 0x0a is field 1 with a
// length (the collection id). Each number is written as a single byte, so event and seq must stay
// below 128: 99 fits as 0x63, while 128 would need a second varint byte.
N WithRawEvent(int event, std::uint64_t seq) {
  // Unlisted event numbers can only arrive on the wire.
  std::string bytes = "\x10" + std::string(1, static_cast<char>(event)) + "\x40" + std::string(1, static_cast<char>(seq));
  // The literal is split because "c" is a hex digit and would otherwise be read as part of the
  // \x04 escape.
  bytes += "\x0a\x04" "coll";
  N n;
  EXPECT_TRUE(n.ParseFromString(bytes));
  return n;
}

TEST(Notifications, UnlistedEventsAreNeverCreate) {
  EXPECT_EQ(NotificationEvent(N()), N::CREATE) << "no event reads CREATE";
  for (int event : {3, 27, 99}) {
    N n = WithRawEvent(event, 42);
    EXPECT_EQ(n.event(), N::CREATE) << "what the generated getter would claim";
    EXPECT_EQ(NotificationEvent(n), event);
    EXPECT_FALSE(IsListedEvent(event));
    // Seq 42 follows 41, so the sequence test passes and the result depends on the event number
    // alone. With 40 as the last number the same message is refused earlier, since 41 was due.
    EXPECT_EQ(DecideSyncer(n, "coll", "me", 41), SyncerAction::kUnsupported) << "in sequence, not applied";
    EXPECT_EQ(DecideSyncer(n, "coll", "me", 40), SyncerAction::kOutOfSequence);
    EXPECT_TRUE(Acknowledges(Consumer::kSubscribeAll, event));
    EXPECT_FALSE(Acknowledges(Consumer::kMonitorGroup, event));
  }
}

TEST(Notifications, SyncerOrderOfTests) {
  struct Case {
    const char* name;
    N n;
    SyncerAction expected;
  };
  N unshare_me = Note(N::UNSHARE, "coll", 7);
  unshare_me.set_user_id("me");
  N unshare_other = Note(N::UNSHARE, "coll", 7);
  unshare_other.set_user_id("bob");
  // Rows with 99, 7, 5 or 1 do not follow 41, so they show that those events are decided before
  // the sequence test. The create with 44 and the lock with 43 do reach that test and fail it.
  const Case cases[] = {
      {"create in sequence", Note(N::CREATE, "coll", 42), SyncerAction::kApply},
      {"update in sequence", Note(N::UPDATE, "coll", 42), SyncerAction::kApply},
      {"create out of sequence", Note(N::CREATE, "coll", 44), SyncerAction::kOutOfSequence},
      {"overflow of another collection", Note(N::OVERFLOW, "other", 0), SyncerAction::kResubscribe},
      {"another collection", Note(N::CREATE, "other", 42), SyncerAction::kAcknowledge},
      {"key topic", Note(N::SHARE, "coll", 5), SyncerAction::kAcknowledge},
      {"key topic", Note(N::PERMISSIONS_LOST, "coll", 5), SyncerAction::kAcknowledge},
      {"permissions", Note(N::PERMISSIONS, "coll", 99), SyncerAction::kRefreshPermissions},
      {"node grant", Note(N::NODE_GRANT, "coll", 1), SyncerAction::kRefreshPermissions},
      {"rename", Note(N::COLLECTION_RENAME, "coll", 42), SyncerAction::kResubscribe},
      {"unshare of own user", unshare_me, SyncerAction::kStop},
      {"unshare of another user", unshare_other, SyncerAction::kStoreAndAcknowledge},
      {"lock in sequence", Note(N::LOCK_FILE, "coll", 42), SyncerAction::kUnsupported},
      {"lock out of sequence", Note(N::LOCK_FILE, "coll", 43), SyncerAction::kOutOfSequence},
  };
  for (const auto& c : cases) EXPECT_EQ(DecideSyncer(c.n, "coll", "me", 41), c.expected) << c.name;
  // Collection ids compare by their first 16 bytes.
  EXPECT_EQ(DecideSyncer(Note(N::CREATE, std::string("coll") + std::string(12, '\0'), 42), "coll", "me", 41),
            SyncerAction::kApply);
}

TEST(Notifications, Acknowledgements) {
  EXPECT_FALSE(Acknowledges(Consumer::kSubscribeAll, N::OVERFLOW));
  EXPECT_TRUE(Acknowledges(Consumer::kSubscribeAll, N::TICK));
  EXPECT_TRUE(Acknowledges(Consumer::kMonitorUser, N::OVERFLOW));
  for (int e : {N::PERMISSIONS, N::LOG_ENTRY, N::GROUP_PERMISSIONS}) EXPECT_TRUE(Acknowledges(Consumer::kMonitorGroup, e));
  EXPECT_FALSE(Acknowledges(Consumer::kMonitorGroup, N::CREATE));

  pb::FSRequest ack;
  FillAck(ack, Note(N::CREATE, "coll", 0));  // no topic: sent empty
  // The exact bytes prove that a zero seq and an empty topic are still written: 10 0b is the
  // method (11), 62 04 opens an ack of four bytes, 10 00 is seq 0 and 1a 00 is the topic with
  // length 0.
  EXPECT_EQ(hex::encode(ack.SerializeAsString()), "100b" "6204" "1000" "1a00");
  N with_topic = Note(N::TICK, "coll", 300);
  with_topic.set_topic("data:c");
  pb::FSRequest ack2;
  FillAck(ack2, with_topic);
  EXPECT_EQ(ack2.ack().seq(), 300u);
  EXPECT_EQ(ack2.ack().topic(), "data:c");
  EXPECT_FALSE(ack2.has_collection_id());
}

TEST(Notifications, ClassifyingUpdates) {
  // An empty old_parent leaves the field unset, and a LINK gets its link member, so that CheckNode
  // passes and each case reaches the tests on parent and name.
  auto node = [](pb::FSType type, std::string parent, std::string old_parent, std::string name, std::string old_name) {
    pb::FSMessage_Notification_Node n;
    n.set_type(type);
    n.set_parent_id(std::move(parent));
    if (!old_parent.empty()) n.set_old_parent_id(std::move(old_parent));
    n.set_name(std::move(name));
    n.set_old_name(std::move(old_name));
    if (type == pb::LINK) n.mutable_link()->set_linked_collection_id("lc");
    return n;
  };
  // Either kind is set and error is null, or kind is empty and error holds the exact message
  // expected.
  struct Case {
    const char* name;
    pb::FSMessage_Notification_Node node;
    std::optional<UpdateKind> kind;
    const char* error;
  };
  // In the "content" row the old parent is "p" padded with 15 zero bytes to 16. It still names the
  // same parent, so the entry is not a move, and with equal names it falls through to the file's
  // content.
  const Case cases[] = {
      {"moved", node(pb::FILE, "p2", "p1", "a", "a"), UpdateKind::kMove, nullptr},
      {"renamed: new bytes", node(pb::FILE, "p", "p", "enc-2", "enc-1"), UpdateKind::kRename, nullptr},
      {"content", node(pb::FILE, "p", std::string("p") + std::string(15, '\0'), "a", "a"), UpdateKind::kFileContent,
       nullptr},
      {"link sharing", node(pb::LINK, "p", "p", "a", "a"), UpdateKind::kLinkShare, nullptr},
      {"dir renamed", node(pb::DIR, "p", "p", "b", "a"), UpdateKind::kRename, nullptr},
      {"dir without old parent", node(pb::DIR, "p", "", "a", "a"), UpdateKind::kSkipped, nullptr},
      {"file without old parent", node(pb::FILE, "p", "", "a", "a"), std::nullopt,
       "OldParentID is not set properly in UPDATE notification"},
      {"dir unchanged", node(pb::DIR, "p", "p", "a", "a"), std::nullopt, "UPDATE event type is not recognized"},
  };
  for (const auto& c : cases) {
    auto got = ClassifyUpdate(c.node);
    if (c.kind) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *c.kind) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
  pb::FSMessage_Notification_Node bare_link;
  bare_link.set_type(pb::LINK);
  // A file member does not stand in for the link member that the type calls for.
  bare_link.mutable_file();
  EXPECT_EQ(CheckNode(bare_link).error().message(), "link field is missing in a link notification node");
}

TEST(Notifications, RefusalsOfParticularEvents) {
  N unshare = Note(N::NODE_UNSHARE, "", 1);
  EXPECT_EQ(UnsharedNode(unshare).error().message(), "missing collection ID in unshare notification");
  unshare.set_collection_id("coll");
  // One star opens the Result and leaves the optional, which is empty here; the two stars below
  // reach the ID itself.
  EXPECT_EQ(*UnsharedNode(unshare), std::nullopt) << "no node id: ignored";
  unshare.mutable_node()->set_id("node");
  EXPECT_EQ(**UnsharedNode(unshare), ToID("node"));

  N rename = Note(N::COLLECTION_RENAME, "coll", 1);
  EXPECT_FALSE(CheckCollectionRename(rename)) << "absent device id";
  // 15 bytes are refused and 16 accepted, which fixes the length from below.
  rename.mutable_collection_rename()->set_last_modified_device_id(std::string(15, 'd'));
  EXPECT_FALSE(CheckCollectionRename(rename));
  rename.mutable_collection_rename()->set_last_modified_device_id(std::string(16, 'd'));
  EXPECT_TRUE(CheckCollectionRename(rename));

  N sync = Note(N::GLOBAL_SYNC_CHANGE, "", 1);
  // No type is set yet, so it counts as GLOBAL, and the false that was sent comes back as a value,
  // not as an absent state.
  sync.mutable_global_sync_change()->set_sync(false);
  EXPECT_EQ(GlobalSyncState(sync), false);
  sync.mutable_global_sync_change()->set_type(pb::FSMessage_Notification_GlobalSyncChange_SyncType_EXCEPTION_LIST);
  EXPECT_EQ(GlobalSyncState(sync), false);
  // Parsed from bytes because 5 is not a listed type. Protobuf keeps such a number among the
  // unknown fields, and the assignment below copies those too, so GlobalSyncState still sees it.
  pb::FSMessage_Notification_GlobalSyncChange unlisted;
  ASSERT_TRUE(unlisted.ParseFromString(std::string("\x08\x01\x10\x05", 4)));  // sync = true, type = 5
  *sync.mutable_global_sync_change() = unlisted;
  EXPECT_EQ(GlobalSyncState(sync), std::nullopt) << "an unlisted type is not GLOBAL";
}

TEST(Notifications, NodeTimesAndACLNodes) {
  pb::FSMessage_Notification_Node node;
  EXPECT_EQ(NodeModTime(node), std::nullopt);
  // The two fields are added up: 100 and 5 give 100 seconds plus 5 nanoseconds.
  node.set_last_update(100);
  node.set_last_update_msecs(5);
  EXPECT_EQ(NodeModTime(node), NanoTime(std::chrono::seconds(100)) + std::chrono::nanoseconds(5));
  // The text time wins over last_update, which is still set to 100, so the result is 7 seconds.
  node.set_last_local_fs_update("1970-01-01T00:00:07");
  EXPECT_EQ(NodeModTime(node), NanoTime(std::chrono::seconds(7)));

  node.set_id("n");
  node.mutable_dir()->set_maintainer_id("n");
  EXPECT_TRUE(IsACLNodeDir(node));
  node.mutable_dir()->set_maintainer_id("root");
  EXPECT_FALSE(IsACLNodeDir(node));
}

}  // namespace
}  // namespace zx::collection
