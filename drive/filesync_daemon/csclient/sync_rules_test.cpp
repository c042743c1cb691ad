#include <gtest/gtest.h>

#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {
namespace sync_rules_test {

namespace pb = ::collection;

const std::string kAlice = "alice@example.test";
const std::string kBob = "bob@example.test";

pb::SyncRule rule(char node, bool sync) {
  pb::SyncRule r;
  r.set_node_id(std::string(16, node));
  r.set_sync(sync);
  return r;
}

class SyncRules : public testing::StandInFixture {
 protected:
  void SetUp() override {
    StandInFixture::SetUp();
    alice = connect(kAlice);
    ASSERT_TRUE(alice);
    coll = init(*alice, 1).AsCollection();
    ASSERT_TRUE(coll);
  }

  std::shared_ptr<Client> alice;
  std::shared_ptr<collection::CollectionV1> coll;
};

TEST_F(SyncRules, RulesAreReplacedAndReadBackWithTheirRevision) {
  auto none = alice->GetSyncRules(coll->ID, *coll->Keys, 0);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->rules_size(), 0);
  EXPECT_EQ(none->rev_id(), 0u);

  ASSERT_TRUE(alice->UpdateSyncRules(coll->ID, {rule('a', true), rule('b', false)}, false));
  ASSERT_TRUE(alice->UpdateSyncRules(coll->ID, {rule('c', true), rule('a', false)}, false));
  auto got = alice->GetSyncRules(coll->ID, *coll->Keys, 0);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->rules_size(), 2);
  EXPECT_EQ(got->rules(0).node_id(), std::string(16, 'c'));
  EXPECT_TRUE(got->rules(0).sync());
  EXPECT_EQ(got->rules(1).node_id(), std::string(16, 'a'));
  EXPECT_FALSE(got->rules(1).sync());
  EXPECT_EQ(got->rev_id(), 2u);

  // Both methods carry the collection's newest reader signature; the read sends its seq.
  for (auto method : {pb::SYNC_RULES, pb::SET_SYNC_RULES}) {
    auto env = sentEnvelopes(method);
    ASSERT_FALSE(env.empty());
    ASSERT_EQ(env.back().first.signatures_size(), 1) << pb::FSMethod_Name(method);
    EXPECT_EQ(env.back().first.signatures(0).collection_role(), pb::READER);
  }
  auto reads = sent(pb::SYNC_RULES);
  ASSERT_FALSE(reads.empty());
  EXPECT_TRUE(reads.back().has_seq());
  EXPECT_EQ(reads.back().seq(), 0u);
  EXPECT_EQ(reads.back().api_version(), 21u);
}

TEST_F(SyncRules, AcceptingAShareSendsTheRulesWithoutFetchingOrSigning) {
  auto fetchesBefore = server->Received(pb::PERMISSIONS) + server->Received(pb::ROOT_INFO);
  ASSERT_TRUE(alice->UpdateSyncRules(coll->ID, {rule('a', true)}, true));
  EXPECT_EQ(server->Received(pb::PERMISSIONS) + server->Received(pb::ROOT_INFO), fetchesBefore);
  auto env = sentEnvelopes(pb::SET_SYNC_RULES);
  ASSERT_EQ(env.size(), 1u);
  EXPECT_EQ(env[0].first.signatures_size(), 0);
  auto got = alice->GetSyncRules(coll->ID, *coll->Keys, 0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->rules_size(), 1);

  // Signing for an update that is not answering a share does fetch the collection.
  ASSERT_TRUE(alice->UpdateSyncRules(coll->ID, {rule('b', true)}, false));
  EXPECT_GT(server->Received(pb::PERMISSIONS) + server->Received(pb::ROOT_INFO), fetchesBefore);
}

TEST_F(SyncRules, RefusalsAreRequestErrorsAndNothingIsSentWithoutKeys) {
  auto bob = connect(kBob);
  ASSERT_TRUE(bob);

  // Bob holds the keys (as a leaked copy would) but no role in the collection.
  auto read = bob->GetSyncRules(coll->ID, *coll->Keys, 0);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message().find("(method=SYNC_RULES, err=UNAUTHORIZED)"), std::string::npos)
      << read.error().message();

  auto unsignedByStranger = bob->UpdateSyncRules(coll->ID, {rule('a', true)}, true);
  ASSERT_FALSE(unsignedByStranger);
  EXPECT_NE(unsignedByStranger.error().message().find("(method=SET_SYNC_RULES, err=UNAUTHORIZED)"),
            std::string::npos)
      << unsignedByStranger.error().message();

  // Without access to the collection there are no keys to sign with: nothing is sent.
  auto setsBefore = server->Received(pb::SET_SYNC_RULES);
  auto noKeys = bob->UpdateSyncRules(coll->ID, {rule('a', true)}, false);
  ASSERT_FALSE(noKeys);
  EXPECT_EQ(server->Received(pb::SET_SYNC_RULES), setsBefore);

  pb::SyncRule shortID;
  shortID.set_node_id("12345678");
  shortID.set_sync(true);
  auto malformed = alice->UpdateSyncRules(coll->ID, {shortID}, false);
  ASSERT_FALSE(malformed);
  EXPECT_NE(malformed.error().message().find("err=MALFORMED_REQUEST"), std::string::npos)
      << malformed.error().message();

  // None of the refused updates changed the rules.
  auto got = alice->GetSyncRules(coll->ID, *coll->Keys, 0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->rules_size(), 0);
  EXPECT_EQ(got->rev_id(), 0u);
}

}  // namespace sync_rules_test
}  // namespace zx::csclient
