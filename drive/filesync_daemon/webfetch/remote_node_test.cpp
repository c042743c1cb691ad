// Nodes read straight from the stand-in server, for a user brought up against it.

#include "drive/filesync_daemon/webfetch/remote_node.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/webfetch/user_fixture.hpp"

namespace zx::webfetch {
namespace {

namespace pb = ::collection;

using RemoteNode = testing::BroughtUpUser;

TEST_F(RemoteNode, FilesDirectoriesLinksAndRootsOfBothProtocols) {
  const ID docs = mkdir(dc(), root(), "Docs");
  const ID file = touch(dc(), docs, "report.txt");
  auto got = GetRemoteNodeInfo(*user, dc(), file, pb::FILE);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Name, "report.txt");
  EXPECT_EQ(got->ParentID, docs);
  EXPECT_EQ(got->ID, file);
  EXPECT_EQ(got->FStype, 0);
  EXPECT_GT(got->LastModificationDate, 0u);
  EXPECT_TRUE(got->MaintainerID.IsZero());
  EXPECT_FALSE(got->Version.IsZero());
  auto j = nlohmann::ordered_json(*got);
  EXPECT_EQ(j["id"], base64::encode(file.view()));
  EXPECT_EQ(j["maintainer_id"], base64::encode(ID{}.view()));
  EXPECT_EQ(j["fs_type"], 0);

  auto dir = GetRemoteNodeInfo(*user, dc(), docs, pb::DIR);
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(dir->Name, "Docs");
  EXPECT_EQ(dir->ParentID, root());
  auto top = GetRemoteNodeInfo(*user, dc(), root(), pb::DIR);
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(top->Name, user->DefaultCollection()->RootDirInfo->Name);

  auto v2 = newV2("Team");
  ASSERT_TRUE(v2);
  ASSERT_TRUE(CreateLink(*user->CSConfig(), user->UID(), user->UserKey(), deviceKey(), v2->GetID(), "Team link"));
  auto links = ws->FindLinks(v2->GetID(), *user->DefaultCollection());
  ASSERT_TRUE(links && links->size() == 1u);
  auto link = GetRemoteNodeInfo(*user, dc(), collection::ToID(links->front().id()), pb::LINK);
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(link->Name, "Team link");
  EXPECT_EQ(link->LinkedCollectionID, v2->GetID());
  EXPECT_EQ(link->FStype, 2);

  auto v2Root = GetRemoteNodeInfo(*user, v2->GetID(), v2->RootNodeID(), pb::DIR);
  ASSERT_TRUE(v2Root) << v2Root.error().message();
  EXPECT_EQ(v2Root->Name, "Team");
  EXPECT_EQ(v2Root->MaintainerID, v2->RootNodeID());
  const ID plan = touch(v2->GetID(), v2->RootNodeID(), "plan.txt");
  auto inV2 = GetRemoteNodeInfo(*user, v2->GetID(), plan, pb::FILE);
  ASSERT_TRUE(inV2) << inV2.error().message();
  EXPECT_EQ(inV2->Name, "plan.txt");
  EXPECT_EQ(inV2->MaintainerID, v2->RootNodeID());

  auto noLink = GetRemoteNodeInfo(*user, v2->GetID(), plan, pb::LINK);
  ASSERT_FALSE(noLink);
  EXPECT_EQ(noLink.error().message(), "links are only supported in collection V1");
}

// An access-control node whose parent the user cannot see: its name is read from the name
// sealed for its own readers, as no parent entry is there to name it.
TEST_F(RemoteNode, ADisjointACLNodeIsNamedFromItsOwnSealedName) {
  auto v2 = newV2("Team");
  ASSERT_TRUE(v2);
  const ID collID = v2->GetID();
  const ID id = newACLNode(collID, v2->RootNodeID(), "Disjoint", ID{});
  auto fresh = ws->FetchCollection(collID);
  ASSERT_TRUE(fresh) << fresh.error().message();
  user->UpdateCollection(*fresh);

  const auto parentsAsked = received(pb::FETCH_DIR).size();
  auto got = GetRemoteNodeInfo(*user, collID, id, pb::DIR);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Name, "Disjoint");
  EXPECT_TRUE(got->ParentID.IsZero());
  EXPECT_EQ(got->MaintainerID, id);
  EXPECT_FALSE(got->Version.IsZero());
  EXPECT_EQ(got->FStype, 1);
  // Only the node itself was fetched, no parent listing.
  EXPECT_EQ(received(pb::FETCH_DIR).size(), parentsAsked + 1);
}

TEST_F(RemoteNode, ANodeAmongSixHundredEntriesIsFoundAndADeletedOneIsNot) {
  // A folder whose key the test knows, so that other parties' entries can be put below it.
  const ID big = *collection::NewID();
  const auto bigKey = *collection::NewFileKey(user->UID());
  createDirWithKey(dc(), root(), "Big", big, *collection::NewVer(), bigKey);
  std::vector<pb::FSMessage_Dir> dirs;
  std::vector<std::string> names;
  for (int i = 0; i < 600; ++i) {
    pb::FSMessage_Dir d;
    d.set_id(collection::NewID()->str());
    d.set_parent_id(big.str());
    d.set_version(collection::NewVer()->str());
    dirs.push_back(d);
    names.push_back(*collection::EncryptFilename(bigKey, "d" + std::to_string(i), user->UID()));
  }
  standIn->Collections().AddDirs(dc().str(), dirs, names);
  auto got = GetRemoteNodeInfo(*user, dc(), collection::ToID(dirs.back().id()), pb::DIR);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Name, "d599");
  EXPECT_EQ(got->ParentID, big);
  EXPECT_FALSE(received(pb::FETCH_DIR_ENTRIES).empty());

  const ID gone = touch(dc(), root(), "gone.txt");
  ASSERT_TRUE(DeleteID(*ws, pb::FILE, false, dc(), gone));
  const ID goneDir = mkdir(dc(), root(), "GoneDir");
  ASSERT_TRUE(DeleteID(*ws, pb::DIR, false, dc(), goneDir));
  auto missing = GetRemoteNodeInfo(*user, dc(), goneDir, pb::DIR);
  ASSERT_FALSE(missing);
  // A deleted directory is not served; a kind outside the three is refused by name.
  auto odd = GetRemoteNodeInfo(*user, dc(), gone, static_cast<pb::FSType>(7));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(),
            "unsupported FSType: 7 for node " + gone.UUID() + " in collection " + dc().UUID());
}

}  // namespace
}  // namespace zx::webfetch
