#include "drive/filesync_daemon/collection/sync_tree.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "drive/filesync_daemon/collection/key_test_support.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {
namespace sync_tree_test {

namespace pb = ::collection;
using testing::LogCapture;

ID Id(char c) {
  std::array<std::uint8_t, 16> b;
  b.fill(static_cast<std::uint8_t>(c));
  return ID(b);
}

TEST(SyncTree, TextForms) {
  EXPECT_EQ(String(SyncType::INHERITED), "INHERITED");
  EXPECT_EQ(String(static_cast<SyncType>(9)), "SyncType(9)");
  EXPECT_EQ(String(LocalSyncStatus::INHERITED_OFF), "INHERITED_OFF");
  EXPECT_EQ(String(LocalSyncStatus::OFF), "OFF");
}

TEST(SyncTree, JSONRoundTripKeepsOrderAndDropsVersion) {
  SyncTreeNode n;
  n.ID = Id(1);
  n.ParentID = Id(2);
  n.FStype = pb::DIR;
  n.SyncType = SyncType::INHERITED;
  n.SyncLinkedCollection = SyncType::OFF;
  n.Version = 9;
  n.userID = "u";
  std::string json = n.MarshalJSON();
  EXPECT_EQ(json, "{\"type\":\"DIR\",\"id\":\"" + Id(1).UUID() + "\",\"parentID\":\"" + Id(2).UUID() +
                      "\",\"maintainerID\":\"00000000-0000-0000-0000-000000000000\",\"syncType\":\"INHERITED\","
                      "\"syncLinkedCollection\":\"OFF\"}");
  SyncTreeNode back;
  back.Version = 5;
  back.userID = "someone";
  ASSERT_TRUE(back.UnmarshalJSON(json));
  EXPECT_EQ(back.ID, n.ID);
  EXPECT_EQ(back.ParentID, n.ParentID);
  EXPECT_TRUE(back.MaintainerID.IsZero());
  EXPECT_EQ(back.FStype, pb::DIR);
  EXPECT_EQ(back.SyncType, SyncType::INHERITED);
  EXPECT_EQ(back.SyncLinkedCollection, SyncType::OFF);
  EXPECT_EQ(back.Version, 0u);
  EXPECT_EQ(back.userID, "");
}

TEST(SyncTree, UnreadableSyncTypeIsUnknownNotOn) {
  struct Case { std::string text; SyncType want; };
  for (const auto& c : {Case{"UNKNOWN", SyncType::UNKNOWN}, Case{"PARTIAL", SyncType::PARTIAL},
                        Case{"on", SyncType::UNKNOWN}, Case{"BOGUS", SyncType::UNKNOWN}}) {
    SyncTreeNode n;
    ASSERT_TRUE(n.UnmarshalJSON(R"({"id":")" + Id(3).UUID() + R"(","syncType":")" + c.text + R"("})"));
    EXPECT_EQ(n.SyncType, c.want) << c.text;
    EXPECT_TRUE(n.ParentID.IsZero());
  }
}

TEST(SyncTree, BadInputIsReportedOnce) {
  {
    LogCapture log;
    SyncTreeNode n;
    n.ID = Id(1);
    n.Version = 4;
    n.userID = "u9";
    EXPECT_FALSE(n.UnmarshalJSON(R"({"id":"","syncType":"ON"})"));
    auto recs = log.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].message, "Unable to convert UUID to ID for nodeID00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(testing::fieldText(recs[0], "userID"), "u9");
    EXPECT_TRUE(n.ID.IsZero());
    EXPECT_EQ(n.Version, 0u);
    EXPECT_EQ(n.userID, "");
  }
  {
    LogCapture log;
    SyncTreeNode n;
    n.Version = 4;
    EXPECT_FALSE(n.UnmarshalJSON(R"({"id":)"));
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].message, "Unable to unmarshal Entry into struct{\"id\":");
    EXPECT_EQ(n.Version, 4u);
  }
  SyncTreeNode n;
  EXPECT_FALSE(n.UnmarshalJSON(R"({"id":")" + Id(3).UUID() + R"(","parentID":"nope"})"));
}

TEST(SyncTree, DebugTextAndTree) {
  SyncTreeNode n;
  n.FStype = pb::DIR;
  n.SyncLinkedCollection = SyncType::OFF;
  std::string s = n.String();
  EXPECT_TRUE(s.ends_with(" type:DIR sync:ON islinked:OFF>")) << s;
  EXPECT_TRUE(s.starts_with("<id:" + ID().String() + " pid:")) << s;

  SyncTree tree;
  auto a = std::make_shared<SyncTreeNode>();
  a->ID = Id(1);
  auto b = std::make_shared<SyncTreeNode>();
  b->ID = Id(1);
  b->SyncType = SyncType::OFF;
  tree.AddNode(a);
  tree.AddNode(b);
  ASSERT_EQ(tree.GetNodes().size(), 1u);
  EXPECT_EQ(tree.GetNodes().at(Id(1))->SyncType, SyncType::OFF);
  StatusNode status{b, true};
  EXPECT_EQ(status.GetSyncType(), SyncType::OFF);
  EXPECT_TRUE(status.GetDirtyFlag());
}

TEST(SyncTree, TimeToRFCInLocalZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  EXPECT_EQ(TimeToRFC(0), "");
  EXPECT_EQ(TimeToRFC(1), "1970-01-01T00:00:01Z");
  ::setenv("TZ", "America/New_York", 1);
  EXPECT_EQ(TimeToRFC(1700000000), "2023-11-14T17:13:20-05:00");
  if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
}

}  // namespace sync_tree_test
}  // namespace zx::collection
