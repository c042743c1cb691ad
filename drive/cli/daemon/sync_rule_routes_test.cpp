// Selective-sync rule jobs and syncer pauses over HTTP, for a user of the real user store whose
// syncer manager is the sync engine's, against the stand-ins.

#include <gtest/gtest.h>

#include "drive/cli/daemon/user_daemon_fixture.hpp"

namespace zx::daemon {
namespace {

using collection::ID;
using namespace std::chrono_literals;
using json = nlohmann::json;

class SyncRuleRoutes : public testing::UserDaemon {
 protected:
  SyncRuleRoutes() { runEngine = true; }

  void SetUp() override {
    UserDaemon::SetUp();
    if (HasFatalFailure()) return;
    serveLocalSync();
  }
  void TearDown() override {
    if (standIn) standIn->Server().Release(::collection::SET_SYNC_RULES);
    UserDaemon::TearDown();
  }

  Response updateRules(const std::string& body) {
    return net::testing::Conn(server->Port())
        .send(boost::beast::http::verb::put, "/local/sync/update", body, {{"Content-Type", "application/json"}});
  }
  static json rulesFor(const ID& coll, const std::vector<std::pair<std::string, bool>>& rules,
                       const std::string& requestID) {
    json list = json::array();
    for (const auto& [node, sync] : rules) list.push_back({{"node_id", node}, {"sync", sync}});
    return {{"uid", "Alice@Zembrix.test"}, {"syncRulesMap", {{coll.UUID(), list}}}, {"request_id", requestID}};
  }
  // The rules of every request that stored rules on the server, as (node, sync) in order.
  std::vector<std::pair<ID, bool>> storedRules() const {
    std::vector<std::pair<ID, bool>> out;
    for (const auto& req : received(::collection::SET_SYNC_RULES))
      for (const auto& r : req.sync_rules()) out.emplace_back(collection::ToID(r.node_id()), r.sync());
    return out;
  }
  bool stored(const ID& node, bool sync) const {
    auto all = storedRules();
    return std::find(all.begin(), all.end(), std::make_pair(node, sync)) != all.end();
  }
  bool noLiveJob() {
    return zx::testing::WaitFor([&] { return put("/local/sync/isActive", {{"uid", kUserID}}).body() == "false\n"; },
                                20s);
  }
};

// Without local sync the engine stores the rules on the server but has no syncer to apply them
// with, so the job does not complete here: the daemon test with local sync follows one to its
// end.
TEST_F(SyncRuleRoutes, ARuleMapBecomesOneJobOfTheEngineThatStoresItsRulesOnTheServer) {
  const ID docs = mkdir(dc(), root(), "Docs");
  EXPECT_EQ(updateRules("{\"uid\":").result_int(), 400);
  EXPECT_EQ(updateRules("{\"uid\": 7}").result_int(), 400);
  EXPECT_EQ(updateRules("[]").result_int(), 400);
  // A collection key that is no UUID fails the whole request; no job is made.
  auto badColl = updateRules(json({{"uid", kUserID}, {"syncRulesMap", {{"nope", json::array()}}}}).dump());
  EXPECT_EQ(badColl.result_int(), 500);
  EXPECT_EQ(put("/local/sync/isActive", {{"uid", kUserID}}).body(), "false\n");

  // The server holds the rules back, so the job is still live for the second update.
  standIn->Server().HoldRequests(::collection::SET_SYNC_RULES);
  auto ok = updateRules(rulesFor(dc(), {{docs.UUID(), false}, {"not-a-node", true}}, "rules-1").dump());
  ASSERT_EQ(ok.result_int(), 200) << ok.body();
  EXPECT_EQ(ok.body(), "OK");
  EXPECT_EQ(put("/local/sync/isActive", {{"uid", kUserID}}).body(), "true\n");
  auto listed = json::parse(put("/local/sync/list", {{"uid", kUserID}}).body());
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["job_id"], "rules-1");
  EXPECT_EQ(listed[0]["trace"], "rules-1-localSyncRuleUpdate");
  EXPECT_EQ(listed[0]["sync_rules_map"].size(), 1u) << listed.dump();
  auto second = updateRules(rulesFor(dc(), {{docs.UUID(), true}}, "rules-2").dump());
  EXPECT_EQ(second.result_int(), 500);
  EXPECT_EQ(second.body(), "there is already a pending sync rule job for this collection\n");

