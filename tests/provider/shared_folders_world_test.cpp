// Single folders of a second user's collection shared with the demo user through the daemon's
// sharing routes: what the provider makes of the grants and the unshare the daemon passes on.

#include <thread>

#include <gtest/gtest.h>

#include "provider/drive_interface/drivehttp/form.hpp"
#include "tests/provider/http_server_world.hpp"
#include "tests/provider/notification_listener.hpp"
#include "tests/provider/shared_world.hpp"

namespace zx::skyfold::testing {
namespace {

using namespace std::chrono_literals;

class FoldersSharedWithTheUser : public SharedWithTheUser {
 protected:
  void SetUp() override {
    SharedWithTheUser::SetUp();
    if (HasFatalFailure()) return;
    provider = serveTheUser(users, user);
    ASSERT_TRUE(provider);
  }
  void TearDown() override {
    handler.cancel();
    if (listener.joinable()) listener.join();
    if (provider) provider->Shutdown();
    users.Delete(kDemoUser);
    SharedWithTheUser::TearDown();
  }

  // The owner's collection `name`, of the protocol that shares single folders, and its root
  // folder, which the demo user never reads.
  void ownersCollection(const std::string& name) {
    auto made = put("/collection/create/v2", {{"uid", kOwner}, {"name", name}});
    ASSERT_TRUE(made) << made.error().message();
    collID = nlohmann::json::parse(*made)["id"].get<std::string>();
    auto browsed = put("/browse/collection", {{"uid", kOwner}, {"collid", collID}, {"load_sync_status", "false"}});
    ASSERT_TRUE(browsed) << browsed.error().message();
    ownersRoot = *drivetype::Base64URLIDToID(nlohmann::json::parse(*browsed)["rootid"].get<std::string>());
  }

  // A folder the owner makes in the folder `parent` of that collection.
  uuid::Bytes ownersDir(const uuid::Bytes& parent, const std::string& name) {
    return ownersFolderIn(*drivetype::Base64URLIDToID(collID), parent, name).Info.EntryUUID;
  }

  // The owner shares the folder with the demo user; returns once the owner's share job is done.
  void shareFolder(const uuid::Bytes& folder, const std::string& name, const std::string& permission) {
    auto queued = put("/share/coll/v2", {{"uid", kOwner},
                                         {"uids", kDemoUser},
                                         {"collpermission", permission},
                                         {"collid", collID},
                                         {"dirid", std::string(drivehttp::Base64URL(folder))},
                                         {"dirname", name},
                                         {"request_id", "share-" + name + "-" + permission}});
    ASSERT_TRUE(queued) << queued.error().message();
    std::string pending;
    EXPECT_TRUE(zx::testing::WaitFor(
        [&] {
          auto listed = put("/share/pending/status", {{"uid", kOwner}});
          pending = listed.value_or(listed ? "" : listed.error().message());
          return listed && pending.starts_with("null");
        },
        60s))
        << pending;
  }

  // The owner takes every permission on the folder away from the demo user.
  void unshare(const uuid::Bytes& folder) {
    const nlohmann::json body = {{"uid", kOwner},
                                 {"collid", collID},
                                 {"dirid", std::string(drivehttp::Base64URL(folder))},
                                 {"user_permission_changes", {{kDemoUser, "Unshare"}}}};
    auto res = net::testing::Conn(daemonProgram.port)
                   .send(boost::beast::http::verb::put, "/coll/permission/update/v2", body.dump(),
                         {{"Content-Type", "application/json"}});
    ASSERT_EQ(res.result_int(), 200) << res.body();
  }

  // The collection shared through its folder `name`, its link in the sync root and the link
  // folder listed.
  uuid::Bytes sharedFolder(const std::string& name) {
    ownersCollection("Projects");
    const auto folder = ownersDir(ownersRoot, name);
    shareFolder(folder, name, "Read Only");
    acceptShare("Projects", collID);
    EXPECT_TRUE(linkShown("Projects"));
    EXPECT_TRUE(listFolder("Projects"));
    EXPECT_TRUE(exists("Projects\\" + name));
    return folder;
  }

  void listen() { listener = listenForNotifications(user, log, kDemoUser); }
  bool logged(std::string_view prefix) const { return log.hook->Logged(prefix); }

  // Windows asks the provider for the folder's contents on its next listing.
  bool populatedOnDemand(const std::string& rel) const {
    auto state = placeholder::StateFromPath(path(rel));
    return state && (*state & platform::cfapi::CF_PLACEHOLDER_STATE_PARTIAL) != 0;
  }

