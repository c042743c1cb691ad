#include <gtest/gtest.h>

#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/csclient/collection_keys.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "proto/collections.pb.h"
#include "standins/crypto_service/held_key.hpp"

namespace zx::csclient {
namespace collection_keys_test {

namespace pb = ::collection;
using collection::PermissionKeys;
using collection::PrivateKey;
using collection::SharedCollectionRecipient;

const std::string kAlice = "alice@example.test";
// The capitals matter: they show that a demotion matches whatever the case and that the id is sent
// unchanged.
const std::string kBob = "Bob@Example.test";
const std::string kCarol = "carol@example.test";

// The public encryption half, which tells keys apart.
std::string publicOf(const PrivateKey& k) { return k.Public()->FSRequestKey().public_key(); }

class CollectionKeys : public testing::StandInFixture {
 protected:
  // A protocol-1 collection of the client's user, made the way INIT carries it.
  ID createV1(Client& c) {
    auto& made = init(c, 1);
    // Kept from the client's side, before any request for keys, so later comparisons do not rest
    // on the code under test.
    created = made.GetCollectionKeys();
    return made.GetID();
  }

  // Null until createV1 has run, and replaced by each further call.
  std::shared_ptr<PermissionKeys> created;
};

// Rekeys the reader and writer roles twice, then reads the keys back as the owner, as a direct
// recipient and through a group. Each reader has to arrive at the original reader key.
TEST_F(CollectionKeys, KeyHistoryIsWalkedAfterEachRekey) {
  auto alice = connect(kAlice);
  ID coll = createV1(*alice);

  auto keys = alice->GetCollectionKeys(coll);
  ASSERT_TRUE(keys.has_value()) << keys.error().message();
  EXPECT_EQ(keys->ProtocolVersion, 1u);
  EXPECT_EQ(publicOf(*keys->ReaderKey(-1)), publicOf(*created->ReaderKey(-1)));
  EXPECT_EQ(server->Received(pb::KEY_HISTORY), 0u);  // nothing was ever rekeyed

  // Carol is not listed as a user below; her access comes through this group alone.
  auto [gid, groupKey] = group(kCarol);
  // The list says what each recipient held before the demotion, so Bob still appears with WRITER.
  std::vector<SharedCollectionRecipient> keep{recipient(kAlice, {pb::OWNER, pb::READER, pb::WRITER}),
                                              recipient(gid, {pb::READER}),
                                              recipient(kBob, {pb::WRITER, pb::READER})};
  // Bob keeps reading but loses writing; the demotion is matched without regard to case.
  std::map<std::string, std::vector<pb::FSRole>> demote{{"bob@example.test", {pb::WRITER}}};
  // The keys are fetched again in each round because the new version is counted from them: round 1
  // goes from 0 to 1 and round 2 from 1 to 2. Reusing the first set would offer version 1 twice.
  for (int round = 1; round <= 2; ++round) {
    auto current = *alice->GetCollectionKeys(coll);
    ASSERT_TRUE(alice->RekeyCollectionRoleKey(coll, current, nullptr, {pb::READER, pb::WRITER}, keep, nullptr, demote))
        << round;
  }
  auto rekeys = sent(pb::REKEY);
  ASSERT_EQ(rekeys.size(), 2u);
  // The second request is examined, so the public keys carry version 2.
  const auto& roles = rekeys[1].rekey().rekey_roles();
  ASSERT_EQ(roles.size(), 2);
  EXPECT_EQ(roles[0].role(), pb::READER);
  EXPECT_EQ(roles[1].role(), pb::WRITER);
  EXPECT_EQ(roles[0].public_key().version(), 2u);
  EXPECT_EQ(roles[1].public_key().version(), 2u);
  // Alice and Bob are users; the group has its own list and is not counted here.
  ASSERT_EQ(roles[0].user_acl_size(), 2);
  EXPECT_EQ(roles[0].user_acl(1).user_id(), kBob);  // as given, not lower-cased
  ASSERT_EQ(roles[0].group_acl_size(), 1);
  EXPECT_EQ(roles[0].group_acl(0).group_id(), collection::UUIDToID(gid)->str());
  // Bob is left out by the demotion, and the group never had WRITER.
  EXPECT_EQ(roles[1].user_acl_size(), 1);  // only alice writes
  EXPECT_EQ(roles[1].group_acl_size(), 0);

  // Alice's reader keys are versions 0..2 again, the oldest being the one she created.
  auto after = alice->GetCollectionKeys(coll);
  ASSERT_TRUE(after.has_value()) << after.error().message();
  // Only the newest key is sealed for Alice directly, so three versions show that the history was
  // fetched and unwrapped to its end.
  ASSERT_EQ(after->ReaderKeys.size(), 3u);
  EXPECT_EQ(publicOf(after->ReaderKeys.at(0)), publicOf(*created->ReaderKey(-1)));
  EXPECT_EQ(after->ReaderKeys.at(2).Version(), 2u);
  EXPECT_EQ(after->WriterKey(-1)->Version(), 2u);

  // Bob walks the same chain with his own reader key and holds no writer key.
  auto bob = connect(kBob);
  auto bobKeys = bob->GetCollectionKeys(coll);
  ASSERT_TRUE(bobKeys.has_value()) << bobKeys.error().message();
  EXPECT_EQ(bobKeys->ReaderKeys.size(), 3u);
  EXPECT_EQ(publicOf(bobKeys->ReaderKeys.at(0)), publicOf(*created->ReaderKey(-1)));
  // Neither round sealed a writer key for him, so there is no newest key from which a writer
  // history could start.
  EXPECT_TRUE(bobKeys->WriterKeys.empty());

  // Carol reads through her group: the group's key, then the key sets it holds.
  auto carol = connect(kCarol);
  // The order is fixed: the group's private key has to be opened before it can sign for, and open,
  // the group's key sets.
  auto gkey = carol->GetGroupKey(*collection::UUIDToID(gid));
  ASSERT_TRUE(gkey.has_value()) << gkey.error().message();
  auto gsets = carol->GetGroupCKeys(*collection::UUIDToID(gid), *gkey);
  ASSERT_TRUE(gsets.has_value()) << gsets.error().message();
  ASSERT_TRUE(gsets->contains(coll));
  EXPECT_EQ(gsets->at(coll).ReaderKeys.size(), 3u);
  EXPECT_EQ(publicOf(gsets->at(coll).ReaderKeys.at(0)), publicOf(*created->ReaderKey(-1)));
}

// Makes the preparation fail at different points, from a missing role key to a missing owner key,
// and checks the server's count of REKEY requests once for all of them.
TEST_F(CollectionKeys, RekeyPreparationFailuresSendNothing) {
  auto alice = connect(kAlice);
  ID coll = createV1(*alice);
  auto keys = *alice->GetCollectionKeys(coll);
  std::vector<SharedCollectionRecipient> keep{recipient(kAlice, {pb::READER})};

  // READER comes first and can be prepared; the failure on ACCESS, which this collection has no
  // key for, must still hold back the whole request.
  auto missing = alice->RekeyCollectionRoleKey(coll, keys, nullptr, {pb::READER, pb::ACCESS}, keep, nullptr, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "RekeyCollection: missing ACCESS key");

  // A group the crypto service does not know.
  keep.push_back(recipient(cryptoservice::NewUUID(), {pb::READER}));
  EXPECT_FALSE(alice->RekeyCollectionRoleKey(coll, keys, nullptr, {pb::READER}, keep, nullptr, {}).has_value());

  // A group id that is no UUID.
  keep.back().ID = "not-a-group";
  EXPECT_FALSE(alice->RekeyCollectionRoleKey(coll, keys, nullptr, {pb::READER}, keep, nullptr, {}).has_value());

  // Changed on a copy, because the intact set is needed for the rekeys at the end.
  auto noOwner = keys;
  noOwner.OwnerKeys.clear();
  // The bad group has to go first. The owner key is checked after the recipients, so the group's
  // error would otherwise hide the one expected here.
  keep.pop_back();
  auto unsigned_ = alice->RekeyCollectionRoleKey(coll, noOwner, nullptr, {pb::READER}, keep, nullptr, {});
  ASSERT_FALSE(unsigned_.has_value());
  EXPECT_TRUE(unsigned_.error().is(ErrOwnerKeyNil));
  // Covers the four failed attempts above.
  EXPECT_EQ(server->Received(pb::REKEY), 0u);

  // The server's check of the new version is still reached with consistent keys.
  EXPECT_TRUE(alice->RekeyCollectionRoleKey(coll, keys, nullptr, {pb::READER}, keep, nullptr, {}).has_value());
  // The same keys a second time: the first rekey took the reader role from version 0 to 1, and
  // this one offers version 1 again.
  auto stale = alice->RekeyCollectionRoleKey(coll, keys, nullptr, {pb::READER}, keep, nullptr, {});
  ASSERT_FALSE(stale.has_value());
  EXPECT_NE(stale.error().message().find("err=VERSION_MISMATCH"), std::string::npos);
}

// Bob's permission request itself succeeds but holds nothing for this collection, so the error
// comes from the lookup in the parsed sets and not from the server.
TEST_F(CollectionKeys, KeysOfACollectionTheUserCannotRead) {
  auto alice = connect(kAlice);
  ID coll = createV1(*alice);
  auto bob = connect(kBob);
  auto keys = bob->GetCollectionKeys(coll);
  ASSERT_FALSE(keys.has_value());
  EXPECT_TRUE(keys.error().is(ErrFailedToParseCollKey));
  EXPECT_EQ(keys.error().message(), "failed to parse collection key for " + coll.UUID());
}

// Checks which listed entry is used for a group, and that each later step of opening it fails with
// its own message.
TEST_F(CollectionKeys, GroupKeyTakesTheFirstEntryAndChecksItsVersion) {
  auto carol = connect(kCarol);
  auto [gid, key] = group(kCarol);
  auto id = *collection::UUIDToID(gid);
  // A second listing of the same group, sealed for a key Carol does not hold.
  auto other = *collection::NewKey(1);
  // The content is a valid group key; only the key it is sealed for is wrong, so unwrapping is the
  // step that fails.
  auto sealed = other.Public()->Wrap(*key->encode());
  store->AddGroupMember(id.str(), 1, kCarol, sealed->wrapped, sealed->keyVersion);
  // Succeeds because the good entry comes first and ends the search, so the unreadable one is not
  // opened.
  auto got = carol->GetGroupKey(id);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Public()->FSRequestKey().public_key(), key->publicRecord().publicKey);

