#include "drive/filesync_daemon/download/sync_tree.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "drive/filesync_daemon/download/test_support.hpp"
#include "proto/collections.pb.h"

namespace zx::download {
namespace {

using namespace testing;
using LogCapture = csclient::testing::LogCapture;
namespace pb = ::collection;
using State = pb::FSMessage_SyncTreeNode;
using collection::Version;
using csclient::testing::NewTestID;
using csclient::testing::NewTestVer;
using Statuses = std::unordered_map<ID, std::pair<SyncType, bool>>;

TEST(ProcessSyncTree, ReadsEachNodeByItsKind) {
  struct Case {
    pb::FSType type;
    std::optional<State::SyncState> sync, linked;
    SyncType own, linkedType;
  };
  // The rows fix the defaults. PARTIAL_SYNC as a node's own choice reads as INHERITED, and a
  // folder's linked type stays INHERITED. A link without a linked choice reads as OFF there, never
  // as INHERITED, as the last row shows.
  const std::vector<Case> cases = {
      {pb::DIR, State::SYNC, std::nullopt, SyncType::ON, SyncType::INHERITED},
      {pb::DIR, State::DONT_SYNC, std::nullopt, SyncType::OFF, SyncType::INHERITED},
      {pb::DIR, State::PARTIAL_SYNC, std::nullopt, SyncType::INHERITED, SyncType::INHERITED},
      {pb::DIR, std::nullopt, std::nullopt, SyncType::INHERITED, SyncType::INHERITED},
      {pb::LINK, State::SYNC, State::SYNC, SyncType::ON, SyncType::ON},
      {pb::LINK, std::nullopt, State::PARTIAL_SYNC, SyncType::INHERITED, SyncType::PARTIAL},
      {pb::LINK, State::DONT_SYNC, std::nullopt, SyncType::OFF, SyncType::OFF},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    State n;
    n.set_type(c.type);
    n.set_id(MakeID(1).str());
    n.set_parent_id(MakeID(2).str());
    // An empty optional leaves the field unset in the message, which the table treats as a case
    // apart from any explicit value.
    if (c.sync) n.set_sync(*c.sync);
    if (c.linked) n.set_sync_linked_collection(*c.linked);
    auto tree = ProcessSyncTree({n}, 7, "u");
    const auto& got = *tree.SyncTreeNodes.at(MakeID(1));
    EXPECT_EQ(got.SyncType, c.own);
    EXPECT_EQ(got.SyncLinkedCollection, c.linkedType);
    EXPECT_EQ(got.ParentID, MakeID(2));
    EXPECT_EQ(got.Version, 7u);
  }
}

// Alice's protocol-1 collection on the stand-in, with her local sync-tree and node stores.
class SyncTreeTest : public csclient::testing::StandInCollection {
 protected:
  // A fatal assertion in the base SetUp only returns from that function, so the check stops this
  // one from going on with a half-built collection.
  void SetUp() override {
    StandInCollection::SetUp();
    if (HasFatalFailure()) return;
    sub = dir("Sub");
    other = dir("Other");
    dirs.WriteTag(collID);
    auto t = appdata::NewSyncTreeStore(dirs.dataDir, alice->GetUserID(), *coll);
    ASSERT_TRUE(t) << t.error().message();
    tree = std::move(*t);
  }
  // The tree is null when SetUp stopped early. It is closed before the base takes down the
  // collection.
  void TearDown() override {
    if (tree) (void)tree->Close();
    StandInCollection::TearDown();
  }

