#include "drive/filesync_daemon/csclient/collections.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/collection/key_test_support.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/request_support.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {
namespace collections_test {

namespace pb = ::collection;

struct RootName : ::testing::Test {
  collection::PrivateKey reader = *collection::NewKey(2);
  collection::PermissionRoleKey keys{{2, reader}};

  pb::FSMessage_RootInfo sealed(std::string_view name) {
    pb::FSMessage_RootInfo r;
    auto w = reader.Public()->Wrap(name);
    EXPECT_TRUE(w.has_value());
    r.mutable_versioned_name()->set_key_version(w->keyVersion);
    r.mutable_versioned_name()->set_content(w->wrapped);
    return r;
  }
  pb::FSMessage_RootInfo plain(std::string name, std::uint64_t dirKeyVersion = 2) {
    pb::FSMessage_RootInfo r;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    r.set_name(std::move(name));
#pragma GCC diagnostic pop
    r.mutable_wrapped_dir_key()->set_key_version(dirKeyVersion);
    return r;
  }
};

TEST_F(RootName, SealedNamesOpenAndPlainNamesMustBeOneSafeFolderName) {
  auto opened = getRootDecryptedName(sealed("Projects"), keys, "u");
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(*opened, "Projects");
  EXPECT_TRUE(getRootDecryptedName(sealed("\xff\xfe"), keys, "u").error().is(ErrCollectionInvalidName));

  struct Case {
    std::string name;
    bool accepted;
  } cases[] = {
      {"Shared stuff", true}, {"Grüße", true},     {"..", false},       {".", false},        {"", false},
      {"a\\b", false},        {"../evil", false},  {"c:", false},       {"tab\there", false}, {"trailing.", false},
      {"trailing ", false},   {"\xc3\x28", false},
  };
  for (const auto& c : cases) {
    auto got = getRootDecryptedName(plain(c.name), keys, "u");
    EXPECT_EQ(got.has_value(), c.accepted) << c.name;
    if (c.accepted && got) {
      EXPECT_EQ(*got, c.name);
    }
  }
  // Without the reader key of the needed version the failure is returned, not the plain text.
  auto missing = getRootDecryptedName(plain("Shared stuff", 9), keys, "u");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(collection::ErrMissingCollRoleKey));
}

TEST_F(RootName, RootDirectoryCarriesItsKeyIdAndVersion) {
  auto root = sealed("Projects");
  std::string dirKey = "encoded-dir-key";
  auto w = collection::WrapFSK(dirKey, *reader.Public());
  ASSERT_TRUE(w.has_value());
  *root.mutable_wrapped_dir_key() = *w;
  root.set_id(std::string(10, 'i'));  // short ids are zero-filled
  root.set_version(std::string(32, 'v'));
  auto info = decryptRootDir(root, keys, "u");
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->Name, "Projects");
  EXPECT_EQ(info->Key, dirKey);
  EXPECT_EQ(info->ID.str(), std::string(10, 'i') + std::string(6, '\0'));
  EXPECT_FALSE(info->IsComplete);
}


// ---- requests against the stand-in ----

const std::string kAlice = "alice@example.test";
const std::string kBob = "bob@example.test";

using testing::publicOf;

class Collections : public testing::StandInFixture {
 protected:
  std::unique_ptr<collection::InitCollectionI> init(Client& c, const std::string& name) {
    auto made = collection::NewInitCollection(*c.GetUserKey(), name, 1, c.GetUserID());
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return made ? std::move(*made) : nullptr;
  }
  std::shared_ptr<collection::CollectionV1> create(Client& c, const std::string& name) {
    auto i = init(c, name);
    auto made = c.CreateCollection(*i);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return made ? *made : nullptr;
  }
};

