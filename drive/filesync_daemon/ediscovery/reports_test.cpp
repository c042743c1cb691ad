#include "drive/filesync_daemon/ediscovery/reports.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "drive/filesync_daemon/ediscovery/test_export.hpp"
#include "platform/fs/fs.hpp"

namespace zx::ediscovery {
namespace reports_test {

namespace pb = ::collection;
using testing::kAdmin;
using testing::kBob;
using testing::kCarol;

class ErrorRows : public errorLogWriter {
 public:
  Status writeErrorLogs(std::string_view user, std::string_view collectionID, std::string_view outcome,
                        std::string_view errStr) override {
    rows.push_back({std::string(user), std::string(collectionID), std::string(outcome), std::string(errStr)});
    return {};
  }
  bool has(const csvRow& row) const { return std::find(rows.begin(), rows.end(), row) != rows.end(); }
  std::vector<csvRow> rows;
};

// Report files kept in memory under their paths; `files` outlives the report.
struct MemoryFiles {
  std::map<std::string, std::shared_ptr<testing::RowsRecorder>> files;
  reportFileOpener opener() {
    return [this](const std::string& path, std::string_view kind) -> Result<std::unique_ptr<reportFile>> {
      auto f = std::make_shared<testing::RowsRecorder>();
      files[path] = f;
      f->rows.push_back({"header of", std::string(kind)});
      struct Shared : reportFile {
        std::shared_ptr<testing::RowsRecorder> f;
        Status writeRows(const std::vector<csvRow>& rows) override { return f->writeRows(rows); }
        Status close() override { return {}; }
      };
      auto s = std::make_unique<Shared>();
      s->f = f;
      // The file exists on disk too, so that its rename into place can be seen.
      std::ofstream(path) << kind;
      return s;
    };
  }
};

class Reports : public testing::ExportFixture {
 protected:
  // Gives the collection the name the reports carry, sealed for its version-0 reader key.
  void reportName(const collection::ID& id, const collection::PermissionKeys& k, const std::string& name) {
    auto sealed = getDecryptionKey(k, 0)->Public()->Wrap(name);
    ASSERT_TRUE(sealed.has_value());
    store->SetReportCollectionName(id.str(), sealed->wrapped);
  }
  std::vector<csvRow> rowsOf(const std::vector<csvRow>& rows, const std::string& collUUID, std::size_t column) {
    std::vector<csvRow> out;
    for (const auto& r : rows)
      if (r.size() > column && r[column] == collUUID) out.push_back(r);
    return out;
  }