  pb::SyncRule rule(const ID& id, bool sync) {
    pb::SyncRule r;
    r.set_node_id(id.str());
    r.set_sync(sync);
    return r;
  }
  void setRules(csclient::Client& c, const std::vector<pb::SyncRule>& rules) { setRulesOf(c, collID, rules); }
  // The list replaces the device's earlier rules for that collection, so leaving a node out
  // withdraws its rule. The assertion returns from this helper only; the calling test is marked
  // failed but runs on.
  void setRulesOf(csclient::Client& c, const ID& id, const std::vector<pb::SyncRule>& rules) {
    auto ok = c.UpdateSyncRules(id, rules, false);
    ASSERT_TRUE(ok) << ok.error().message();
  }
  // Alice on a second device of hers.
  std::shared_ptr<csclient::Client> secondDevice() {
    // The same user and user key with another device key: the server must know that key before the
    // client connects under its device ID. Failure gives null, which callers must check, because
    // ASSERT cannot be used in a function that returns a value.
    auto device = std::make_shared<csclient::testing::TestKey>('z', 1);
    const std::string deviceID = "6f1c2a3b-0000-4000-8000-00000000fe02";
    server->Keys().AddDeviceKey(alice->GetUserID(), deviceID, 1, {1, device->VerifyBytes()});
    auto c = csclient::NewWS(config, alice->GetUserID(), users.at(alice->GetUserID()).key,
                             std::make_shared<csclient::DeviceKey>(device, deviceID));
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return nullptr;
    clients.push_back(*c);
    return *c;
  }
  // Keeps just the type and dirty flag of each node, so comparisons ignore parent, version and
  // linked choice; the latter is checked through the map. A failed read marks the test failed and
  // gives an empty result.
  Statuses statusNodes() {
    Statuses out;
    auto nodes = tree->GetStatusNodes();
    EXPECT_TRUE(nodes);
    if (nodes)
      for (const auto& [id, sn] : *nodes) out[id] = {sn.GetSyncType(), sn.Dirty};
    return out;
  }

  // Declared before the tree and so destroyed after it: its destructor unmaps the volume that the
  // store's files live on.
  LocalDirs dirs;
  ID sub, other;
  std::unique_ptr<appdata::SyncTreeStore> tree;
  SyncMap map;
};

TEST_F(SyncTreeTest, TheLocalTreeFollowsThisDevicesRulesOnly) {
  ID linked = init(*alice, 1, "Linked").AsCollection()->ID;
  ID link = NewTestID();
  ASSERT_TRUE(alice->CreateLink(collID, linked, *keys, root, Version{}, rootKey, "Shared", link, NewTestVer()));
  setRules(*alice, {rule(sub, false)});

  ASSERT_TRUE(UpdateLocalSyncTree(*alice, *coll, *tree, map.Update()));
  // The link gets a status node although its own choice is INHERITED, while Other, a plain folder
  // that also inherits, gets none.
  auto want = Statuses{{sub, {SyncType::OFF, false}}, {link, {SyncType::INHERITED, false}}};
  EXPECT_EQ(statusNodes(), want);
  EXPECT_EQ(map.status.size(), 2u);
  EXPECT_EQ(map.status.at(link).GetSyncLinkedCollection(), SyncType::OFF);  // no rule for the linked collection

  auto second = secondDevice();
  ASSERT_TRUE(second);
  // These rules contradict the first device's on Sub and add one for Other. If the server mixed up
  // devices, Sub would turn ON and Other would appear in the result below.
  setRules(*second, {rule(sub, true), rule(other, false)});
  ASSERT_TRUE(UpdateLocalSyncTree(*alice, *coll, *tree, map.Update()));
  EXPECT_EQ(statusNodes(), want);
  // The store was just brought level with the server, so there is nothing left to record as
  // pending.
  auto diff = RunDiffTree(*alice, *coll, *tree, map.Update(), "t");
  ASSERT_TRUE(diff) << diff.error().message();
  EXPECT_TRUE(diff->empty());

  // A rule for the linked collection's root decides its link; rules only below it make it partial.
  auto linkedColl = alice->FetchCollection(linked);
  ASSERT_TRUE(linkedColl);
  setRulesOf(*alice, linked, {rule((*linkedColl)->RootNodeID(), true)});
  ASSERT_TRUE(UpdateLocalSyncTree(*alice, *coll, *tree, map.Update()));
  EXPECT_EQ(map.status.at(link).GetSyncLinkedCollection(), SyncType::ON);
  // The new ID is not the linked collection's root, and this list also drops the root's rule. What
  // remains is a rule somewhere below, hence PARTIAL instead of ON.
  setRulesOf(*alice, linked, {rule(NewTestID(), false)});
  ASSERT_TRUE(UpdateLocalSyncTree(*alice, *coll, *tree, map.Update()));
  EXPECT_EQ(map.status.at(link).GetSyncLinkedCollection(), SyncType::PARTIAL);
}

TEST_F(SyncTreeTest, ADiffRecordsExactlyTheChangedNodesAndPromotionAppliesThem) {
  ID third = dir("Third");
  // The baseline is two clean OFF nodes. Third keeps its rule throughout, to show that an
  // unchanged node is neither reported nor marked dirty.
  setRules(*alice, {rule(sub, false), rule(third, false)});
  ASSERT_TRUE(UpdateLocalSyncTree(*alice, *coll, *tree, map.Update()));

  setRules(*alice, {rule(other, false), rule(third, false)});  // sub's rule goes, other's comes
  auto diff = RunDiffTree(*alice, *coll, *tree, map.Update(), "t");
  ASSERT_TRUE(diff) << diff.error().message();
  ASSERT_EQ(diff->size(), 2u);
  // A withdrawn rule is reported as a change to INHERITED, not as a missing entry, so that
  // promotion has something to apply.
  EXPECT_EQ(diff->at(sub).SyncType, SyncType::INHERITED);
  EXPECT_EQ(diff->at(other).SyncType, SyncType::OFF);
  auto next = tree->GetNextSyncNodes();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->size(), 2u);
  EXPECT_TRUE(next->contains(sub) && next->contains(other));
  EXPECT_EQ(map.next.size(), 2u);
  // Until promotion a status node keeps the applied state: Sub is still OFF, only dirty. Other had
  // no status node, so it gets a dirty INHERITED one to stand for its current state.
  EXPECT_EQ(statusNodes(), (Statuses{{sub, {SyncType::OFF, true}},
                                                                   {other, {SyncType::INHERITED, true}},
                                                                   {third, {SyncType::OFF, false}}}));

