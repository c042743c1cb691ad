// Creating, upgrading and linking collections and following share jobs, over HTTP for a user
// of the real user store against the stand-ins.

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "drive/cli/daemon/user_daemon_fixture.hpp"
#include "proto/collections.pb.h"

namespace zx::daemon {
namespace {

// Brings no helpers of its own. The put, dc, received, server and standIn used below come from
// testing::UserDaemon.
class SharingRoutes : public testing::UserDaemon {};

TEST_F(SharingRoutes, CollectionsOfEitherProtocolAreCreatedAndOnlyProtocolOneUpgrades) {
  auto v1 = put("/collection/create", {{"uid", kUserID}, {"name", "Team"}});
  ASSERT_EQ(v1.result_int(), 200) << v1.body();
  const auto made = nlohmann::json::parse(v1.body());
  EXPECT_EQ(made["name"], "Team");
  auto id = collection::Base64URLIDToID(made["id"].get<std::string>());
  ASSERT_TRUE(id) << made.dump();
  EXPECT_TRUE(collection::Base64URLIDToID(made["rootid"].get<std::string>())) << made.dump();
  EXPECT_EQ(standIn->Collections().ProtocolVersion(id->str()), 1u) << "the server holds the new collection";

  auto v2 = put("/collection/create/v2", {{"uid", kUserID}, {"name", "Project"}});
  ASSERT_EQ(v2.result_int(), 200) << v2.body();
  const auto madeV2 = nlohmann::json::parse(v2.body());
  // A version 2 collection is answered with an empty rootid, where version 1 gave a decodable ID
  // above.
  EXPECT_EQ(madeV2["rootid"], "");
  auto v2ID = collection::Base64URLIDToID(madeV2["id"].get<std::string>());
  ASSERT_TRUE(v2ID);
  EXPECT_EQ(standIn->Collections().ProtocolVersion(v2ID->str()), 2u);
  // The collection just made already has protocol version 2, so the upgrade must be turned down
  // with a plain-text reason and status 500.
  auto again = put("/collection/upgrade", {{"uid", kUserID}, {"collid", madeV2["id"].get<std::string>()}});
  EXPECT_EQ(again.result_int(), 500);
  EXPECT_EQ(again.body(), "not a collection V1\n");

  EXPECT_EQ(put("/collection/create", {{"uid", kUserID}}).body(), "missing name argument\n");
  EXPECT_EQ(put("/collection/upgrade", {{"uid", kUserID}}).body(), "missing collid argument\n");
  // The collid here is a valid one, so the 503 can only come from the user, whom the store does
  // not have.
  EXPECT_EQ(put("/collection/upgrade", {{"uid", "nobody@zembrix.test"}, {"collid", id->URLEncode()}})
                .result_int(),
            503);
}

TEST_F(SharingRoutes, ANameThatIsNotUTF8CreatesNoCollection) {
  for (const char* route : {"/collection/create", "/collection/create/v2"}) {
    // Counted afresh for each route, so the comparison after the request holds whatever earlier
    // requests created.
    const std::size_t before = standIn->Collections().CollectionCount();
    // The bytes FF and FE occur nowhere in UTF-8, so the name is invalid from its first byte.
    auto res = put(route, {{"uid", kUserID}, {"name", "\xff\xfe"}});
    EXPECT_EQ(res.result_int(), 400) << route;
    EXPECT_EQ(res.body(), "name is not UTF-8 text\n") << route;
    EXPECT_EQ(standIn->Collections().CollectionCount(), before) << route << ": no orphan";
  }
}

TEST_F(SharingRoutes, ACollectionIsLinkedIntoTheDefaultRootOnceUnderAName) {
  auto made = put("/collection/create", {{"uid", kUserID}, {"name", "Team"}});
  ASSERT_EQ(made.result_int(), 200) << made.body();
  const auto collID = nlohmann::json::parse(made.body())["id"].get<std::string>();
  auto linked = put("/collections/shared/add", {{"uid", kUserID}, {"collid", collID}, {"name", "Team Files"}});
  ASSERT_EQ(linked.result_int(), 200) << linked.body();
  EXPECT_EQ(linked.body(), "OK");
  // The second name differs from the first only in letter case, "TEAM files" against "Team Files",
  // and the answer is still a conflict rather than a second link.
  auto clash = put("/collections/shared/add", {{"uid", kUserID}, {"collid", collID}, {"name", "TEAM files"}});
  EXPECT_EQ(clash.result_int(), 500);
  EXPECT_EQ(clash.body(), "CONFLICT\n");
  // A line break inside the name is refused with 400, unlike the 500 of a conflict.
  EXPECT_EQ(put("/collections/shared/add", {{"uid", kUserID}, {"collid", collID}, {"name", "a\nb"}}).result_int(), 400);
}

TEST_F(SharingRoutes, ShareJobsAreListedAndClearedEvenWhenThereIsNone) {
  auto none = put("/share/pending/status", {{"uid", kUserID}});
  ASSERT_EQ(none.result_int(), 200) << none.body();
  // With no jobs the body is the JSON value null and a newline, not an empty array, so a client
  // has to accept null as an empty list.
  EXPECT_EQ(none.body(), "null\n");
  EXPECT_EQ(put("/share/pending/status", {{"uid", "nobody@zembrix.test"}}).result_int(), 503);

  auto noColl = put("/share/pending/clear", {{"uid", kUserID}});
  EXPECT_EQ(noColl.result_int(), 500);
  EXPECT_EQ(noColl.body(), "missing collid argument\n");
  // The node ID is freshly made, so no job can exist for it. Clearing nothing must still answer
  // OK.
  auto cleared = put("/share/pending/clear", {{"uid", kUserID},
                                              {"collid", dc().URLEncode()},
                                              {"nodeid", collection::NewID()->URLEncode()}});
  EXPECT_EQ(cleared.result_int(), 200) << cleared.body();
  EXPECT_EQ(cleared.body(), "OK");
  // A missing uid gives 400, while the missing collid above gives 500. The two statuses differ on
  // purpose in these expectations, so keep them apart when touching the route.
  EXPECT_EQ(put("/share/pending/clear", {{"collid", dc().URLEncode()}}).result_int(), 400);
}

TEST_F(SharingRoutes, PermissionChangesComeOnOneLineAndUnknownChangesChangeNothing) {
  // Sends the JSON body exactly as written and joins status and body, so one comparison such as
  // "200 OK" covers both.
  auto send = [&](const std::string& path, const std::string& body) {
    auto res = net::testing::Conn(server->Port())
                   .send(boost::beast::http::verb::put, path, body, {{"Content-Type", "application/json"}});
    return std::to_string(res.result_int()) + " " + res.body();
  };
  const std::string coll = dc().URLEncode();
  // The line break stands between two members, where JSON allows it. The body also lacks a changes
  // map, so this answer shows that the newline check comes before that one.
  EXPECT_EQ(send("/coll/permission/update", "{\"uid\": \"" + std::string(kUserID) + "\",\n\"collid\": \"" + coll + "\"}"),
            "400 user input contains newline characters\n");
  // An empty object counts as a missing map.
  EXPECT_EQ(send("/coll/permission/update", R"({"uid":"alice@zembrix.test","collname":"Team","collid":")" + coll +
                                                R"(","user_permission_changes":{}})"),
            "400 missing permission changes map\n");
  EXPECT_EQ(send("/coll/permission/update", R"({"collname":"Team","collid":")" + coll +
                                                R"(","user_permission_changes":{"bob@zembrix.test":"Unshare"}})"),
            "400 missing uid\n");
  // Only the status is compared, which leaves the wording of the parse error free to change.
  EXPECT_EQ(send("/coll/permission/update", "not json").substr(0, 3), "400");
  // A change spelled with a lower-case "to" where the table has "To" is no change at all.
  EXPECT_EQ(send("/coll/permission/update", R"({"uid":"alice@zembrix.test","collname":"Team","collid":")" + coll +
                                                R"(","user_permission_changes":{"bob@zembrix.test":"Edit to Read Only"}})"),
            "200 OK");
  EXPECT_TRUE(received(::collection::GRANT).empty());
  EXPECT_TRUE(received(::collection::REKEY).empty());

  // An empty array is treated like a missing one, as the empty object was above.
  EXPECT_EQ(send("/coll/permission/expiration/update", R"({"uid":"alice@zembrix.test","collname":"Team","collid":")" +
                                                           coll + R"(","user_expiration_changes":[]})"),
            "400 missing expiration changes map\n");
  // Permission names are case-sensitive: "edit" is refused by name with a 500 instead of being
  // skipped.
  EXPECT_EQ(send("/coll/permission/expiration/update",
                 R"({"uid":"alice@zembrix.test","collname":"Team","collid":")" + coll +
                     R"(","user_expiration_changes":[{"user":"bob@zembrix.test","permission":"edit"}]})"),
            "500 invalid permission type edit\n");
  // The v2 route also wants the name of the node. The body carries all but that, so the request
  // stops there, before the user "b" matters.
  EXPECT_EQ(send("/coll/permission/expiration/update/v2",
                 R"({"uid":"alice@zembrix.test","collid":")" + coll +
                     R"(","dirid":")" + coll + R"(","user_expiration_changes":[{"user":"b","permission":"Edit"}]})"),
            "400 missing acl node name\n");
}

}  // namespace
}  // namespace zx::daemon