  // The folder states as the provider lists them, by folder.
  std::map<std::string, std::string> folderStates() const {
    std::map<std::string, std::string> out;
    auto reply = putForm(provider->Port(), "/list/dir/transferred_state", {{"user_id", kDemoUser}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (reply.status != 200 || !reply.body.starts_with("[")) return out;
    for (const auto& r : reply.json()) out[r["dir_path"]] = r["transferred_state"];
    return out;
  }

  std::string collID;
  uuid::Bytes ownersRoot{};
  usercontext::UserContextMap users;
  std::unique_ptr<httpserver::Server> provider;
  cldapi::testing::RecordedLog log;
  std::jthread listener;
};

TEST_F(FoldersSharedWithTheUser, AFolderUnsharedByItsOwnerLeavesTheSyncRoot) {
  const auto docs = sharedFolder("Docs");
  if (HasFailure()) return;
  EXPECT_EQ(identityOf("Projects\\Docs").Info.EntryUUID, docs);
  listen();
  unshare(docs);
  ASSERT_TRUE(zx::testing::WaitFor(
      [&] { return logged("[NOTIFICATION_ACL_NODE_UNSHARE] Successfully removed ACL node placeholder"); }, 60s));
  EXPECT_FALSE(exists("Projects\\Docs"));
  EXPECT_TRUE(exists("Projects"));
}

TEST_F(FoldersSharedWithTheUser, AFolderGrantedLaterAppearsAsAFolderToPopulateAgain) {
  sharedFolder("Docs");
  if (HasFailure()) return;
  const auto plans = ownersDir(ownersRoot, "Plans");
  listen();
  shareFolder(plans, "Plans", "Read Only");
  ASSERT_TRUE(
      zx::testing::WaitFor([&] { return logged("[NODE_GRANT] Created placeholder for new ACL node path"); }, 60s));
  const auto made = identityOf("Projects\\Plans");
  EXPECT_EQ(made.DriveFSType, "DIR");
  EXPECT_EQ(made.Info.EntryUUID, plans);
  EXPECT_EQ(made.Info.MaintainerUUID, plans);
  EXPECT_EQ(made.Info.CollUUID, collections.at("Projects"));
  EXPECT_EQ(folderStates()["Projects/Plans"], "NodeGrantRefresh");
}

TEST_F(FoldersSharedWithTheUser, AGrantOfAFolderThereMarksItsPlaceholderFoldersAndLeavesPlainOnesAlone) {
  ownersCollection("Projects");
  const auto docs = ownersDir(ownersRoot, "Docs");
  ownersDir(docs, "Inner");
  const auto plans = ownersDir(ownersRoot, "Plans");
  // Editors may add folders of their own in it.
  shareFolder(docs, "Docs", "Edit");
  acceptShare("Projects", collID);
  ASSERT_TRUE(linkShown("Projects"));
  ASSERT_TRUE(listFolder("Projects"));
  listen();
  // The daemon keeps its events for the first subscriber: a grant of Docs from the first share,
  // had the daemon made one, is handled before this one.
  shareFolder(plans, "Plans", "Read Only");
  ASSERT_TRUE(
      zx::testing::WaitFor([&] { return logged("[NODE_GRANT] Created placeholder for new ACL node path"); }, 60s));
  ASSERT_TRUE(listFolder("Projects\\Docs"));
  ASSERT_TRUE(listFolder("Projects\\Docs\\Inner"));
  ASSERT_FALSE(populatedOnDemand("Projects\\Docs") || populatedOnDemand("Projects\\Docs\\Inner"))
      << "listed folders are whole";
  ASSERT_TRUE(platform::fs::MkdirAll(path("Projects\\Docs\\Mine\\Deeper")));

  shareFolder(docs, "Docs", "Edit & Share");
  ASSERT_TRUE(zx::testing::WaitFor([&] { return populatedOnDemand("Projects\\Docs\\Inner"); }, 60s));
  EXPECT_TRUE(populatedOnDemand("Projects\\Docs"));
  const auto states = folderStates();
  EXPECT_EQ(states.at("Projects/Docs"), "NodeGrantRefresh");
  EXPECT_EQ(states.at("Projects/Docs/Inner"), "NodeGrantRefresh");
  EXPECT_FALSE(states.contains("Projects/Docs/Mine"));
  EXPECT_FALSE(states.contains("Projects/Docs/Mine/Deeper"));
  EXPECT_FALSE(placeholder::IsPlaceholderFromPath(path("Projects\\Docs\\Mine")).value_or(true));
  // The plain folder may be reached after the placeholder folders were marked.
  EXPECT_TRUE(
      zx::testing::WaitFor([&] { return logged("[Permission Update] Path is not a placeholder, skipping"); }, 60s));
}

}  // namespace
}  // namespace zx::skyfold::testing