  ErrorRows errors;
  MemoryFiles files;
};

TEST_F(Reports, EveryCellOfBothReports) {
  reportName(coll->ID, keys, "Bob's files");
  auto mail = init(*bob, 1, "Mail").AsCollection();
  store->SetReportCollectionName(mail->ID.str(), "__root");
  auto broken = init(*bob, 1, "Broken").AsCollection();
  store->SetReportCollectionName(broken->ID.str(), "not sealed");
  auto carol = member(kCarol);
  auto carolsDefault = init(*carol, 1, "defaultCollection").AsCollection();
  reportName(carolsDefault->ID, *carolsDefault->Keys, "defaultCollection");
  auto pendingOne = init(*carol, 1, "Pending").AsCollection();
  store->SetSharePending(pendingOne->ID.str(), kCarol, true);

  // Bob's protocol-2 collection with the ACL node "Design" below its root.
  collection::PermissionKeys teamKeys;
  auto team = bobsV2("Team", teamKeys);
  ASSERT_NE(team, nullptr);
  const auto teamID = team->GetID();
  const auto rootID = team->RootNodeID();
  const auto bobKey = eks->GetUserKey(kBob, kBob)->Public();
  reportName(teamID, teamKeys, "Team");
  const auto design = csclient::testing::NewTestID();
  std::vector<pb::Node_Permission> perms;
  store->PutACLNode(teamID.str(), csclient::testing::aclNode(design, rootID, {}, "Design", *bobKey, perms), perms);
  store->UpdateACLNode(teamID.str(), rootID.str(), [&](pb::FSMessage_Dir& d) { d.add_entries()->set_id(design.str()); });

  const std::vector<std::string> users{kBob, kCarol};
  ASSERT_TRUE(getOrgReport(*admin, *eks, kAdmin, exportID, dir.path(), users, {carolsDefault->ID.UUID()}, errors,
                           files.opener()));
  const std::string orgPath = dir.path() + "/organization_report.csv";
  ASSERT_TRUE(std::filesystem::exists(orgPath));
  EXPECT_FALSE(std::filesystem::exists(orgPath + ".tmp"));
  const auto& org = files.files.at(orgPath + ".tmp")->rows;
  EXPECT_EQ(org[0], (csvRow{"header of", "organization"}));

  auto cell = [&](const collection::ID& id, std::size_t col) {
    auto r = rowsOf(org, id.UUID(), 0);
    return r.empty() ? std::string("<no row>") : r[0][col];
  };
  EXPECT_EQ(cell(coll->ID, 1), "Bob's files");
  EXPECT_EQ(cell(mail->ID, 1), "mail directory");
  EXPECT_EQ(cell(broken->ID, 1), "failed decryption (server internal error)");
  EXPECT_EQ(cell(carolsDefault->ID, 1), "My Zembrix");
  EXPECT_EQ(cell(pendingOne->ID, 1), "failed decryption (user has not accepted the invite)");
  EXPECT_EQ(cell(pendingOne->ID, 4), "pending");
  auto bobs = rowsOf(org, coll->ID.UUID(), 0)[0];
  EXPECT_EQ(bobs[2], kBob);
  EXPECT_EQ(bobs[3], "");
  EXPECT_EQ(bobs[4], "accepted");
  EXPECT_EQ(bobs[5], "not view only");
  EXPECT_EQ(bobs[6].rfind("OWNER, ", 0), 0u) << bobs[6];
  auto teamRows = rowsOf(org, teamID.UUID(), 0);
  ASSERT_EQ(teamRows.size(), 3u);  // the collection, its root node and Design
  EXPECT_EQ(std::count_if(teamRows.begin(), teamRows.end(),
                          [](const csvRow& r) { return r[1] == "Team\\Design" && r[6] == "READER, WRITER, ACL_READER, ACL_WRITER"; }),
            1);
  auto brokenRows = rowsOf(errors.rows, broken->ID.UUID(), 1);
  ASSERT_EQ(brokenRows.size(), 1u);
  EXPECT_EQ(brokenRows[0][0], kBob);
  EXPECT_EQ(brokenRows[0][2], "failed decryption (server internal error)");
  EXPECT_FALSE(brokenRows[0][3].empty());
  EXPECT_EQ(cell(teamID, 1), "Team");

  errors.rows.clear();
  ASSERT_TRUE(getUserReport(*admin, *eks, kAdmin, exportID, dir.path(), {kBob}, errors, files.opener()));
  const auto& user = files.files.at(dir.path() + "/user_report.csv.tmp")->rows;
  EXPECT_EQ(user[0], (csvRow{"header of", "user"}));
  auto ucell = [&](const collection::ID& id, std::size_t col) {
    auto r = rowsOf(user, id.UUID(), 1);
    return r.empty() ? std::string("<no row>") : r[0][col];
  };
  EXPECT_EQ(ucell(coll->ID, 2), "Bob's files");
  EXPECT_EQ(ucell(coll->ID, 5), "not View Only");
  EXPECT_EQ(ucell(mail->ID, 2), "mail directory");
  // Carol is no export member of this run; the opened name is not renamed here.
  EXPECT_EQ(ucell(carolsDefault->ID, 2), "user info not accessible (not an export member)");
  auto teamUser = rowsOf(user, teamID.UUID(), 1);
  EXPECT_EQ(std::count_if(teamUser.begin(), teamUser.end(),
                          [](const csvRow& r) { return r[0] == kBob && r[2] == "Team\\Design" && r[4] == "accepted"; }),
            1);
}

// ACL-node entries that the collection's tree does not hold, or of a collection the user holds
// no keys for.
TEST_F(Reports, ACLNodeEntriesWithoutTheirNodeOrWithoutKeys) {
  collection::PermissionKeys teamKeys;
  auto team = bobsV2("Team", teamKeys);
  ASSERT_NE(team, nullptr);
  const auto gone = csclient::testing::NewTestID(), unknownColl = csclient::testing::NewTestID();
  server->Handle(pb::BULK_PERMISSIONS, [&](const collserver::RequestContext&) {
    pb::FSMessage m;
    auto* u = m.add_acl_user_permissions();
    u->set_user_id(kBob);
    for (const auto& c : {team->GetID(), unknownColl}) {
      auto* info = u->add_acl_user_permission_info();
      info->set_collection_id(c.str());
      info->set_acl_node_id(gone.str());
      info->set_view_only(true);
      info->set_expiration_time("2030-01-01T00:00:00Z");
    }
    return m;
  });
  server->Handle(pb::ACL_REPORT, [&](const collserver::RequestContext&) {
    pb::FSMessage m;
    for (const auto& c : {team->GetID(), unknownColl}) {
      auto* n = m.add_acl_node_permissions();
      n->set_collection_id(c.str());
      n->set_acl_node_id(gone.str());
      n->add_users()->set_user_id(kBob);
    }
    return m;
  });

  ASSERT_TRUE(getUserReport(*admin, *eks, kAdmin, exportID, dir.path(), {kBob}, errors, files.opener()));
  const auto& user = files.files.at(dir.path() + "/user_report.csv.tmp")->rows;
  ASSERT_EQ(user.size(), 2u);
  EXPECT_EQ(user[1], (csvRow{kBob, unknownColl.UUID(), "Failed decryption (user has not accepted the invite)",
                             "2030-01-01T00:00:00Z", "accepted", "view only", ""}));
  EXPECT_TRUE(errors.has({kBob, gone.UUID(), "ACL node is deleted", "ACL node is deleted"}));

  errors.rows.clear();
  ASSERT_TRUE(getOrgReport(*admin, *eks, kAdmin, exportID, dir.path(), {kBob}, {}, errors, files.opener()));
  EXPECT_EQ(files.files.at(dir.path() + "/organization_report.csv.tmp")->rows.size(), 1u);
  EXPECT_TRUE(errors.has({kBob, gone.UUID(), "ACL node is deleted", "ACL node is deleted"}));
  EXPECT_TRUE(errors.has({kBob, "", "collection keys are not fetched", "failed to fetch user permissions"}));
}

TEST_F(Reports, RoleWordsAndTheVersionZeroKey) {
  const int roles[] = {pb::OWNER, pb::LOG_VIEWER, 42, pb::VIEWER};
  EXPECT_EQ(getUserRolesStr(roles), "OWNER, LOG_VIEWER, 42, VIEWER");
  EXPECT_EQ(getUserRolesStr({}), "");
  const int aclRoles[] = {pb::Node_ACLRole_ACL_WRITER, 9};
  EXPECT_EQ(getUserACLNodeRolesStr(aclRoles), "ACL_WRITER, 9");

  collection::PermissionKeys v1;
  v1.ProtocolVersion = 1;
  v1.ReaderKeys.emplace(1, *collection::NewKey(1));
  EXPECT_FALSE(getDecryptionKey(v1, 0).has_value());
  v1.ReaderKeys.emplace(0, *collection::NewKey(0));
  EXPECT_TRUE(getDecryptionKey(v1, 0).has_value());
  v1.ProtocolVersion = 2;
  EXPECT_FALSE(getDecryptionKey(v1, 0).has_value());
  v1.ProtocolVersion = 3;
  EXPECT_FALSE(getDecryptionKey(v1, 0).has_value());
}

TEST_F(Reports, APageRequestFailingAfterEarlierPagesLeavesTheEarlierReportUntouched) {
  const std::string orgPath = dir.path() + "/organization_report.csv";
  std::ofstream(orgPath) << "an earlier run's report\n";
  int calls = 0;
  server->Handle(pb::ACL_REPORT, [&](const collserver::RequestContext&) {
    if (++calls > 1) return collserver::StatusAnswer(pb::SERVER_ERROR, "backend down");
    pb::FSMessage m;
    auto* op = m.add_org_permissions();
    op->set_collection_id(coll->ID.str());
    op->add_users()->set_user_id("outsider@example.test");
    m.set_has_more(true);
    m.set_next_seq(1);
    return m;
  });
  EXPECT_FALSE(getOrgReport(*admin, *eks, kAdmin, exportID, dir.path(), {kBob}, {}, errors, files.opener()));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(*platform::fs::ReadFile(orgPath), "an earlier run's report\n");
  EXPECT_FALSE(std::filesystem::exists(orgPath + ".tmp"));
  // The first page was written before the failure.
  const auto& rows = files.files.at(orgPath + ".tmp")->rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][1], "failed decryption (user is not included in export)");
}

}  // namespace reports_test
}  // namespace zx::ediscovery
