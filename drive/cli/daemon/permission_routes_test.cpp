// Permission changes on a shared protocol-2 node over HTTP, for a user of the real user store
// against the stand-ins, read back from the grants the collection-server stand-in stores: bob
// holds "Edit & Share" on the root node of alice's collection.

#include <gtest/gtest.h>

#include <set>

#include "drive/cli/daemon/user_daemon_fixture.hpp"
#include "drive/filesync_daemon/csclient/share_acl_nodes.hpp"
#include "proto/collections.pb.h"
#include "standins/collection_server/collection_view.hpp"

namespace zx::daemon {
namespace permission_routes_test {

namespace pb = ::collection;
using collection::ID;

const std::string kBob = "bob@zembrix.test";
const std::string kCarol = "carol@zembrix.test";

class PermissionRoutes : public testing::UserDaemon {
 protected:
  // Set in the constructor because the base SetUp runs later and has to find the names already
  // there. Carol takes part from the start but holds no grant until a test shares with her.
  PermissionRoutes() { otherUsers = {kBob, kCarol}; }

  void SetUp() override {
    UserDaemon::SetUp();
    // A fatal assertion in the base SetUp ends only that function, so without this check the
    // set-up would go on with a daemon that may not have started.
    if (HasFatalFailure()) return;
    auto coll = newV2("Team");
    ASSERT_TRUE(coll);
    collID = coll->GetID();
    node = coll->EffectiveRootDir.ID;
    collection::ProgressBar bar(0);
    // Bob's grants are made through the client library and not through a route, so the starting
    // state does not depend on the handlers under test.
    ASSERT_TRUE(csclient::ShareACLNodesWithRoles(Context::background(), bar, *ws, collID, node, "", {kBob},
                                                 collection::RoleToGrantUser("Edit & Share"), {}, *uks, ""));
    // The baseline that the tests subtract from: "Edit" drops ACL_WRITER and leaves three roles,
    // "Read Only" leaves READER alone.
    ASSERT_EQ(held(kBob), (std::set<int>{pb::Node::READER, pb::Node::WRITER, pb::Node::ACL_READER, pb::Node::ACL_WRITER}));
  }

  // The node roles whose grants name the user on the stand-in.
  std::set<int> held(const std::string& userID) {
    // A set, so a role that names the user in several grants counts once. A node without a record
    // makes at() throw, which fails the test instead of passing for "no roles".
    std::set<int> out;
    const auto view = standIn->Collections().View(collID.str());
    for (const auto& g : view->aclRecords.at(node.str()).acl())
      for (const auto& e : g.grantees())
        if (e.user_id() == userID) out.insert(g.role());
    return out;
  }
  std::string sendJSON(const std::string& path, const std::string& body) {
    auto res = net::testing::Conn(server->Port())
                   .send(boost::beast::http::verb::put, path, body, {{"Content-Type", "application/json"}});
    // Status and body become one string, so a single comparison checks both, as in "200 OK".
    return std::to_string(res.result_int()) + " " + res.body();
  }
  // The changes go in unquoted as a JSON object, so "{}" is an empty map; the other values are
  // quoted but not escaped.
  std::string permissionBody(const std::string& uid, const ID& dir, const std::string& changes) {
    return R"({"uid":")" + uid + R"(","collid":")" + collID.URLEncode() + R"(","dirid":")" + dir.URLEncode() +
           R"(","user_permission_changes":)" + changes + "}";
  }

  ID collID, node;
};

TEST_F(PermissionRoutes, TheNodePermissionRouteLowersASharerToAnEditorAndRefusesBadBodies) {
  const std::string toEdit = R"({"bob@zembrix.test":"Edit Share to Edit"})";
  EXPECT_EQ(sendJSON("/coll/permission/update/v2", permissionBody("", node, toEdit)), "400 missing uid\n");
  EXPECT_EQ(sendJSON("/coll/permission/update/v2", permissionBody(kUserID, node, "{}")),
            "400 missing permission changes map\n");
  // The newline stands between two members, where JSON allows it, and the collid is empty too; the
  // expected text shows that the newline is what gets reported.
  EXPECT_EQ(sendJSON("/coll/permission/update/v2", "{\"uid\":\"" + std::string(kUserID) + "\",\n\"collid\":\"\"}"),
            "400 user input contains newline characters\n");
  // A fresh id is well formed but names no node, so the failure comes from the lookup and is a
  // 500, not a 400.
  EXPECT_EQ(sendJSON("/coll/permission/update/v2", permissionBody(kUserID, *collection::NewID(), toEdit)),
            "500 acl node not found in cache\n");
  EXPECT_EQ(held(kBob).size(), 4u) << "nothing changed for a refused request";

  EXPECT_EQ(sendJSON("/coll/permission/update/v2", permissionBody(kUserID, node, toEdit)), "200 OK");
  // Read right after the answer without waiting: this route makes its change before it says OK,
  // unlike the share jobs below.
  EXPECT_EQ(held(kBob), (std::set<int>{pb::Node::READER, pb::Node::WRITER, pb::Node::ACL_READER}));
  EXPECT_EQ(held(kUserID).size(), 4u);
}

TEST_F(PermissionRoutes, ACommandLineShareAsReadOnlyLeavesASharerTheReaderRoleAlone) {
  // Subscribed before the request is sent, so that the job's outcome cannot be pushed while nobody
  // listens.
  auto sub = subscribe("ASYNCJOB");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(sub->set_read_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  auto queued = put("/cli/share", {{"uid", kUserID},
                                   {"share_groups", R"([{"permission":"Read Only","uids":["Bob@Zembrix.test"]}])"},
                                   {"collid", collID.URLEncode()},
                                   {"dirid", node.URLEncode()},
                                   {"dirname", "Team"},
                                   {"request_id", "cli-share-1"}});
  // The 200 only says that the job was queued; whether the share worked comes over the
  // subscription.
  ASSERT_EQ(queued.result_int(), 200) << queued.body();
  auto done = awaitShareOutcome(*sub);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->async_jobs(0).status(), ::filesync_daemon::AsyncJob::COMPLETED) << done->async_jobs(0).error_message();
  EXPECT_EQ(done->async_jobs(0).requestid(), "cli-share-1");
  // Bob held four roles before, so the share replaces what a user has and does not add to it.
  EXPECT_EQ(held(kBob), std::set<int>{pb::Node::READER});
}

TEST_F(PermissionRoutes, ANodeShareJobGivesTheNewUserTheGrantsOnTheStandIn) {
  auto sub = subscribe("ASYNCJOB");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(sub->set_read_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  auto queued = put("/share/coll/v2", {{"uid", kUserID},
                                       {"uids", "Carol@Zembrix.test"},
                                       {"collpermission", "Read Only"},
                                       {"collid", collID.URLEncode()},
                                       {"dirid", node.URLEncode()},
                                       {"dirname", "Team"},
                                       {"request_id", "share-v2-1"}});
  ASSERT_EQ(queued.result_int(), 200) << queued.body();
  EXPECT_EQ(queued.body(), "OK");
  auto done = awaitShareOutcome(*sub);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->async_jobs(0).status(), ::filesync_daemon::AsyncJob::COMPLETED) << done->async_jobs(0).error_message();
  EXPECT_EQ(done->async_jobs(0).requestid(), "share-v2-1");
  EXPECT_EQ(held(kCarol), std::set<int>{pb::Node::READER});
}

}  // namespace permission_routes_test
}  // namespace zx::daemon