TEST_F(Collections, TheDefaultCollectionIsCreatedOnceAndFoundByEveryLaterClient) {
  auto first = connect(kAlice);
  auto made = first->FetchDefaultCollection();
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const auto& coll = **made;
  EXPECT_EQ(coll.CollectionName(), "defaultCollection");
  for (auto role : {pb::OWNER, pb::READER, pb::WRITER, pb::ACL_VIEWER, pb::SHARER, pb::LOG_VIEWER})
    EXPECT_NE(coll.Keys->RoleKeys(role), nullptr) << role;
  EXPECT_TRUE(coll.Keys->OwnerKey(-1) && coll.Keys->LogViewerKey(-1) && coll.Keys->SharerKey(-1) &&
              coll.Keys->ACLViewerKey(-1) && coll.Keys->WriterKey(-1) && coll.Keys->ReaderKey(-1));
  EXPECT_EQ(store->DefaultCollection(kAlice), coll.ID.str());
  // Created, then named as the default; the new record is returned without a fetch.
  EXPECT_EQ(server->Received(pb::INIT), 1u);
  EXPECT_EQ(server->Received(pb::SET_DEFAULT_COLLECTION_ID), 1u);
  EXPECT_EQ(server->Received(pb::ROOT_INFO), 0u);

  // A second client of the same user, and the first one again, find that collection.
  auto second = connect(kAlice);
  for (auto* c : {second.get(), first.get()}) {
    auto found = c->FetchDefaultCollection();
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ((*found)->ID, coll.ID);
    EXPECT_EQ((*found)->CollectionName(), "defaultCollection");
    EXPECT_EQ((*found)->RootDirInfo->Key, coll.RootDirInfo->Key);
    EXPECT_EQ((*found)->RootDirInfo->ID, coll.RootDirInfo->ID);
    EXPECT_EQ((*found)->RootDirInfo->Version, coll.RootDirInfo->Version);
    EXPECT_EQ(publicOf(*(*found)->Keys->OwnerKey(-1)), publicOf(*coll.Keys->OwnerKey(-1)));
  }
  EXPECT_EQ(store->CollectionCount(), 1u);
  EXPECT_EQ(server->Received(pb::INIT), 1u);
  EXPECT_EQ(server->Received(pb::SET_DEFAULT_COLLECTION_ID), 1u);

  // Another user gets a default collection of their own.
  auto bob = connect(kBob)->FetchDefaultCollection();
  ASSERT_TRUE(bob.has_value()) << bob.error().message();
  EXPECT_NE((*bob)->ID, coll.ID);
  EXPECT_EQ(store->CollectionCount(), 2u);
}

TEST_F(Collections, OneCollectionIsFetchedWithItsRootAndUsers) {
  auto alice = connect(kAlice);
  auto made = create(*alice, "Projects");
  ASSERT_TRUE(made);

  auto fetched = alice->FetchCollection(made->ID);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  auto v1 = std::dynamic_pointer_cast<collection::CollectionV1>(*fetched);
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->ID, made->ID);
  EXPECT_EQ(v1->CollectionName(), "Projects");
  EXPECT_EQ(v1->RootDirInfo->Key, made->RootDirInfo->Key);
  EXPECT_EQ(v1->RootDirInfo->Version, made->RootDirInfo->Version);
  EXPECT_EQ(v1->Keys->ProtocolVersion, 1u);

  auto users = alice->FetchCollectionUsers(made->ID, v1->Keys->ACLViewerKey(-1));
  ASSERT_TRUE(users.has_value()) << users.error().message();
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].user_id(), kAlice);
  EXPECT_EQ((*users)[0].roles_size(), 6);
  EXPECT_TRUE(alice->FetchCollectionUsers(made->ID, std::nullopt).error().is(ErrACLViewerKeyNil));

  // Keys without a reader key send nothing.
  collection::PermissionKeys noReader = *v1->Keys;
  noReader.ReaderKeys.clear();
  auto before = server->Received(pb::ROOT_INFO);
  EXPECT_TRUE(alice->GetRootDirInfo(made->ID, noReader).error().is(ErrReaderKeyNil));
  EXPECT_EQ(server->Received(pb::ROOT_INFO), before);

  collection::PermissionKeys unknown = *v1->Keys;
  unknown.ProtocolVersion = 7;
  EXPECT_EQ(alice->FetchCollectionWithKeys(made->ID, unknown).error().message(), "not supported protocol version: 7");

  // Refusals: UNAUTHORIZED means no access to the collection, other statuses the request error.
  // (The engine refreshes the user key and sends an UNAUTHORIZED request once more.)
  server->ForceStatus(pb::ROOT_INFO, pb::UNAUTHORIZED, 2);
  EXPECT_TRUE(alice->FetchCollection(made->ID).error().is(ErrUnauthorizedCollAccess));
  server->ForceStatus(pb::LIST_USERS, pb::UNAUTHORIZED, 2);
  EXPECT_TRUE(alice->FetchCollectionUsers(made->ID, v1->Keys->ACLViewerKey(-1)).error().is(ErrUnauthorizedCollAccess));
  server->ForceStatus(pb::ROOT_INFO, pb::SERVER_ERROR, 1);
  auto broken = alice->FetchCollection(made->ID);
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().message().find("(method=ROOT_INFO, err=SERVER_ERROR)"), std::string::npos)
      << broken.error().message();
  server->ForceStatus(pb::DEFAULT_COLLECTION_ID, pb::UNAUTHORIZED, 2);
  EXPECT_TRUE(alice->FetchDefaultCollection().error().is(ErrUnauthorizedCollAccess));
  EXPECT_EQ(store->CollectionCount(), 1u);

  // Bob holds no role in it.
  EXPECT_FALSE(connect(kBob)->FetchCollection(made->ID).has_value());
}

