// Share requests over HTTP for a user of the real user store against the stand-ins: the
// checks of "/share/coll" and "/cli/share", and the share jobs of "/share/coll/v2" and
// "/cli/share" with a share step that the test holds and releases.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "drive/cli/daemon/cli_share.hpp"
#include "drive/cli/daemon/user_daemon_fixture.hpp"
#include "proto/collections.pb.h"

namespace zx::daemon {
namespace {

namespace pb = ::filesync_daemon;
using collection::FSRoles;
using collection::ID;

class ShareJobRoutes : public testing::UserDaemon {
 protected:
  struct shared {
    ID collID, nodeID;
    std::string nodeName, expiration;
    std::vector<std::string> sharees;
    FSRoles roles;
    asyncjob::ShareeRoles rolesBySharee;
  };

  ShareJobRoutes() {
    shareACLNodes = [this](const Context&, collection::ProgressBar&, csclient::CSClientI&, const ID& collID,
                           const ID& nodeID, const std::string& nodeName, const std::vector<std::string>& sharees,
                           const FSRoles& roles, const asyncjob::ShareeRoles& rolesBySharee, userkeys::UserKeySource&,
                           const std::string& expiration) -> Status {
      std::unique_lock lock(mu);
      calls.push_back({collID, nodeID, nodeName, expiration, sharees, roles, rolesBySharee});
      changed.notify_all();
      if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; })) return fail("never released");
      return {};
    };
  }
  void TearDown() override {
    release();
    UserDaemon::TearDown();
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    changed.notify_all();
  }
  bool awaitCalls(std::size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return calls.size() >= n; });
  }

  std::mutex mu;
  std::condition_variable changed;
  std::vector<shared> calls;
  bool released = false;
};

TEST_F(ShareJobRoutes, ANodeShareIsQueuedOnceReportedWithItsRequestIDAndCarriesItsValues) {
  auto sub = subscribe("ASYNCJOB");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(sub->set_read_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  const ID node = *collection::NewID();
  const Fields fields = {{"uid", kUserID},
                         {"uids", "Bob@Zembrix.test"},
                         {"collpermission", "Read Only"},
                         {"collid", dc().URLEncode()},
                         {"dirid", node.URLEncode()},
                         {"dirname", "Docs"},
                         {"request_id", "share-request-1"},
                         {"expiration", "2030-01-02T03:04:05+02:00"}};
  auto queued = put("/share/coll/v2", fields);
  ASSERT_EQ(queued.result_int(), 200) << queued.body();
  EXPECT_EQ(queued.body(), "OK");
  ASSERT_TRUE(awaitCalls(1));
  auto twice = put("/share/coll/v2", fields);
  EXPECT_EQ(twice.result_int(), 500);
  EXPECT_NE(twice.body().find("is already in progress"), std::string::npos) << twice.body();

  release();
  auto done = awaitShareOutcome(*sub);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->async_jobs(0).status(), pb::AsyncJob::COMPLETED) << done->async_jobs(0).error_message();
  EXPECT_EQ(done->async_jobs(0).requestid(), "share-request-1");
  std::lock_guard lock(mu);
  const auto& c = calls.at(0);
  EXPECT_EQ(c.collID, dc());
  EXPECT_EQ(c.nodeID, node);
  EXPECT_EQ(c.nodeName, "Docs");
  EXPECT_EQ(c.sharees, std::vector<std::string>{"bob@zembrix.test"});
  EXPECT_EQ(c.roles, FSRoles{::collection::READER});
  EXPECT_EQ(c.expiration, "2030-01-02T01:04:05Z");
}

TEST_F(ShareJobRoutes, ACollectionShareChecksItsRecipientsAndPermissionFirst) {
  const Fields base = {{"uid", kUserID}, {"collid", dc().URLEncode()}, {"collname", "Team"}};
  auto with = [&](Fields extra) {
    auto f = base;
    f.insert(f.end(), extra.begin(), extra.end());
    return put("/share/coll", f);
  };
  auto noUsers = with({{"collpermission", "Edit"}});
  EXPECT_EQ(noUsers.result_int(), 400);
  EXPECT_EQ(noUsers.body(), "request key uids is an empty list\n");
  auto lower = with({{"uids", "bob@zembrix.test"}, {"collpermission", "edit"}});
  EXPECT_EQ(lower.result_int(), 500);
  EXPECT_EQ(lower.body(), "invalid permission type edit\n");
  EXPECT_EQ(with({{"uids", "bob@zembrix.test"}, {"collpermission", "Edit"}, {"expiration", "soon"}}).result_int(),
            400);
}