  standIn->Server().Release(::collection::SET_SYNC_RULES);
  // The node id that is no UUID was skipped, the other rule stored (beside the engine's own
  // rule for the collection's root); the refused second update stored nothing.
  ASSERT_TRUE(zx::testing::WaitFor([&] { return stored(docs, false); }, 20s));
  EXPECT_FALSE(stored(docs, true));
  EXPECT_TRUE(noLiveJob());
}

TEST_F(SyncRuleRoutes, OneFolderStopsAtOnceWithoutLocalSyncAndIsSwitchedByAJobWithIt) {
  const ID docs = mkdir(dc(), root(), "Docs");
  const Fields folder = {{"uid", kUserID}, {"collid", dc().URLEncode()}, {"dirid", docs.URLEncode()}};
  // Without local sync nothing of the user's is kept here: a stop has nothing to do.
  EXPECT_EQ(put("/local/sync/stop", folder).body(), "OK");
  auto disabled = put("/local/sync/start", {{"uid", kUserID}});
  EXPECT_EQ(disabled.result_int(), 400);
  EXPECT_EQ(disabled.body(), "local sync is disabled\n");
  EXPECT_TRUE(storedRules().empty());

  auto noDir = putTo(*localSync, "/local/sync/start", {folder[0], folder[1], {"request_id", "cli-1\nx"}});
  EXPECT_EQ(noDir.result_int(), 400);
  EXPECT_EQ(noDir.body(), "missing dirid argument\n");
  Fields start = folder;
  start.emplace_back("request_id", "cli-0a1b2c3d\r");
  EXPECT_EQ(putTo(*localSync, "/local/sync/start", start).result_int(), 400);
  start.back().second = "cli-0a1b2c3d";
  standIn->Server().HoldRequests(::collection::SET_SYNC_RULES);
  auto on = putTo(*localSync, "/local/sync/start", start);
  ASSERT_EQ(on.result_int(), 200) << on.body();
  EXPECT_EQ(on.body(), "OK");
  EXPECT_NE(put("/local/sync/list", {{"uid", kUserID}}).body().find("cli-0a1b2c3d"), std::string::npos);
  standIn->Server().Release(::collection::SET_SYNC_RULES);
  EXPECT_TRUE(zx::testing::WaitFor([&] { return stored(docs, true); }, 20s));

  ASSERT_TRUE(noLiveJob());
  auto off = putTo(*localSync, "/local/sync/stop", folder);
  ASSERT_EQ(off.result_int(), 200) << off.body();
  EXPECT_EQ(off.body(), "OK");
  EXPECT_TRUE(zx::testing::WaitFor([&] { return stored(docs, false); }, 20s));
}

TEST_F(SyncRuleRoutes, TheDefaultCollectionAndUnknownCollectionsCannotBePaused) {
  for (const char* route : {"/syncer/pause", "/syncer/resume"}) {
    auto def = put(route, {{"uid", kUserID}, {"coll_uuid", dc().UUID()}});
    EXPECT_EQ(def.result_int(), 500) << route;
    EXPECT_EQ(def.body(), "cannot pause or resume syncer of default collection\n");
    const ID other = *collection::NewID();
    auto unknown = put(route, {{"uid", kUserID}, {"coll_uuid", other.UUID()}});
    EXPECT_EQ(unknown.result_int(), 500);
    EXPECT_EQ(unknown.body(), "syncer root not found for collection " + other.UUID() + "\n");
    EXPECT_EQ(put(route, {{"uid", kUserID}, {"coll_uuid", "nope"}}).result_int(), 400);
    EXPECT_EQ(put(route, {{"uid", kUserID}}).body(), "missing coll_uuid argument\n");
  }
}

// The administrator's lock, as the server reports it when the user is brought up.
class CloudLockedSyncRuleRoutes : public SyncRuleRoutes {
 protected:
  void beforeBringUp() override { standIn->Backend().SetGlobalSync(kUserID, false); }
};

TEST_F(CloudLockedSyncRuleRoutes, RuleChangesAreRefusedWithTheAdminsNoticeAndRecordNoJob) {
  const Fields folder = {{"uid", kUserID}, {"collid", dc().URLEncode()}, {"dirid", root().URLEncode()}};
  auto update = updateRules(rulesFor(dc(), {{root().UUID(), true}}, "locked-1").dump());
  EXPECT_EQ(update.result_int(), 200);
  EXPECT_EQ(update.body(), "Sync option is off by admin");
  for (const char* route : {"/local/sync/start", "/local/sync/stop"})
    EXPECT_EQ(putTo(*localSync, route, folder).body(), "Sync option is off by admin") << route;
  EXPECT_EQ(put("/local/sync/isActive", {{"uid", kUserID}}).body(), "false\n");
  EXPECT_EQ(put("/local/sync/list", {{"uid", kUserID}}).body(), "null\n");
}

// Pausing by hand as a syncer manager with a linked collection's syncer answers it.
class LinkedSyncerRoutes : public testing::UserDaemon {};

TEST_F(LinkedSyncerRoutes, ALinkedCollectionIsPausedOnceUntilResumed) {
  const ID linked = *collection::NewID();
  {
    std::lock_guard lock(manager->mu);
    manager->syncerRoots[linked] = "Z:\\root\\Team";
  }
  const Fields coll = {{"uid", kUserID}, {"coll_uuid", linked.UUID()}};
  EXPECT_EQ(put("/syncer/pause", coll).body(), "OK");
  auto again = put("/syncer/pause", coll);
  EXPECT_EQ(again.result_int(), 400);
  EXPECT_EQ(again.body(), "cannot pause syncer. It is already in manual reset mode\n");
  EXPECT_EQ(put("/syncer/resume", coll).body(), "OK");
  EXPECT_EQ(put("/syncer/resume", coll).body(), "OK");
  EXPECT_EQ(put("/syncer/pause", coll).body(), "OK");
  std::lock_guard lock(manager->mu);
  EXPECT_EQ(manager->pauses, (std::vector<std::pair<ID, std::string>>{{linked, "Z:\\root\\Team"},
                                                                       {linked, "Z:\\root\\Team"}}));
}

}  // namespace
}  // namespace zx::daemon
