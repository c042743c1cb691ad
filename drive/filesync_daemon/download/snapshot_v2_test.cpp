#include <gtest/gtest.h>

#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/download/apply_fixture.hpp"
#include "platform/fs/fs.hpp"
#include "proto/collections.pb.h"

namespace zx::download {
namespace {

namespace pfs = platform::fs;

using testing::Applying;

TEST_F(Applying, ProtocolTwoNamesAndBlocksOpenWithTheirACLNodesKeys) {
  openV2Store();
  if (HasFatalFailure()) return;
  std::string subKey;
  mkdir(node, nodeKey, subKey);  // d2
  const std::string content(5000, 'x');
  mkfile(node, nodeKey, upload(content));  // f3
  mkfile(v2Root, v2->EffectiveRootDir.NameKey, upload("top"));  // f4

  ASSERT_TRUE(applyV2());
  EXPECT_TRUE(pfs::Stat(localV2("d1\\d2")));
  EXPECT_EQ(pfs::ReadFile(localV2("d1\\f3")).value_or(""), content);
  EXPECT_EQ(pfs::ReadFile(localV2("f4")).value_or(""), "top");
  // Nothing was stale: applying again asks for no rewrap.
  EXPECT_TRUE(applyV2());
}

TEST_F(Applying, ProtocolTwoStaleEntriesAreRewrappedAndThePageIsAskedForAgain) {
  openV2Store();
  if (HasFatalFailure()) return;
  std::string subKey;
  const ID sub = mkdir(node, nodeKey, subKey);
  const std::string content(3000, 'y');
  const ID file = mkfile(node, nodeKey, upload(content));
  makeACLNode(node, nodeKey);  // d2 and f3 keep keys wrapped for the root node

  auto st = applyV2();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrNeedRewrap)) << st.error().message();
  EXPECT_EQ(st.error().message(), "node needs rewrap");
  // The read went on with the past maintainer's keys.
  EXPECT_EQ(pfs::ReadFile(localV2("d1\\f3")).value_or(""), content);
  EXPECT_TRUE(pfs::Stat(localV2("d1\\d2")));

  auto after = subtree(node);
  ASSERT_TRUE(after.Dirs.contains(sub));
  EXPECT_EQ(after.Dirs.at(sub)->read_key_node_id(), node.str());
  ASSERT_TRUE(after.Files.contains(file));
  EXPECT_EQ(after.Files.at(file).Versions.back()->read_key_node_id(), node.str());
  // Read again, the page is current.
  auto again = applyV2();
  EXPECT_TRUE(again) << again.error().message();
  EXPECT_EQ(pfs::ReadFile(localV2("d1\\f3")).value_or(""), content);
}

TEST_F(Applying, ProtocolTwoAKeyVersionTheNodeLacksIsAMissingRoleKey) {
  openV2Store();
  if (HasFatalFailure()) return;
  std::string subKey;
  mkdir(node, nodeKey, subKey);
  // The user's copy of the root node lacks the reader key its entries are wrapped under.
  auto lacking = std::make_shared<collection::ACLPermission>(*rootKeys);
  lacking->ReaderKeys.clear();
  v2->ACLTree[v2Root].Keys = lacking;
  v2->EffectiveRootDir.NameKey.clear();

  auto st = applyV2();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(collection::ErrMissingCollRoleKey)) << st.error().message();
}

}  // namespace
}  // namespace zx::download