  // An empty id matches no entry, which leads to the answer given after the loop.
  EXPECT_EQ(carol->GetGroupKey(collection::ID{}).error().message(), "GetGroupKey: key not found");

  ID second = *collection::UUIDToID(cryptoservice::NewUUID());
  // Sealed properly for Carol, so that unwrapping and decoding pass and the version check is what
  // refuses it.
  auto mine = user(kCarol).key->Public()->Wrap(*key->encode());
  store->AddGroupMember(second.str(), 4, kCarol, mine->wrapped, mine->keyVersion);  // the key is version 1
  EXPECT_EQ(carol->GetGroupKey(second).error().message(), "GetGroupKey: Version mismatch");

  ID third = *collection::UUIDToID(cryptoservice::NewUUID());
  // The same sealed bytes as before, but now as the first entry for their group, so they are
  // really opened and fail.
  store->AddGroupMember(third.str(), 1, kCarol, sealed->wrapped, sealed->keyVersion);
  EXPECT_EQ(carol->GetGroupKey(third).error().message(), "GetGroupKey: Unwrap");
}

// A history request needs a signing key: without an access key it is not sent, and with an unknown
// role key the server refuses it.
TEST_F(CollectionKeys, HistoriesNeedTheirSigningKeys) {
  auto alice = connect(kAlice);
  ID coll = createV1(*alice);
  auto noAccess = alice->GetACLRoleKeyHistory(coll, std::nullopt, coll, pb::Node::READER, *created->ReaderKey(-1));
  ASSERT_FALSE(noAccess.has_value());
  EXPECT_TRUE(noAccess.error().is(ErrAccessKeyNil));
  // Shows that the missing key was noticed before sending and not reported by the server.
  EXPECT_EQ(server->Received(pb::ACL_KEY_HISTORY), 0u);

  // A role key the server does not know is refused with the request error.
  auto stranger = alice->GetRoleKeyHistory(coll, pb::READER, *collection::NewKey(3));
  ASSERT_FALSE(stranger.has_value());
  // The request error names the method and the status, which is what tells this refusal from a
  // parsing failure.
  EXPECT_NE(stranger.error().message().find("(method=KEY_HISTORY, err=UNAUTHORIZED)"), std::string::npos);
}

// ---- keys to write below a parent ----

class ParentKeys : public testing::StandInWithEntries {
 protected:
  void SetUp() override {
    StandInWithEntries::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so without this check the
    // connection would be tried on a fixture that is half set up.
    if (HasFatalFailure()) return;
    alice = connect(kAlice);
  }

