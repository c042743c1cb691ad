// Promoting a folder, answering invitations and sharing what an invitation names, over HTTP
// for two users of the real user store against the stand-ins.

#include <gtest/gtest.h>

#include <mutex>

#include "common/base64.hpp"
#include "drive/cli/daemon/user_daemon_fixture.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "proto/collections.pb.h"
#include "proto/invite.pb.h"

namespace zx::daemon {
namespace share_answer_routes_test {

using collection::ID;
namespace pb = ::collection;

constexpr const char* kBob = "bob@zembrix.test";

class ShareAnswerRoutes : public testing::UserDaemon {
 protected:
  struct nodeShare {
    ID collID, nodeID;
    std::string nodeName, expiration;
    std::vector<std::string> sharees;
    collection::FSRoles roles;
  };

  ShareAnswerRoutes() {
    otherUsers = {kBob};
    shareACLNodes = [this](const Context&, collection::ProgressBar&, csclient::CSClientI&, const ID& collID,
                           const ID& nodeID, const std::string& nodeName, const std::vector<std::string>& sharees,
                           const collection::FSRoles& roles, const asyncjob::ShareeRoles&, userkeys::UserKeySource&,
                           const std::string& expiration) -> Status {
      std::lock_guard lock(mu);
      nodeShares.push_back({collID, nodeID, nodeName, expiration, sharees, roles});
      return {};
    };
  }

  void SetUp() override {
    UserDaemon::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(zx::testing::WaitFor(
        [&] {
          auto got = store->GetUser(kBob);
          return got.has_value() && (*got)->SyncManagerReady();
        },
        std::chrono::seconds(20)));
    bob = clientOf(kBob);
    ASSERT_TRUE(bob);
  }

  // A protocol-1 collection of alice's, offered to bob as "Read Only"; gives its id.
  ID offeredToBob(const std::string& name) {
    auto made = put("/collection/create", {{"uid", kUserID}, {"name", name}});
    EXPECT_EQ(made.result_int(), 200) << made.body();
    const auto id = nlohmann::json::parse(made.body())["id"].get<std::string>();
    auto shared = put("/share/coll", {{"uid", kUserID}, {"uids", kBob}, {"collpermission", "Read Only"},
                                      {"collid", id}, {"collname", name}});
    EXPECT_EQ(shared.body(), "OK");
    return *collection::Base64URLIDToID(id);
  }
  // Bob's invitation to the collection; the zero id when he has none.
  ID shareOf(const ID& collID) {
    auto shares = bob->FetchShares();
    EXPECT_TRUE(shares) << shares.error().message();
    if (shares)
      for (const auto& s : *shares)
        if (s.collection_id() == collID.str()) return collection::ToID(s.id());
    return {};
  }
  Response respond(const ID& collID, const ID& shareID, const std::string& name, bool accept, const Fields& more = {}) {
    Fields f{{"uid", kBob},
             {"collid", collID.URLEncode()},
             {"shareId", shareID.URLEncode()},
             {"shareName", name},
             {"accept", accept ? "true" : "false"}};
    f.insert(f.end(), more.begin(), more.end());
    return put("/share/respond", f);
  }
  // The links created in bob's default collection, by id.
  std::vector<ID> bobsLinks() const {
    std::vector<ID> out;
    for (const auto& req : received(pb::CREATE))
      if (req.create().type() == pb::LINK) out.push_back(collection::ToID(req.create().id()));
    return out;
  }

