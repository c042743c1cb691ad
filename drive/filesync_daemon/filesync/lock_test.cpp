#include "drive/filesync_daemon/filesync/lock.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/collection/model_test_support.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/name_conflicts.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "proto/collections.pb.h"

namespace zx::filesync {
namespace {

using namespace std::chrono_literals;
using csclient::testing::NewTestID;
using csclient::testing::NewTestVer;

class Locks : public csclient::testing::StandInCollection {
 protected:
  // The signatures of the last LOCK_FILE or UNLOCK_FILE that reached the server, as
  // "<collection role>" or "acl:<role>@<node>".
  std::vector<std::string> signers(::collection::FSMethod method) {
    auto sent = sentEnvelopes(method);
    std::vector<std::string> out;
    if (sent.empty()) return out;
    for (const auto& s : sent.back().first.signatures()) {
      if (s.has_acl_role()) out.push_back("acl:" + std::to_string(s.acl_role()) + "@" + (s.maintainer_id() == root2.str() ? "root" : "?"));
      else if (s.has_collection_role()) out.push_back(std::to_string(s.collection_role()));
    }
    return out;
  }
  std::uint64_t lockSeconds() { return sent(::collection::LOCK_FILE).back().lock_file().can_force_unlock_after_seconds(); }

  ID root2;
};

TEST_F(Locks, ProtocolOneLocksAsTheCollectionsWriterInWholeSeconds) {
  ID f = file("plan.xlsx", root, rootKey);
  ASSERT_TRUE(LockFile(*alice, *coll, f, 8h));
  EXPECT_EQ(lockSeconds(), 28800u);
  EXPECT_EQ(signers(::collection::LOCK_FILE), std::vector<std::string>{std::to_string(::collection::WRITER)});
  auto bob = connect("bob@example.test");
  EXPECT_TRUE(csclient::IsLockedFileBusyError(LockFile(*bob, *coll, f, 2h).error().message()));
  ASSERT_TRUE(UnlockFile(*alice, *coll, f));
  EXPECT_EQ(signers(::collection::UNLOCK_FILE), std::vector<std::string>{std::to_string(::collection::WRITER)});
  ASSERT_TRUE(LockFile(*bob, *coll, f, std::chrono::duration<double>(7200.9)));
  EXPECT_EQ(lockSeconds(), 7200u);
}

TEST_F(Locks, ProtocolTwoLocksAsAWriterOfTheFilesACLNode) {
  auto node = *collection::NewACLPermission();
  auto v2 = init(*alice, 2, "Shared", node.get()).AsCollectionV2();
  root2 = v2->EffectiveRootDir.ID;
  v2->ACLTree[root2] = v2->EffectiveRootDir;
  v2->ACLTree[root2].Keys = node;
  auto w = *csclient::ACLNodeWriteSignature(*v2->Keys, *node, root2);
  ID f = NewTestID();
  ASSERT_TRUE(alice->CreateFile(v2->GetID().view(), w, root2.view(), v2->EffectiveRootDir.NameKey, "", "deck.pptx",
                                f.view(), NewTestVer().view(), {}, "")
                  .has_value());

  ASSERT_TRUE(LockFile(*alice, *v2, f, 2h));
  EXPECT_EQ(lockSeconds(), 7200u);
  auto lockSigners = signers(::collection::LOCK_FILE);
  EXPECT_EQ(lockSigners, (std::vector<std::string>{std::to_string(::collection::ACCESS),
                                                   "acl:" + std::to_string(::collection::Node_ACLRole_WRITER) + "@root"}));
  ASSERT_TRUE(UnlockFile(*alice, *v2, f));
  EXPECT_EQ(signers(::collection::UNLOCK_FILE), lockSigners);

  // Without the maintaining node in the tree, nothing can sign.
  auto bare = std::make_shared<collection::CollectionV2>(*v2);
  bare->ACLTree.clear();
  auto locks = server->Received(::collection::LOCK_FILE);
  EXPECT_EQ(LockFile(*alice, *bare, f, 8h).error().message(), "missing a maintainer acl node");
  EXPECT_EQ(UnlockFile(*alice, *bare, f).error().message(), "missing a maintainer acl node");
  EXPECT_EQ(server->Received(::collection::LOCK_FILE), locks);
}

TEST_F(Locks, TheWrongFormOrMissingKeysSendNothing) {
  ID f = file("plan.xlsx", root, rootKey);
  struct Case {
    std::string name;
    std::shared_ptr<const collection::CollectionI> coll;
    std::string want;
  } cases[] = {
      {"claims 1", std::make_shared<collection::testing::WrongKind>(1), "not a collection V1"},
      {"claims 2", std::make_shared<collection::testing::WrongKind>(2), "not a collection V2"},
      {"claims 3", std::make_shared<collection::testing::WrongKind>(3), "invalid protocol version"},
  };
  auto reader = std::make_shared<collection::CollectionV1>(*coll);
  reader->Keys = std::make_shared<collection::PermissionKeys>(*coll->Keys);
  reader->Keys->WriterKeys.clear();
  const auto before = server->Received(::collection::LOCK_FILE) + server->Received(::collection::UNLOCK_FILE);
  for (const auto& c : cases) {
    EXPECT_EQ(LockFile(*alice, *c.coll, f, 8h).error().message(), c.want) << c.name;
    EXPECT_EQ(UnlockFile(*alice, *c.coll, f).error().message(), c.want) << c.name;
  }
  EXPECT_EQ(LockFile(*alice, *reader, f, 8h).error().message(), "writerKey=nil");
  EXPECT_EQ(UnlockFile(*alice, *reader, f).error().message(), "writerKey=nil");
  EXPECT_EQ(server->Received(::collection::LOCK_FILE) + server->Received(::collection::UNLOCK_FILE), before);
}

}  // namespace
}  // namespace zx::filesync