  // Sub's pending INHERITED removes its status node, and Other's pending OFF replaces the
  // INHERITED one and is clean. The map must follow the store in both steps.
  UpdateSyncStoreNodes(*tree, map.Update(), alice->GetUserID(), "t");
  EXPECT_EQ(statusNodes(), (Statuses{{other, {SyncType::OFF, false}},
                                                                   {third, {SyncType::OFF, false}}}));
  EXPECT_TRUE(tree->GetNextSyncNodes()->empty());
  EXPECT_TRUE(map.next.empty());
  EXPECT_EQ(map.status.size(), 2u);
  EXPECT_FALSE(map.status.contains(sub));
}

TEST_F(SyncTreeTest, AnEmptyServerTreeIsReportedAsSuch) {
  entries->AnswerEmptySyncTree(true);
  // Capture spans just the three calls and ends before the assertions, whose early return would
  // otherwise leave it installed.
  auto logs = LogCapture::Install();
  auto checked = CheckIfTreeExists(*alice, *coll, "t");
  auto updated = UpdateLocalSyncTree(*alice, *coll, *tree, map.Update());
  auto diff = RunDiffTree(*alice, *coll, *tree, map.Update(), "t");
  logs->Uninstall();
  // Two of the calls answer a Result, so they are turned into a Status to share the checks. A call
  // that succeeds becomes an OK status and fails the first assertion.
  for (const Status& s : {checked ? Status{} : fail(checked.error()), updated, diff ? Status{} : fail(diff.error())}) {
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(ErrSyncTreeIsEmpty));
    EXPECT_EQ(s.error().message(), "sync tree is empty");
  }
  EXPECT_EQ(logs->Messages("sync tree missing").size(), 3u);

  entries->AnswerEmptySyncTree(false);
  // This local tree is the server's answer and hides the fixture's store of the same name.
  auto tree = CheckIfTreeExists(*alice, *coll, "t");
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(tree->SyncTreeNodes.size(), 3u);  // the root and two folders
}

TEST_F(SyncTreeTest, TurningASubtreeOffAppliesThePendingRulesBelowIt) {
  ASSERT_TRUE(tree->AddStatusNode(Rule(sub, root, SyncType::ON), true));
  // Other hangs below Sub only through the parent ID in these nodes; on the server both are
  // children of the root. The recursion therefore has to follow the store's hierarchy.
  ASSERT_TRUE(tree->AddStatusNode(Rule(other, sub, SyncType::INHERITED), true));
  ASSERT_TRUE(tree->AddNextSyncNode(sub, *Rule(sub, root, SyncType::OFF)));
  ASSERT_TRUE(tree->AddNextSyncNode(other, *Rule(other, sub, SyncType::ON)));
  ASSERT_TRUE(UpdateSyncTreeStoreForSyncOFF(*tree, map.Update(), "u", "t", sub));
  // Other ends ON, not OFF: the walk applies each node's own pending rule and does not force the
  // state of the top node onto those below.
  EXPECT_EQ(statusNodes(), (Statuses{{sub, {SyncType::OFF, false}},
                                                                   {other, {SyncType::ON, false}}}));
  EXPECT_TRUE(tree->GetNextSyncNodes()->empty());

  // A single node's promotion leaves the others pending.
  ASSERT_TRUE(tree->AddNextSyncNode(sub, *Rule(sub, root, SyncType::INHERITED)));
  ASSERT_TRUE(tree->AddNextSyncNode(other, *Rule(other, sub, SyncType::OFF)));
  // Both pending rules were put straight into the store, past the map. Sub's INHERITED removes its
  // status node, while Other stays ON with its OFF still waiting.
  ASSERT_TRUE(UpdateSyncTreeStore(*tree, map.Update(), map.IsStatus(), map.IsNext(), "u", "t", sub));
  EXPECT_EQ(statusNodes(), (Statuses{{other, {SyncType::ON, false}}}));
  EXPECT_EQ(tree->GetNextSyncNodes()->size(), 1u);
}