  // A directory made under the parent; its key comes back in dirKey.
  ID subdir(const ID& coll, const PrivateKey& readKey, const SigningKeys& signers, const ID& parent,
            const std::string& parentKey, std::string& dirKey) {
    ID id = testing::NewTestID();
    // A fresh key for the directory, handed back so the test can compare it with the one
    // FetchParentAndKeys opens.
    dirKey = *collection::NewFileKey(kAlice);
    auto made = alice->CreateDir(coll.view(), &readKey, signers, parent.view(), "", parentKey, "Sub", id.view(),
                                 cryptoservice::RandomBytes(32), dirKey);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return id;
  }

  // Stands in for the collections cache: it answers with the same record whatever id is asked for.
  // The record is captured by value and lives as long as the function.
  static CollCacheFn cache(std::shared_ptr<const collection::CollectionI> c) {
    return [c](const ID&) -> Result<std::shared_ptr<const collection::CollectionI>> { return c; };
  }

  std::shared_ptr<Client> alice;
};

// In protocol 1 the reader key and the signature both come from the collection's own key set.
TEST_F(ParentKeys, ProtocolOneWritesWithTheCollectionsKeys) {
  auto coll = init(*alice, 1).AsCollection();
  const auto& keys = *coll->Keys;
  std::string dirKey;
  ID sub = subdir(coll->ID, *keys.ReaderKey(-1), *WriteSignature(keys), coll->RootDirInfo->ID, coll->RootDirInfo->Key,
                  dirKey);
  auto got = alice->FetchParentAndKeys(coll->ID, sub, cache(coll));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Parent->id(), sub.str());
  // Equal only if the wrapped key in the listing was opened with the right reader key.
  EXPECT_EQ(got->ParentKey, dirKey);
  EXPECT_EQ(publicOf(got->ReadKey), publicOf(*keys.ReaderKey(-1)));
  // One signature here, against two for protocol 2.
  EXPECT_EQ(got->SignKeys.size(), 1u);
  ASSERT_FALSE(sent(pb::FETCH_DIR).empty());
  EXPECT_EQ(sent(pb::FETCH_DIR).back().fetch().limit(), 500u);