TEST_F(Collections, AProtocolTwoCollectionIsFetchedAsSuchButIsNoDefaultCollection) {
  auto alice = connect(kAlice);
  auto i = collection::NewInitCollection(*alice->GetUserKey(), "Team", 2, kAlice);
  ASSERT_TRUE(i.has_value());
  auto made = alice->CreateCollectionV2(**i);
  ASSERT_TRUE(made.has_value()) << made.error().message();

  auto fetched = alice->FetchCollection((*made)->GetID());
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  ASSERT_NE(collection::ToV2(**fetched), nullptr);
  EXPECT_EQ((*fetched)->CollectionName(), "Team");

  auto req = newClientRequest(*alice, pb::SET_DEFAULT_COLLECTION_ID);
  req.set_collection_id((*made)->GetID().str());
  ASSERT_TRUE(alice->CallAndCheckStatus(req, roleSigner(FSRole::OWNER, *(*made)->Keys->OwnerKey(-1))));
  auto notV1 = alice->FetchDefaultCollection();
  ASSERT_FALSE(notV1.has_value());
  EXPECT_TRUE(notV1.error().is(collection::ErrExpectedCollectionV1));
  EXPECT_EQ(store->CollectionCount(), 1u);
}

TEST_F(Collections, AStatusThisClientDoesNotKnowIsAFailure) {
  auto alice = connect(kAlice);
  auto made = create(*alice, "Projects");
  ASSERT_TRUE(made);
  // Status 27 is not in the schema; it parses as an unknown field beside the default OK.
  auto unlisted = [](const collserver::RequestContext&) {
    pb::FSMessage m;
    m.GetReflection()->MutableUnknownFields(&m)->AddVarint(pb::FSMessage::kStatusFieldNumber, 27);
    return m;
  };
  server->Handle(pb::ROOT_INFO, unlisted);
  server->Handle(pb::ADMIN_GROUP_INFO, unlisted);

  auto fetched = alice->FetchCollection(made->ID);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_NE(fetched.error().message().find("(method=ROOT_INFO, err=27)"), std::string::npos)
      << fetched.error().message();
  auto created = alice->CreateCollection(*init(*alice, "Team"));
  ASSERT_FALSE(created.has_value());
  EXPECT_NE(created.error().message().find("(method=ADMIN_GROUP_INFO, err=27)"), std::string::npos)
      << created.error().message();
  // The admin group is asked once the collection is made; the collection stays.
  EXPECT_EQ(store->CollectionCount(), 2u);

  // Requests sent with Call and read by their own status rules fail the same way.
  server->Handle(pb::SUBSCRIBE, unlisted);
  server->Handle(pb::SUBSCRIBE_ALL, unlisted);
  auto subscribed = alice->Subscribe(made->ID, {}, *made->Keys, false, false, false);
  ASSERT_FALSE(subscribed.has_value());
  EXPECT_NE(subscribed.error().message().find("27"), std::string::npos) << subscribed.error().message();
  auto all = alice->SubscribeAll();
  ASSERT_FALSE(all.has_value());
  EXPECT_NE(all.error().message().find("(method=SUBSCRIBE_ALL, err=27)"), std::string::npos) << all.error().message();
}

