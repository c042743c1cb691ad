/*
 * Checks the sequence rules, then passes the notifications received by a second client of the same
 * user through NotificationHandler and compares the folder and the store with what a fresh
 * snapshot gives. Two further tests cover protocol 2: entries placed below an ACL folder, and the
 * errors that ask the caller for a tree or a subtree. The receiving tests apply a snapshot first,
 * then subscribe, and only then make their changes, so that the subscription's Seq is the number
 * from which the changes count on.
 */
#include "drive/filesync_daemon/download/notification.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/download/apply_fixture.hpp"

namespace zx::download {
namespace {

using namespace testing;
using LogCapture = csclient::testing::LogCapture;
namespace pb = ::collection;
using Notification = pb::FSMessage_Notification;

// Every case runs against lastSeq 4, so 5 is the one number in sequence.
TEST(NotifEventAction, InSequenceChangesAreAppliedAndGapsAreNot) {
  struct Case {
    std::uint64_t seq;
    int event;
    int want;
  };
  const std::vector<Case> cases = {
      {9, Notification::OVERFLOW, 0},     {5, Notification::COLLECTION_RENAME, 0}, {9, Notification::UNSHARE, 1},
      {5, Notification::CREATE, 3},       {5, Notification::UPDATE, 3},           {5, Notification::DELETE, 3},
      {5, Notification::PERMISSIONS, 2},  {6, Notification::CREATE, 0},           {4, Notification::DELETE, 0},
  };
  auto logs = LogCapture::Install();
  for (const auto& c : cases) EXPECT_EQ(NotifEventAction(c.seq, c.event, 4, "u", "t"), c.want) << c.seq << " " << c.event;
  logs->Uninstall();
  auto gaps = logs->Messages("seqs don't match");
  // Only the CREATE at 6 and the DELETE at 4 are logged, in the order of the cases. OVERFLOW and
  // UNSHARE at 9 are out of sequence too, but return before the numbers are compared.
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_EQ(*gaps[0].TextField("event"), "CREATE");
  EXPECT_EQ(std::get<std::uint64_t>(gaps[0].fields.at("actualSeq")), 6u);
  EXPECT_EQ(std::get<std::uint64_t>(gaps[0].fields.at("expectedSeq")), 5u);
  EXPECT_EQ(*gaps[0].TextField("trace"), "t");
}

// Alice's changes reach her second client as notifications, which are applied one by one.
class Notifications : public Applying {
 protected:
  // A fatal failure in the base SetUp returns from that function only, so it has to be looked for
  // before alice is used.
  void SetUp() override {
    Applying::SetUp();
    if (HasFatalFailure()) return;
    reader = connect(alice->GetUserID());
    ASSERT_TRUE(reader);
  }
  // Sets what the tests have in common. The function members and fetched stay unset, so Sync reads
  // the records of changed entries from the server. The handler keeps a pointer to snap, which
  // must outlive it.
  NotificationHandler handler(FSSnapshot& snap) {
    NotificationHandler h;
    h.userRoot = dirs.syncRoot;
    h.store = store.get();
    h.syncer = &snap;
    h.ws = reader.get();
    h.coll = coll;
    h.tracker = tracker.get();
    return h;
  }
  std::shared_ptr<csclient::Client> reader;
};

// All changes are made before the first is applied, so Sync often meets a server that is already
// ahead of the notification in hand.
TEST_F(Notifications, AppliedOneByOneTheyLeaveWhatAFreshSnapshotGives) {
  Made docs = mkdir(top(), "Docs");
  Made a = upload(top(), "a.txt", "A");
  Made b = upload(docs, "b.txt", "B");
  ASSERT_TRUE(applyAll());
  auto sub = reader->Subscribe(collID, cursor, *keys, true, false, false);
  ASSERT_TRUE(sub) << sub.error().message();
  std::uint64_t lastSeq = sub->Seq;

  Made deep = mkdir(docs, "Deep");
  Made c = upload(deep, "c.bin", Bytes(70000, 3));
  update(a, "A2");
  rename(b, pb::FILE, "b-renamed.txt");
  // By the time the CREATE of c is handled, its record is the moved one. The notification's name
  // is then of an older version, and Sync must not use it.
  move(c, pb::FILE, "c.bin", top());
  Made d = upload(docs, "d.txt", "D");
  // Removed before its CREATE is handled, which must pass all the same and leave no file behind.
  remove(d);
  // Made in a collection of its own, so it adds nothing to the notifications counted below.
  ID other = init(*alice, 1, "Other").AsCollection()->ID;
  ASSERT_TRUE(alice->CreateLink(collID, other, *keys, root, Version{}, rootKey, "Shared", NewTestID(), NewTestVer()));

  auto snap = NewFSSnapshot(Context::background(), alice->GetUserID(), dirs.syncRoot, tempDir, keys->ReaderKeys,
                            settings());
  auto h = handler(*snap);
  int linkTreeUpdates = 0;
  h.updateDefaultCollectionSyncTree = [&] {
    ++linkTreeUpdates;
    return Status{};
  };
  int applied = 0;
  // Eight changes were made in the collection: a folder, two uploads, an update, a rename, a move,
  // a removal and a link.
  while (applied < 8) {
    auto n = reader->NotifyCh().receive_for(std::chrono::seconds(10));
    ASSERT_TRUE(n) << "after " << applied << " notifications";
    int action = NotifEventAction(n->seq(), n->event(), lastSeq, alice->GetUserID(), "t");
    if (action != 3) continue;
    auto st = h.Sync("t", *n);
    ASSERT_TRUE(st) << st.error().message() << " at " << n->DebugString();
    // Moved on only after Sync succeeds, so that the next notification is judged against the last
    // one applied.
    lastSeq = n->seq();
    ++applied;
  }
  // The created link calls the hook once; the seven other changes concern files and a folder.
  EXPECT_EQ(linkTreeUpdates, 1);
  auto viaNotifications = localTree();

  // A copy, because looking up a missing path with the index operator would add it, and the tree
  // as read is compared again at the end.
  auto wantTree = viaNotifications;
  EXPECT_EQ(wantTree["a.txt"], "A2");
  EXPECT_EQ(wantTree["Docs/b-renamed.txt"], "B");
  EXPECT_EQ(wantTree["c.bin"], Bytes(70000, 3));
  // The folder has to stay although its only file was moved out.
  EXPECT_EQ(wantTree["Docs/Deep"], "/");
  EXPECT_FALSE(wantTree.contains("Docs/d.txt"));
  EXPECT_TRUE(wantTree.contains("Shared/" + kTag));
  std::map<std::string, std::pair<std::string, std::string>> storedBefore;  // path -> (id, hash)
  // Keyed by path, so that the two runs are compared by which entry lies where and with what
  // content. An entry for which the store gives no file record has an empty hash.
  auto stored = [&] {
    std::map<std::string, std::pair<std::string, std::string>> out;
    auto nodes = store->GetNodes();
    EXPECT_TRUE(nodes);
    if (!nodes) return out;
    for (const auto& [id, n] : *nodes) {
      auto path = store->GetNodePath(id);
      auto f = store->GetFile(id);
      out[path ? *path : "?"] = {id.String(), f ? f->Hash : ""};
    }
    return out;
  };
  storedBefore = stored();

  // The same collection applied from scratch, with stores of its own.
  (void)store->Close();
  ASSERT_TRUE(pfs::RemoveTree(dirs.syncRoot));
  ASSERT_TRUE(pfs::RemoveTree(dirs.dataDir));
  // Both trees were just removed, so the tag is written anew before the store is opened on them.
  dirs.WriteTag(collID);
  openStore();
  // Otherwise the second run would start from where the first snapshot ended.
  cursor = {};
  ASSERT_TRUE(applyAll());
  EXPECT_TRUE(localTree() == viaNotifications);
  EXPECT_EQ(stored(), storedBefore);
}

// Both entries are made below node with its key, so finding them under d1 with the right content
// shows that the right keys opened them.
TEST_F(Notifications, ProtocolTwoEntriesArePlacedWithTheirACLNodesKeys) {
  openV2Store();
  ASSERT_TRUE(applyV2());
  auto sub = reader->Subscribe(v2ID, {}, *v2->Keys, true, false, false);
  ASSERT_TRUE(sub) << sub.error().message();
  std::uint64_t lastSeq = sub->Seq;
  std::string dirKey;
  mkdir(node, nodeKey, dirKey);              // d2
  mkfile(node, nodeKey, upload("hello"));  // f3

  // The applier gets the folder and store of the protocol 2 collection, and no reader keys.
  FSSnapshotSettings s = settings();
  s.collRoot = v2Local;
  s.store = v2Store.get();
  auto snap = NewFSSnapshot(Context::background(), alice->GetUserID(), dirs.syncRoot, tempDir, {}, s);
  auto h = handler(*snap);
  // handler() has filled in the fixture's first store and collection; both must be those the
  // applier works on.
  h.store = v2Store.get();
  h.coll = v2;
  // The count grows only when a notification is applied, so a skipped one does not use up a turn.
  for (int applied = 0; applied < 2;) {
    auto n = reader->NotifyCh().receive_for(std::chrono::seconds(10));
    ASSERT_TRUE(n) << "after " << applied << " notifications";
    if (NotifEventAction(n->seq(), n->event(), lastSeq, alice->GetUserID(), "t") != 3) continue;
    auto st = h.Sync("t", *n);
    ASSERT_TRUE(st) << st.error().message() << " at " << n->DebugString();
    lastSeq = n->seq();
    ++applied;
  }
  EXPECT_TRUE(pfs::Stat(localV2("d1\\d2")));
  EXPECT_EQ(pfs::ReadFile(localV2("d1\\f3")).value_or(""), "hello");
}

// The collection is built by hand, with a root and one shared folder in its tree. Neither
// notification makes Sync read a record: the first stops at the store lookup, the second carries
// what its deletion needs.
TEST_F(Notifications, ProtocolTwoAclFoldersAskForTheirTreeOrSubtree) {
  auto v2 = std::make_shared<collection::CollectionV2>();
  v2->Attributes.ID = NewTestID();
  v2->Attributes.ProtocolVersion = 2;
  v2->Keys = std::make_shared<collection::PermissionKeys>();
  collection::ACLNode top;
  top.ID = NewTestID();
  top.TrueRoot = true;
  top.Version = NewTestVer();
  top.NameKey = "k";
  v2->EffectiveRootDir = top;
  v2->ACLTree.emplace(top.ID, top);
  collection::ACLNode shared;
  shared.ID = NewTestID();
  shared.ParentID = top.ID;
  shared.Name = "Shared";
  shared.Version = NewTestVer();
  v2->ACLTree.emplace(shared.ID, shared);

  const std::string v2Root = dirs.syncRoot + "\\V2";
  ASSERT_TRUE(pfs::MkdirAll(v2Root));
  auto bytes = fsutil::EncodeLinkInfo(fsutil::LinkInfo{v2->Attributes.ID, MakeID(2)});
  ASSERT_TRUE(pfs::WriteFile(pfs::Join(v2Root, fsutil::kTagFileName), *bytes));
  auto s = appdata::NewSyncStore(dirs.dataDir, alice->GetUserID(), "device-0123456789-a", *v2, v2Root);
  ASSERT_TRUE(s) << s.error().message();
  auto snap = NewFSSnapshot(Context::background(), alice->GetUserID(), dirs.syncRoot, tempDir, {}, settings());
  NotificationHandler h = handler(*snap);
  h.store = s->get();
  h.coll = v2;

  Notification granted;
  granted.set_event(Notification::CREATE);
  granted.mutable_node()->set_id(NewTestID().str());
  granted.mutable_node()->set_parent_id(top.ID.str());
  granted.mutable_node()->set_type(pb::DIR);
  // One empty entry is enough: acl_size() becomes 1, which marks the folder as an ACL one although
  // its id is not in the tree.
  granted.mutable_node()->mutable_dir()->add_acl();
  auto st = h.Sync("t", granted);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrNeedResyncACLNodeSnapshotHistory));
  EXPECT_EQ(st.error().message(), "must sync acl node's subtree snapshots");

  Notification deleted;
  deleted.set_event(Notification::DELETE);
  deleted.mutable_node()->set_id(shared.ID.str());
  deleted.mutable_node()->set_parent_id(top.ID.str());
  // No dir part is set, so only the id in ACLTree tells that this is an ACL folder.
  deleted.mutable_node()->set_type(pb::DIR);
  st = h.Sync("t", deleted);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrNeedACLTreeRefresh));
  EXPECT_EQ(st.error().message(), "must refresh acl tree");
  // The error does not mean that nothing happened: the deletion was applied before it was
  // returned.
  EXPECT_FALSE((*s)->GetNode(shared.ID).value_or(std::nullopt));
  (void)(*s)->Close();
}

}  // namespace
}  // namespace zx::download