TEST_F(ShareJobRoutes, TheCommandLineShareRefusesBadGroupsBeforeAnyJob) {
  const ID node = *collection::NewID();
  auto cli = [&](const std::string& groups, Fields extra = {}) {
    Fields f = {{"uid", "  Alice@Zembrix.TEST "},
                {"share_groups", groups},
                {"collid", dc().URLEncode()},
                {"dirid", node.URLEncode()}};
    f.insert(f.end(), extra.begin(), extra.end());
    if (std::ranges::none_of(f, [](const auto& kv) { return kv.first == "dirname"; })) f.emplace_back("dirname", "Docs");
    auto res = put("/cli/share", f);
    return std::to_string(res.result_int()) + " " + res.body();
  };
  const struct {
    std::string groups, answer;
  } cases[] = {
      {"[]", "400 share_groups must not be empty\n"},
      {R"([{"permission":"Edit","uids":[" ALICE@zembrix.test"]}])",
       "400 cannot share with current user \"alice@zembrix.test\"\n"},
      {R"([{"permission":"Edit","uids":["bob@zembrix.test"]},{"permission":"Read Only","uids":["Bob@zembrix.test"]}])",
       "400 sharee \"bob@zembrix.test\" appears in both \"Edit\" and \"Read Only\"\n"},
      {R"([{"permission":"Owner","uids":["bob@zembrix.test"]}])", "400 owner permission is not allowed\n"},
      {R"([{"permission":"edit","uids":["bob@zembrix.test"]}])", "400 invalid permission type \"edit\"\n"},
      {R"([{"permission":"Edit","uids":[]}])", "400 share group \"Edit\" must include at least one user\n"},
      {R"([{"permission":"Edit","uids":[" "]}])", "400 share group \"Edit\" contains an empty user\n"},
      {"", "400 missing share_groups\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli(c.groups), c.answer) << c.groups;
  const std::string ok = R"([{"permission":"Edit","uids":["bob@zembrix.test"]}])";
  EXPECT_EQ(cli(ok, {{"dirname", ""}}).substr(0, 3), "400");
  EXPECT_EQ(cli(ok, {{"expiration", "next week"}}).substr(0, 3), "400");
  EXPECT_EQ(cli(R"([{"permission":"Edit","uids":["bob@zembrix.test"]})").substr(0, 3), "400");
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(calls.empty()) << "no job for a refused request";
  }

  // Each sharee keeps its own group's roles; the first group's are the job's.
  ASSERT_EQ(cli(R"([{"permission":"View Only","uids":["Carol@zembrix.test"]},{"permission":"Edit","uids":["bob@zembrix.test"]}])"),
            "200 OK");
  ASSERT_TRUE(awaitCalls(1));
  std::lock_guard lock(mu);
  EXPECT_EQ(calls[0].sharees, (std::vector<std::string>{"carol@zembrix.test", "bob@zembrix.test"}));
  EXPECT_EQ(calls[0].roles, FSRoles{::collection::VIEWER});
  EXPECT_EQ(calls[0].rolesBySharee.at("bob@zembrix.test"), collection::RoleToGrantUser("Edit"));
}

TEST(RequestedDemotions, OnlyUsersHoldingMoreThanTheirGroupAreLowered) {
  using collection::Grantee;
  auto holding = [](const std::string& permission) {
    auto g = std::make_shared<Grantee>();
    g->ACL = collection::RoleToGrantUser(permission);
    return g;
  };
  const std::map<std::string, std::shared_ptr<Grantee>> grantees = {{"a@x.test", holding("Edit & Share")},
                                                                    {"b@x.test", holding("Edit")},
                                                                    {"c@x.test", holding("Read Only")},
                                                                    {"d@x.test", holding("Edit & Share")},
                                                                    {"e@x.test", holding("Edit & Share")}};
  const asyncjob::ShareeRoles wanted = {{"A@x.test", collection::RoleToGrantUser("Read Only")},
                                        {"b@x.test", collection::RoleToGrantUser("Read Only")},
                                        {"c@x.test", collection::RoleToGrantUser("Edit")},
                                        {"d@x.test", collection::RoleToGrantUser("Edit")},
                                        {"e@x.test", collection::RoleToGrantUser("View Only")},
                                        {"f@x.test", collection::RoleToGrantUser("Read Only")}};
  const demotionRequests expected = {{"Demote Edit Share To Read Only", {"a@x.test"}},
                                     {"Demote Edit To Read Only", {"b@x.test"}},
                                     {"Demote Edit Share To Edit", {"d@x.test"}}};
  EXPECT_EQ(requestedDemotions(grantees, wanted, "owner@x.test"), expected);
}

}  // namespace
}  // namespace zx::daemon
