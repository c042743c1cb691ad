#include "drive/filesync_daemon/download/sync_state.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/download/test_support.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::download {
namespace {

using namespace testing;
using LogCapture = csclient::testing::LogCapture;
constexpr auto kLinkType = static_cast<::collection::FSType>(2);

class SyncStateTest : public LocalStoresFixture {
 protected:
  void Applied(const ID& id, const ID& parent, SyncType t, bool dirty = false) {
    map.status[id] = StatusNode{Rule(id, parent, t), dirty};
  }
  void Pending(const ID& id, const ID& parent, SyncType t) { map.next[id] = Rule(id, parent, t); }
  SyncAnswer State(const ID& id) { return GetSyncState(map.IsStatus(), map.IsNext(), *store, userID, "t", id, collID); }
};

TEST_F(SyncStateTest, TheNearestRuleDecidesAndPendingRulesReplaceDirtyOnes) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    ID node;
    SyncType want;
    bool dirty;
  };
  const std::vector<Case> cases = {
      {"no rule anywhere", []  {}, f, SyncType::ON, false},
      {"off above", [this] { Applied(a, root, SyncType::OFF); }, f, SyncType::OFF, false},
      {"root off", [this] { Applied(root, {}, SyncType::OFF); }, f, SyncType::OFF, false},
      {"partial on the node itself", [this] { Applied(a, root, SyncType::PARTIAL); }, a,
       SyncType::PARTIAL, false},
      {"partial above a node without a rule", [this] { Applied(a, root, SyncType::PARTIAL); }, b,
       SyncType::OFF, false},
      {"partial above, on below",
       [this] {
         Applied(a, root, SyncType::PARTIAL);
         Applied(b, a, SyncType::ON);
       },
       f, SyncType::ON, false},
      {"dirty off with a pending on",
       [this] {
         Applied(a, root, SyncType::OFF, true);
         Pending(a, root, SyncType::ON);
       },
       f, SyncType::ON, true},
      {"dirty off whose rule is being removed",
       [this] {
         Applied(root, {}, SyncType::ON);
         Applied(a, root, SyncType::OFF, true);
         Pending(a, root, SyncType::INHERITED);
       },
       b, SyncType::ON, true},
      {"a rule being added below a clean one",
       [this] {
         Applied(a, root, SyncType::ON);
         Applied(b, a, SyncType::INHERITED, true);
         Pending(b, a, SyncType::OFF);
       },
       f, SyncType::OFF, true},
      {"a link by its linked collection",
       [this] {
         map.status[link] = StatusNode{Rule(link, root, SyncType::ON, kLinkType, SyncType::OFF), false};
       },
       link, SyncType::OFF, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    map = {};
    c.setup();
    auto got = State(c.node);
    ASSERT_TRUE(got.Err) << got.Err.error().message();
    EXPECT_EQ(got.Type, c.want);
    EXPECT_EQ(got.Dirty, c.dirty);
  }
}

TEST_F(SyncStateTest, AMissingNodeIsOnWithTheErrorLogged) {
  auto logs = LogCapture::Install();
  Applied(root, {}, SyncType::OFF);
  ID missing = MakeID(99);
  auto got = State(missing);
  logs->Uninstall();
  EXPECT_EQ(got.Type, SyncType::ON);
  ASSERT_FALSE(got.Err);
  EXPECT_EQ(got.Err.error().message(), "node " + missing.String() + " not in node store");
  EXPECT_EQ(logs->Messages("error fetching current sync state").size(), 1u);
}

TEST_F(SyncStateTest, DownloadGetSyncTypeKeepsTheDirtyRuleAndEndsOnAtTheTop) {
  auto none = GetSyncType(map.IsStatus(), *store, a);
  ASSERT_TRUE(none.Err);
  EXPECT_EQ(none.Type, SyncType::ON);

  Applied(a, root, SyncType::OFF, true);
  Pending(a, root, SyncType::ON);
  auto dirty = GetSyncType(map.IsStatus(), *store, f);
  EXPECT_EQ(dirty.Type, SyncType::OFF);  // the applied rule, not the pending one
  EXPECT_TRUE(dirty.Dirty);
  EXPECT_TRUE(HasUpdatedSyncState(map.IsStatus(), a));
  EXPECT_FALSE(HasUpdatedSyncState(map.IsStatus(), b));

  auto missing = GetSyncType(map.IsStatus(), *store, MakeID(98));
  EXPECT_FALSE(missing.Err);
}

TEST_F(SyncStateTest, PathsBelowAViewOnlyNodeOrOutsideTheTreeAreNotDownloaded) {
  std::vector<ID> asked;
  ShouldSyncFunc shouldSync = [&](appdata::SyncStoreI&, const ID& id) {
    asked.push_back(id);
    return SyncAnswer{SyncType::PARTIAL, true, {}};
  };
  const std::string path = syncRoot + "\\A\\B\\f.txt";
  auto got = ShouldDownloadPathToLocalDeviceFS(*store, path, tree.get(), {}, shouldSync, userID, collID);
  EXPECT_EQ(got.Type, SyncType::PARTIAL);
  EXPECT_TRUE(got.Dirty);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], f);

  auto viewOnlyA = [&](const ID& id) { return id == a; };
  EXPECT_EQ(ShouldDownloadPathToLocalDeviceFS(*store, path, tree.get(), viewOnlyA, shouldSync, userID, collID, f).Type,
            SyncType::OFF);

  auto unknown = ShouldDownloadPathToLocalDeviceFS(*store, syncRoot + "\\A\\nothing", tree.get(), {}, shouldSync,
                                                   userID, collID);
  EXPECT_EQ(unknown.Type, SyncType::OFF);
  auto invalid = ShouldDownloadPathToLocalDeviceFS(*store, syncRoot + "\\A\\nothing", tree.get(), {}, shouldSync,
                                                   userID, collID, f);
  ASSERT_FALSE(invalid.Err);
  EXPECT_TRUE(invalid.Err.error().is(appdata::ErrInvalidPath));
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(SyncStateTest, TheStoreDumpListsEveryNodeWithItsDirtyFlag) {
  ASSERT_TRUE(tree->AddStatusNode(Rule(a, root, SyncType::OFF), true));
  ASSERT_TRUE(tree->AddStatusNode(Rule(b, a, SyncType::ON), false));
  ASSERT_TRUE(tree->AddNextSyncNode(a, *Rule(a, root, SyncType::ON)));
  ASSERT_TRUE(IsStatusNode(*tree, a));
  EXPECT_TRUE(IsStatusNode(*tree, a)->Dirty);
  EXPECT_FALSE(IsStatusNode(*tree, f));

  auto& logger = logging::StandardLogger();
  auto level = logger.GetLevel();
  logger.SetLevel(logging::Level::Debug);
  auto logs = LogCapture::Install();
  PrintDBSyncState(*tree, userID, collID);
  logs->Uninstall();
  logger.SetLevel(level);

  EXPECT_EQ(logs->Messages(std::string(kDBStateBegin)).size(), 1u);
  EXPECT_EQ(logs->Messages(std::string(kDBStateEnd)).size(), 1u);
  EXPECT_EQ(logs->Messages("status node: " + Rule(a, root, SyncType::OFF)->String() + " dirty: true").size(), 1u);
  EXPECT_EQ(logs->Messages("status node: " + Rule(b, a, SyncType::ON)->String() + " dirty: false").size(), 1u);
  EXPECT_EQ(logs->Messages("next sync node: " + Rule(a, root, SyncType::ON)->String()).size(), 1u);
}

}  // namespace
}  // namespace zx::download
