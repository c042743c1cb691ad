/*
 * Checks three decisions of the manager without a backend, a watcher or a running loop: which
 * collection a path belongs to, which nodes carry the rule for a collection's root, and which
 * settings are accepted. The inputs are built in memory, and the manager used is
 * default-constructed and never started. Within a test the same map or collection is changed step
 * by step, so each expectation depends on the changes made before it.
 */
#include "drive/filesync_daemon/filesync/syncer_manager.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/collection/model_test_support.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"

namespace zx::filesync {
namespace {

TEST(SyncerCollID, LinkFoldersBelongToTheDefaultCollectionTheirContentToTheLinkedOne) {
  const ID def = *collection::NewID();
  const ID team = *collection::NewID();
  RootPaths roots;
  // Asked before any link is stored: with no roots, a path falls to the default collection.
  EXPECT_EQ(getSyncerCollID(R"(C:\Zembrix\any.txt)", roots, def), def);
  roots.Store(R"(C:\Zembrix\Team)", team);
  struct Case {
    const char* path;
    ID want;
  };
  // Team itself is an entry of the default collection, while Team\a\b.txt lies below it and is the
  // team's. Teams\b.txt guards against plain prefix matching: it begins with the same letters but
  // is not inside Team.
  for (const auto& c : {Case{R"(C:\Zembrix\Team)", def}, Case{R"(C:\Zembrix\Team\a\b.txt)", team},
                        Case{R"(C:\Zembrix\Teams\b.txt)", def}, Case{R"(C:\Zembrix\other.txt)", def}})
    EXPECT_EQ(getSyncerCollID(c.path, roots, def), c.want) << c.path;
}

// The rules that stand for a collection's root: its root directory, or for a protocol-2 user
// without the true root each top node it reaches, never a node below them.
TEST(SyncerManagerRootRules, TheRootOrEachTopNodeTheUserReaches) {
  using collection::testing::TestID;
  SyncerManager m;
  // A refusal is reported and turned into an empty map, so the comparison fails as well instead of
  // reading a missing result.
  auto rulesFor = [&](const collection::CollectionI& coll, bool sync) {
    auto rules = m.SetRuleForRootOfSyncedOffCollection(coll, sync);
    EXPECT_TRUE(rules) << rules.error().message();
    return rules ? *rules : std::unordered_map<ID, download::SyncRule>{};
  };
  using Rules = std::unordered_map<ID, download::SyncRule>;
  auto root = std::make_shared<collection::RootDirInfo>();
  root->ID = TestID(2);
  auto v1 = collection::NewCollection(std::make_shared<collection::PermissionKeys>(), TestID(1), root);
  // The rule is keyed by the root directory, 2, not by the collection's own ID, 1.
  EXPECT_EQ(rulesFor(*v1, false), (Rules{{TestID(2), {TestID(2), false}}}));

  collection::CollectionV2 v2;
  auto node = [](std::uint8_t id, unsigned depth) {
    collection::ACLNode n;
    n.ID = TestID(id);
    n.Depth = depth;
    return n;
  };
  // Nodes 3 and 5 have depth 0 and get a rule each; node 4, at depth 1, gets none.
  v2.ACLTree[TestID(3)] = node(3, 0);
  v2.ACLTree[TestID(4)] = node(4, 1);
  v2.ACLTree[TestID(5)] = node(5, 0);
  EXPECT_EQ(rulesFor(v2, true), (Rules{{TestID(3), {TestID(3), true}}, {TestID(5), {TestID(5), true}}}));
  v2.EffectiveRootDir = node(6, 0);
  // Nodes 3 and 5 are still in the tree, yet with a true root the single rule for 6 replaces
  // theirs.
  v2.EffectiveRootDir.TrueRoot = true;
  EXPECT_EQ(rulesFor(v2, true), (Rules{{TestID(6), {TestID(6), true}}}));

  collection::testing::WrongKind fake(2);
  // Called directly, because the helper would count the expected refusal as a test failure.
  auto refused = m.SetRuleForRootOfSyncedOffCollection(fake, true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(collection::ErrExpectedCollectionV2));
}

TEST(FilesyncConfig, MissingWrongTypedAndNonPositiveIdleTimeOutsAreRefused) {
  util::ModuleConfigMap modules;
  auto missing = getFilesyncConfig(modules);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to fetch module config: filesync");
  modules.setModuleConfig("filesync", util::FeatureFlagConfig{});
  auto wrong = getFilesyncConfig(modules);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "expected struct of type filesync");
  auto record = util::ProdModulesConfig().FilesyncConfig;
  // Only the time-out differs between the last two records, so zero being refused and five minutes
  // accepted comes down to that field.
  record.SyncerIdledTimedOut = std::chrono::seconds(0);
  modules.setModuleConfig("filesync", record);
  EXPECT_FALSE(getFilesyncConfig(modules));
  record.SyncerIdledTimedOut = std::chrono::minutes(5);
  modules.setModuleConfig("filesync", record);
  auto ok = getFilesyncConfig(modules);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->syncerIdledTimedOut, std::chrono::minutes(5));
  EXPECT_EQ(ok->maxUploadFailures, record.MaxUploadFailures);
}

}  // namespace
}  // namespace zx::filesync
