#include "drive/filesync_daemon/ediscovery/log_run.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/ediscovery/log_state.hpp"
#include "drive/filesync_daemon/ediscovery/test_export.hpp"
#include "proto/collections.pb.h"

namespace zx::ediscovery {
namespace log_run_test {

namespace pb = ::collection;
using testing::kAdmin;
using testing::kBob;

class ErrorRows : public errorLogWriter {
 public:
  Status writeErrorLogs(std::string_view user, std::string_view collectionID, std::string_view outcome,
                        std::string_view errStr) override {
    rows.push_back({std::string(user), std::string(collectionID), std::string(outcome), std::string(errStr)});
    return {};
  }
  std::vector<csvRow> rows;
};

class LogRun : public testing::ExportFixture {
 protected:
  logRun run() {
    return {*admin, {false, nullptr, file}, Context::background(), dir.path(), "", "", {kBob}, {}};
  }
  std::shared_ptr<testing::RowsRecorder> file = std::make_shared<testing::RowsRecorder>();
  ErrorRows errors;
};

TEST_F(LogRun, EveryCollectionOfAUserAndAnErrorRowWhenItsKeysCannotBeHad) {
  auto second = init(*bob, 1, "Second").AsCollection();
  addLog(payload(kBob, "register_device"));
  addLog(second->ID, *second->Keys, payload(kBob, "claim_account"));
  auto r = run();
  ASSERT_TRUE(exportUserLogs(r, *eks, kAdmin, exportID, kBob, errors));
  EXPECT_EQ(file->rows.size(), 2u);
  EXPECT_EQ(findLastIndex(dir.path() + "/.zembrix-nosync.jobdb", second->ID, kAdmin).value_or(0), 1u);

  server->ForceStatus(pb::PERMISSIONS, pb::SERVER_ERROR, 1);
  EXPECT_FALSE(exportUserLogs(r, *eks, kAdmin, exportID, kBob, errors));
  ASSERT_EQ(errors.rows.size(), 1u);
  EXPECT_EQ(errors.rows[0][0], kBob);
  EXPECT_EQ(errors.rows[0][1], "");
  EXPECT_EQ(errors.rows[0][2], "failed to fetch user collections");
}

TEST_F(LogRun, TheAdminGroupsCollectionsAreExportedWithoutSystemEntries) {
  // The organisation's admin group holds the log-viewer role of Bob's collection.
  std::string gid;
  std::shared_ptr<const cryptoservice::HeldUserKey> groupKey;
  crypto->UpdateWorld([&](cryptoservice::World& w) {
    gid = w.orgs.at(0).adminGroupID;
    groupKey = w.findGroup(gid)->newestKey()->key;
  });
  const auto groupID = *collection::UUIDToID(gid);
  auto rec = groupKey->publicRecord();
  server->Keys().AddGroupKey(groupID.str(), groupKey->version(), {rec.verifyKeyProtocol, rec.verifyKey});
  auto sealedKey = eks->GetUserKey(kAdmin, kAdmin)->Public()->Wrap(*groupKey->encode());
  ASSERT_TRUE(sealedKey.has_value());
  store->AddGroupMember(groupID.str(), groupKey->version(), kAdmin, sealedKey->wrapped, sealedKey->keyVersion);
  collection::SharedCollectionRecipient group;
  group.ID = gid;
  ASSERT_TRUE(bob->Grant(*coll->Keys, coll->ID, "Bob's", {group}, {pb::READER, pb::LOG_VIEWER}, ""));

  addLog(payload(kBob, "register_device", "system"));
  addLog(payload(kBob, "register_device", "drive"));
  auto r = run();
  ASSERT_TRUE(exportAdminGroupLogs(r, crypto->base_url(), kAdmin));
  ASSERT_EQ(file->rows.size(), 1u);
  EXPECT_EQ(file->rows[0][0], "drive");
  EXPECT_EQ(findLastIndex(dir.path() + "/.zembrix-nosync.jobdbAdmin", coll->ID, kAdmin).value_or(0), 1u);
}

}  // namespace log_run_test
}  // namespace zx::ediscovery