TEST_F(Collections, AServerKeptPlainNameIsUsedOnlyAsOneSafeFolderName) {
  auto alice = connect(kAlice);
  auto made = create(*alice, "Projects");
  ASSERT_TRUE(made);
  collection::testing::LogCapture logs;

  store->SetPlainRootName(made->ID.str(), "Plain name");
  auto plain = alice->FetchCollection(made->ID);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ((*plain)->CollectionName(), "Plain name");

  for (std::string bad : {"..", "..\\..\\Windows", "a/b", "con:", "trailing.", "CON", "nul.txt", "COM1", "LPT9.log",
                          "AUX", " "}) {
    store->SetPlainRootName(made->ID.str(), bad);
    auto refused = alice->FetchCollection(made->ID);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_TRUE(refused.error().is(ErrCollectionInvalidName)) << bad;
  }

  // Decrypted and server-kept names stay out of the log.
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find("Plain name"), std::string::npos) << r.message;
    for (const auto& [k, v] : r.fields)
      EXPECT_EQ(collection::testing::fieldText(r, k).find("Plain name"), std::string::npos) << k;
  }
}

TEST_F(Collections, EveryKeySetIsFetchedAndTheOutcomeLoggedOnce) {
  auto alice = connect(kAlice);
  auto a = create(*alice, "Projects");
  auto b = create(*alice, "Photos");
  ASSERT_TRUE(a && b);
  collection::testing::LogCapture logs;

  auto sets = alice->FetchCollections(false);
  ASSERT_TRUE(sets.has_value()) << sets.error().message();
  ASSERT_EQ(sets->size(), 2u);
  EXPECT_EQ(publicOf(*sets->at(a->ID).ReaderKey(-1)), publicOf(*a->Keys->ReaderKey(-1)));
  EXPECT_EQ(publicOf(*sets->at(b->ID).OwnerKey(-1)), publicOf(*b->Keys->OwnerKey(-1)));
  auto done = logs.withMessage("fetch collections completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].level, logging::Level::Info);
  using collection::testing::fieldText;
  EXPECT_EQ(fieldText(done[0], "event"), "fetch_collections_done");
  EXPECT_EQ(fieldText(done[0], "status"), "success");
  EXPECT_EQ(fieldText(done[0], "userID"), kAlice);
  EXPECT_EQ(fieldText(done[0], "linkedCollectionsOnly"), "false");
  EXPECT_EQ(fieldText(done[0], "roleCount"), "12");
  EXPECT_EQ(fieldText(done[0], "collectionCount"), "2");
  for (auto field : {"elapsedMs", "permissionsElapsedMs", "parseElapsedMs"})
    EXPECT_NE(fieldText(done[0], field), "<absent>") << field;

  // Only those linked from the default collection: there is none yet.
  auto linked = alice->FetchCollections(true);
  ASSERT_TRUE(linked.has_value()) << linked.error().message();
  EXPECT_TRUE(linked->empty());

  server->ForceStatus(pb::PERMISSIONS, pb::SERVER_ERROR, 1);
  auto failed = alice->FetchCollections(false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("(method=PERMISSIONS, err=SERVER_ERROR)"), std::string::npos);
  auto failures = logs.withMessage("fetch collections failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].level, logging::Level::Error);
  EXPECT_EQ(fieldText(failures[0], "status"), "failed");
  EXPECT_EQ(fieldText(failures[0], "parseElapsedMs"), "<absent>");
  EXPECT_NE(fieldText(failures[0], "error"), "<absent>");
}

}  // namespace collections_test
}  // namespace zx::csclient
