// The node and collection of a local path, from the node store of a running syncer, for a user
// brought up against the stand-ins.

#include "drive/filesync_daemon/webfetch/local_nodes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "drive/filesync_daemon/appdata/sync_store.hpp"
#include "drive/filesync_daemon/appdata/sync_tree_store.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/fsutil/fsutil.hpp"
#include "drive/filesync_daemon/fsutil/linkinfo.hpp"
#include "drive/filesync_daemon/webfetch/user_fixture.hpp"
#include "platform/fs/fs.hpp"

namespace zx::webfetch {
namespace {

namespace pfs = platform::fs;

class LocalNodes : public testing::BroughtUpUser {
 protected:
  static constexpr const char* kSyncRoot = "Z:\\sync\\Zembrix";

  void SetUp() override {
    BroughtUpUser::SetUp();
    if (HasFatalFailure()) return;
    rootNode = runDefaultSyncer(kSyncRoot);
    store = nodeStore;
  }
  static std::string at(std::string_view name) { return std::string(kSyncRoot) + "\\" + std::string(name); }

  std::shared_ptr<appdata::SyncStoreI> store;
  ID rootNode;
};

TEST_F(LocalNodes, ALinkFolderAnswersItsLinkedCollectionAndAnUnknownPathIsNotFound) {
  const ID linkID = *collection::NewID();
  const ID linked = *collection::NewID();
  const ID docs = *collection::NewID();
  ASSERT_TRUE(store->UpsertLink(linkID, rootNode, "Shared", *collection::NewVer(), linked));
  ASSERT_TRUE(store->UpsertDir(docs, rootNode, "Docs", *collection::NewVer(), "dir-key", root(), ""));

  auto link = FindNodeHandler(*user, at("Shared"), false);
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(link->NodeUUID, linkID.UUID());
  EXPECT_EQ(link->CollUUID, linked.UUID());
  EXPECT_EQ(nlohmann::ordered_json(*link).dump(),
            nlohmann::ordered_json({{"node_uuid", linkID.UUID()}, {"coll_uuid", linked.UUID()}}).dump());

  // Any other folder stays in the collection whose sync root holds it.
  auto dir = FindNodeHandler(*user, at("Docs"), true);
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(dir->NodeUUID, docs.URLEncode());
  EXPECT_EQ(dir->CollUUID, dc().URLEncode());

  for (const auto* path : {"missing", "Docs\\missing"}) {
    auto unknown = FindNodeHandler(*user, at(path), false);
    ASSERT_FALSE(unknown) << path;
    EXPECT_EQ(unknown.error().message(), "node not found") << path;
  }

  // The status nodes name the root "root" and carry a link's collection, from its link record.
  for (auto [id, parent, type] : {std::tuple{rootNode, ID{}, ::collection::DIR},
                                  std::tuple{linkID, rootNode, ::collection::LINK}}) {
    auto rule = std::make_shared<collection::SyncTreeNode>();
    rule->ID = id;
    rule->ParentID = parent;
    rule->FStype = type;
    ASSERT_TRUE(syncTree->AddStatusNode(rule, false));
  }
  auto statuses = FetchSyncTreeInfo(*user, dc());
  ASSERT_TRUE(statuses) << statuses.error().message();
  std::map<std::string, std::string> named;
  for (const auto& s : *statuses) named[s.NodeName] = s.LinkedCollID;
  EXPECT_EQ(named, (std::map<std::string, std::string>{{"root", ID{}.URLEncode()}, {"Shared", linked.URLEncode()}}));

  // Without a running syncer the default collection's store is not opened from disk.
  {
    std::lock_guard lock(manager->mu);
    manager->nodeStores.clear();
  }
  auto stopped = FindNodeHandler(*user, at("Shared"), false);
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().message().find("failed to retrieve node store from default collection"),
            std::string::npos)
      << stopped.error().message();
}

}  // namespace
}  // namespace zx::webfetch