TEST_F(SyncTreeTest, SyncOffOfTheCollectionRemovesOnlyTheStoreFolder) {
  UpdateSyncStoreNodesForCollectionSyncOff(nullptr, "u", "t");
  const std::string folder = tree->Folder();
  // A file next to the store's folder, in the same parent, shows that the removal does not reach
  // one level too high.
  const std::string beside = platform::fs::Join(platform::fs::Dir(folder), "keep.txt");
  ASSERT_TRUE(platform::fs::WriteFile(beside, "x"));
  // The fixture still owns the store object; closing it again in TearDown is expected, and that
  // result is ignored.
  UpdateSyncStoreNodesForCollectionSyncOff(tree.get(), "u", "t");
  EXPECT_FALSE(platform::fs::Stat(folder));
  EXPECT_TRUE(platform::fs::Stat(beside));
  EXPECT_FALSE(tree->GetStatusNodes());  // closed
}

TEST_F(SyncTreeTest, AddedRulesThatRestateTheInheritedStateAreDropped) {
  // The local tree: root > Sub > Deep, root > Other.
  auto s = appdata::NewSyncStore(dirs.dataDir, alice->GetUserID(), "device-0123456789-a", *coll, dirs.syncRoot);
  ASSERT_TRUE(s) << s.error().message();
  auto& store = **s;
  // Deep is entered in the local node store alone, so its parent Sub, and with it the inherited
  // OFF, can be found only there.
  ID deep = NewTestID();
  ASSERT_TRUE(store.UpsertDir(sub, root, "Sub", NewTestVer(), "k", root, ""));
  ASSERT_TRUE(store.UpsertDir(other, root, "Other", NewTestVer(), "k", root, ""));
  ASSERT_TRUE(store.UpsertDir(deep, sub, "Deep", NewTestVer(), "k", root, ""));
  setRules(*alice, {rule(sub, false)});

  // Other is named twice and the later OFF wins in the stored set. Sub's OFF repeats the server's
  // rule, so it stays in Rules but does not count as an update.
  auto got = OptimizeSyncRuleSetForCollection(
      *alice, *coll, store, {{deep, false}, {other, true}, {other, false}, {sub, false}}, std::nullopt, tree.get());
  ASSERT_TRUE(got.Err) << got.Err.error().message();
  // Deep inherits off from Sub, Other on from the root: neither keeps a rule beyond Other's off.
  EXPECT_EQ(got.Rules.size(), 2u);
  EXPECT_EQ(got.Rules.at(sub).Sync, false);
  EXPECT_EQ(got.Rules.at(other).Sync, false);
  EXPECT_FALSE(got.Rules.contains(deep));
  ASSERT_EQ(got.Updated.size(), 2u);  // only Other's state changes, and both its rules name it
  for (const auto& r : got.Updated) EXPECT_EQ(r.NodeID, other);

  // The root rule carries an unrelated ID on purpose: only its choice is used, and it is stored
  // under the collection's own root ID.
  auto withRoot = OptimizeSyncRuleSetForCollection(*alice, *coll, store, {}, SyncRule{NewTestID(), false}, tree.get());
  ASSERT_TRUE(withRoot.Err);
  EXPECT_EQ(withRoot.Rules.at(root).Sync, false);

  // Without the server's newest rules there is nothing to merge into, so the failure comes back in
  // Err with no rules that a caller could store by mistake.
  server->ForceStatus(pb::SYNC_RULES, pb::SERVER_ERROR, 1);
  auto failed = OptimizeSyncRuleSetForCollection(*alice, *coll, store, {{deep, true}}, std::nullopt, tree.get());
  EXPECT_FALSE(failed.Err);
  EXPECT_TRUE(failed.Rules.empty());
  (void)store.Close();
}

}  // namespace
}  // namespace zx::download
