#include "provider/drive_interface/callback/diff_sync.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "provider/cldapi/test_support.hpp"
#include "provider/drive_interface/drivetype/ids.hpp"

namespace zx::skyfold::callback {
namespace {

using namespace std::chrono_literals;

// A server entry and the identity of its local placeholder, alike in everything.
struct Pair {
  Pair() {
    server.ID = drivetype::ToID(uuid::random_v4());
    server.MaintainerID = drivetype::ToID(uuid::random_v4());
    server.Name = "report.txt";
    server.Type = "FILE";
    server.LastModificationDate = "2024-05-01T10:20:30Z";
    auto v = drivetype::NewVersion();
    server.Version.assign(v->begin(), v->end());
    local.DriveFSType = "FILE";
    local.Info.EntryUUID = server.ID;
    local.Info.MaintainerUUID = server.MaintainerID;
    local.Info.CollUUID = coll;
    local.Info.ParentUUID = parent;
    local.Info.Version.assign(v->begin(), v->end());
    local.Info.LastLocalFSUpdate = serverTime;
  }
  std::vector<metaDataMismatch> reasons(const std::string& localPath = "C:\\r\\report.txt") const {
    std::vector<metaDataMismatch> out;
    const auto found = diffMetaData(coll, parent, serverTime, server, local, localPath);
    for (const auto& [reason, detail] : found.items()) out.push_back(reason);
    return out;
  }
  uuid::Bytes coll = uuid::random_v4(), parent = uuid::random_v4();
  std::chrono::system_clock::time_point serverTime = std::chrono::sys_days{std::chrono::May / 1 / 2024} + 10h;
  drivetype::Entry server{};
  cldapi::EntryInfoRequest local{};
};

TEST(DiffMetaData, EachDifferenceIsOneReasonInTheOrderTheyAreTested) {
  Pair p;
  EXPECT_TRUE(p.reasons().empty());

  p.server.Version[0] ^= 1;
  p.local.Info.LastLocalFSUpdate -= 1s;
  p.local.Info.MaintainerUUID = uuid::random_v4();
  p.local.Info.CollUUID = uuid::random_v4();
  p.local.Info.ParentUUID = uuid::random_v4();
  p.server.LinkedCollectionID = drivetype::ToID(uuid::random_v4());
  p.server.LinkedCollRootID = drivetype::ToID(uuid::random_v4());
  EXPECT_EQ(p.reasons("C:\\r\\Report.txt"),
            (std::vector<metaDataMismatch>{kVersionMismatch, kLastModTimeStale, kMaintainerMismatch, kCollMismatch,
                                           kParentMismatch, kNameMismatch, kLinkedCollMismatch, kLinkedRootMismatch}));
  auto found = diffMetaData(p.coll, p.parent, p.serverTime, p.server, p.local, "C:\\r\\Report.txt");
  ASSERT_GT(found.items().size(), 5u);
  EXPECT_EQ(found.items()[5].second, "-> server name: report.txt, local name: Report.txt");
}

TEST(DiffMetaData, FoldersAndUndatedEntriesAreNeverStaleAndNilLinkIdsAreNotCompared) {
  Pair p;
  p.local.Info.LastLocalFSUpdate -= 1h;
  p.local.Info.LinkedCollUUID = uuid::random_v4();
  p.local.Info.RootDirUUID = uuid::random_v4();
  EXPECT_EQ(p.reasons(), std::vector<metaDataMismatch>{kLastModTimeStale});
  p.local.DriveFSType = "DIR";
  EXPECT_TRUE(p.reasons().empty());
  p.local.DriveFSType = "FILE";
  // Without a date the server's time reads as now; the version alone decides.
  p.server.LastModificationDate.clear();
  EXPECT_TRUE(p.reasons().empty());
}

TEST(MetaDataMismatches, ARemovedReasonLeavesTheOthersInOrder) {
  metaDataMismatches m;
  m.add(kVersionMismatch, "a");
  m.add(kNameMismatch, "b");
  m.add(kParentMismatch, "c");
  m.erase(kNameMismatch);
  EXPECT_FALSE(m.has(kNameMismatch));
  EXPECT_EQ(m.String(), "version mismatch: a; parent uuid mismatch: c");
}

// Both sides are keyed alike: the entry for files and folders, the linked root for a link that
// reaches it, the link's own entry (with a record saying so) for one that does not.
TEST(DiffKey, EachKindHasItsKeyAndAnUnknownKindNone) {
  const uuid::Bytes entry = uuid::random_v4(), root = uuid::random_v4();
  struct Case {
    std::string type;
    bool reachesRoot;
    std::optional<uuid::Bytes> key;
    std::string failure;
    bool noAccessRecord;
  };
  for (const Case& c : {Case{"FILE", false, entry, "", false}, Case{"DIR", true, entry, "", false},
                        Case{"LINK", true, root, "", false}, Case{"LINK", false, entry, "", true},
                        Case{"ACL", false, std::nullopt, "unsupported fs type: ACL", false},
                        Case{"", false, std::nullopt, "unsupported fs type: ", false}}) {
    drivetype::Entry server{};
    server.ID = drivetype::ToID(entry);
    server.Type = c.type;
    cldapi::EntryInfoRequest local{};
    local.Info.EntryUUID = entry;
    local.DriveFSType = c.type;
    if (c.reachesRoot) {
      server.LinkedCollRootID = drivetype::ToID(root);
      local.Info.RootDirUUID = root;
    }
    cldapi::testing::RecordedLog log;
    for (const auto& key : {getKeyForMapDiff(server, log.Entry()), getKeyForMapDiff(local, log.Entry())}) {
      if (c.key) {
        ASSERT_TRUE(key) << c.type << ": " << key.error().message();
        EXPECT_EQ(*key, *c.key) << c.type;
      } else {
        ASSERT_FALSE(key) << c.type;
        EXPECT_EQ(key.error().message(), c.failure);
      }
    }
    EXPECT_EQ(log.hook->Records("[Server] link node does not have access to true root. entryID as map key").size(),
              c.noAccessRecord ? 2u : 0u)
        << c.type;
  }
}

}  // namespace
}  // namespace zx::skyfold::callback