  std::shared_ptr<csclient::Client> bob;
  std::mutex mu;
  std::vector<nodeShare> nodeShares;
};

TEST_F(ShareAnswerRoutes, AFolderIsPromotedToACollectionThatTheUsersCacheHolds) {
  const ID team = mkdir(dc(), root(), "Team");
  touch(dc(), team, "plan.txt", "the plan");
  auto promoted = put("/promote/dir", {{"uid", kUserID}, {"collid", dc().URLEncode()}, {"dirid", team.URLEncode()},
                                       {"dirname", "Team"}});
  ASSERT_EQ(promoted.result_int(), 200) << promoted.body();
  auto id = collection::Base64URLIDToID(nlohmann::json::parse(promoted.body()).get<std::string>());
  ASSERT_TRUE(id) << promoted.body();
  EXPECT_EQ(standIn->Collections().ProtocolVersion(id->str()), 1u);
  auto cached = user->Collection(*id);
  ASSERT_TRUE(cached) << cached.error().message();
  const auto* v1 = collection::ToV1(**cached);
  ASSERT_TRUE(v1 && v1->RootDirInfo);
  EXPECT_EQ(v1->RootDirInfo->ID, team);
  EXPECT_TRUE(v1->RootDirInfo->IsComplete);

  // The user is looked up as a request error here, unlike elsewhere.
  auto nobody = put("/promote/dir", {{"uid", "nobody@zembrix.test"}, {"collid", dc().URLEncode()},
                                     {"dirid", team.URLEncode()}, {"dirname", "Team"}});
  EXPECT_EQ(nobody.result_int(), 400) << nobody.body();
  auto unnamed = put("/promote/dir", {{"uid", kUserID}, {"collid", dc().URLEncode()}, {"dirid", team.URLEncode()}});
  EXPECT_EQ(unnamed.result_int(), 400);
  EXPECT_EQ(unnamed.body(), "missing dirname argument\n");
}

TEST_F(ShareAnswerRoutes, AnInvitationIsDeclinedWithoutALinkAndAcceptedIntoTheDefaultRoot) {
  const ID declined = offeredToBob("Declined");
  auto no = respond(declined, shareOf(declined), "Declined", false);
  ASSERT_EQ(no.result_int(), 200) << no.body();
  EXPECT_EQ(no.body(), "null\n");
  EXPECT_TRUE(bobsLinks().empty());
  EXPECT_TRUE(shareOf(declined).IsZero()) << "the server dropped the invitation";

  // Sync turned off on request: the rule goes out before the server hears of the acceptance.
  const ID team = offeredToBob("Team");
  std::size_t handledBeforeRule = 99;
  manager->onShareSyncState = [&] { handledBeforeRule = standIn->Server().Received(pb::HANDLE_SHARE); };
  const std::size_t handledBefore = standIn->Server().Received(pb::HANDLE_SHARE);
  auto yes = respond(team, shareOf(team), "Team", true, {{"disableSync", "true"}});
  ASSERT_EQ(yes.result_int(), 200) << yes.body();
  auto linkText = nlohmann::json::parse(yes.body()).get<std::string>();
  auto linkBytes = base64::decode(linkText);
  ASSERT_TRUE(linkBytes) << linkText;
  EXPECT_EQ(bobsLinks(), std::vector<ID>{collection::ToID(*linkBytes)});
  EXPECT_EQ(handledBeforeRule, handledBefore);
  ASSERT_EQ(manager->shareSyncStates.size(), 1u);
  EXPECT_EQ(manager->shareSyncStates[0].collID, team);
  EXPECT_EQ(manager->shareSyncStates[0].nodeID, team);
  EXPECT_FALSE(manager->shareSyncStates[0].syncState);
  EXPECT_TRUE(manager->shareSyncStates[0].respondShare);

  // The name is taken in another letter case: the share is accepted, no link is made, and with
  // the cloud locked sync is off whatever the request says.
  manager->globalSync = false;
  const ID clash = offeredToBob("TEAM");
  auto conflict = respond(clash, shareOf(clash), "TEAM", true, {{"disableSync", "false"}});
  EXPECT_EQ(conflict.result_int(), 500);
  EXPECT_EQ(conflict.body(), "CONFLICT\n");
  EXPECT_TRUE(shareOf(clash).IsZero()) << "accepted on the server";
  EXPECT_EQ(bobsLinks().size(), 1u);
  ASSERT_EQ(manager->shareSyncStates.size(), 2u);
  EXPECT_EQ(manager->shareSyncStates[1].collID, clash);

  EXPECT_EQ(respond(team, ID{}, "Team", true, {{"disableSync", "maybe"}}).result_int(), 400);
  EXPECT_EQ(put("/share/respond", {{"uid", "nobody@zembrix.test"}}).result_int(), 503);
}

TEST_F(ShareAnswerRoutes, AnInvitationsShareIsSentAgainForItsCollectionOrItsNode) {
  auto made = put("/collection/create", {{"uid", kUserID}, {"name", "Invited"}});
  ASSERT_EQ(made.result_int(), 200) << made.body();
  const ID coll = *collection::Base64URLIDToID(nlohmann::json::parse(made.body())["id"].get<std::string>());
  const auto metadata = [&](int type, int shareType, const ID* node) {
    ::invite::InviteMetadata m;
    m.set_invitee("Bob@Zembrix.test");
    m.set_invite_type(static_cast<::invite::InviteMetadata_InviteType>(type));
    ::invite::ShareInviteMetadata s;
    s.set_collection_id(coll.str());
    if (node) s.set_acl_node_id(node->str());
    // Written by hand, so that a number the schema does not list goes out as it is.
    const std::string shareBytes = s.SerializeAsString() + '\x18' + static_cast<char>(shareType);
    EXPECT_TRUE(m.mutable_share_metdata()->ParseFromString(shareBytes));
    return base64::encode(m.SerializeAsString());
  };
  const auto invitee = [&](const std::string& meta) {
    auto res = put("/share/coll/invitee", {{"uid", kUserID}, {"metadata", meta}});
    return std::to_string(res.result_int()) + " " + res.body();
  };

  EXPECT_EQ(invitee(metadata(::invite::InviteMetadata::SHARE, ::invite::ShareInviteMetadata::READ_ONLY, nullptr)),
            "200 OK");
  auto shares = bob->FetchShares();
  ASSERT_TRUE(shares) << shares.error().message();
  ASSERT_EQ(shares->size(), 1u);
  ASSERT_EQ(shares->front().roles_size(), 1);
  EXPECT_EQ(shares->front().roles(0).role(), pb::READER);

  const ID node = *collection::NewID();
  EXPECT_EQ(invitee(metadata(::invite::InviteMetadata::SHARE, ::invite::ShareInviteMetadata::EDIT, &node)), "200 OK");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(nodeShares.size(), 1u);
    EXPECT_EQ(nodeShares[0].collID, coll);
    EXPECT_EQ(nodeShares[0].nodeID, node);
    EXPECT_EQ(nodeShares[0].nodeName, "");
    EXPECT_EQ(nodeShares[0].sharees, std::vector<std::string>{kBob});
    EXPECT_EQ(nodeShares[0].roles, collection::RoleToGrantUser("Edit"));
  }

  EXPECT_EQ(invitee(metadata(::invite::InviteMetadata::MAIL, ::invite::ShareInviteMetadata::EDIT, nullptr)),
            "500 invalid invite type MAIL\n");
  EXPECT_EQ(invitee(metadata(::invite::InviteMetadata::SHARE, 7, nullptr)), "500 invalid share type 7\n");
  EXPECT_EQ(invitee("not base64!").substr(0, 3), "400");
  EXPECT_EQ(invitee(base64::encode(std::string("\xff\xff\xff"))).substr(0, 3), "400");
}

}  // namespace share_answer_routes_test
}  // namespace zx::daemon