  auto noReader = std::make_shared<collection::CollectionV1>(*coll);
  // Copying the record copies just the pointer to its keys. A separate key set is needed, or
  // clearing the reader keys would also empty those of coll.
  noReader->Keys = std::make_shared<PermissionKeys>(keys);
  noReader->Keys->ReaderKeys.clear();
  EXPECT_TRUE(alice->FetchParentAndKeys(coll->ID, sub, cache(noReader)).error().is(ErrReaderKeyNil));

  // The error of the lookup has to reach the caller unchanged.
  auto lookupFails = [](const ID&) -> Result<std::shared_ptr<const collection::CollectionI>> {
    return fail("not in the cache");
  };
  EXPECT_EQ(alice->FetchParentAndKeys(coll->ID, sub, lookupFails).error().message(), "not in the cache");
}

// In protocol 2 the keys come from the ACL node that maintains the parent. The directory lies
// right under the root, so that node is the root's.
TEST_F(ParentKeys, ProtocolTwoWritesWithTheMaintainerNodesKeys) {
  auto made = *collection::NewInitCollection(*alice->GetUserKey(), "Team", 2, kAlice);
  auto created = alice->CreateCollectionV2(*made);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  ID coll = (*created)->GetID();
  // Fetched back instead of using the created record, so the ACL tree is the one built from the
  // server's answer.
  auto fetched = alice->FetchCollectionV2(coll, *alice->GetCollectionKeys(coll));
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  // Points into the fetched record, which has to outlive v2 and root.
  const auto* v2 = collection::ToV2(**fetched);
  const auto& root = v2->EffectiveRootDir;
  std::string dirKey;
  ID sub = subdir(coll, *root.Keys->ReaderKey(-1), *ACLNodeWriteSignature(*v2->Keys, *root.Keys, root.ID), root.ID,
                  root.NameKey, dirKey);

  auto got = alice->FetchParentAndKeys(coll, sub, cache(*fetched));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->ParentKey, dirKey);
  EXPECT_EQ(publicOf(got->ReadKey), publicOf(*root.Keys->ReaderKey(-1)));
  // The write is signed with the collection's keys as well as the node's.
  EXPECT_EQ(got->SignKeys.size(), 2u);

  auto withoutNode = std::make_shared<collection::CollectionV2>(*v2);
  // The server still names the maintainer in its listing; only the cached tree no longer has the
  // node.
  withoutNode->ACLTree.clear();
  auto missing = alice->FetchParentAndKeys(coll, sub, cache(withoutNode));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(collection::ErrMaintainerACLNodeMissing));
}

}  // namespace collection_keys_test
}  // namespace zx::csclient
