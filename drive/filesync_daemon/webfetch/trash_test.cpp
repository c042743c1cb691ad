// The trash of a user brought up against the stand-ins.

#include "drive/filesync_daemon/webfetch/trash.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/webfetch/user_fixture.hpp"

namespace zx::webfetch {
namespace {

namespace pb = ::collection;

// Adds a lookup by id to the brought-up user. Ids are compared in standard base64, so an entry
// written in the URL alphabet could be missed, which makes each successful lookup a check of the
// encoding too.
class Trash : public testing::BroughtUpUser {
 protected:
  // The pointer leads into `entries`, so that vector must outlive it; null means the id is not
  // listed.
  const TrashEntry* find(const std::vector<TrashEntry>& entries, const ID& id) {
    for (const auto& e : entries)
      if (e.ID == base64::encode(id.view())) return &e;
    return nullptr;
  }
};

TEST_F(Trash, ListsDeletedEntriesOfBothProtocolsWithPlainNamesAndStandardBase64Ids) {
  // With nothing deleted the answer must be an empty JSON array, not an error or null.
  EXPECT_EQ(nlohmann::ordered_json(*FetchDeletedEntities(*user)), nlohmann::ordered_json::array());

  const ID docs = mkdir(dc(), root(), "Docs");
  const ID file = touch(dc(), docs, "old.txt");
  const ID kept = touch(dc(), docs, "kept.txt");
  auto v2 = newV2("Team");
  ASSERT_TRUE(v2);
  const ID plan = touch(v2->GetID(), v2->RootNodeID(), "plan.txt");
  // The file is deleted before the directory around it, so each is deleted by a request of its
  // own.
  ASSERT_TRUE(DeleteID(*ws, pb::FILE, false, dc(), file));
  ASSERT_TRUE(DeleteID(*ws, pb::DIR, false, dc(), docs));
  ASSERT_TRUE(DeleteID(*ws, pb::FILE, false, v2->GetID(), plan));

  auto trash = FetchDeletedEntities(*user);
  ASSERT_TRUE(trash) << trash.error().message();
  const auto* old = find(*trash, file);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Name, "old.txt");
  EXPECT_EQ(old->Type, "FILE");
  EXPECT_EQ(old->CollectionID, base64::encode(dc().view()));
  EXPECT_EQ(old->ParentID, base64::encode(docs.view()));
  EXPECT_EQ(old->DeletedBy, user->UID());
  EXPECT_GT(old->DeletedAt, 0u);
  const auto* dir = find(*trash, docs);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->Name, "Docs");
  EXPECT_EQ(dir->Type, "DIR");
  const auto* inV2 = find(*trash, plan);
  ASSERT_TRUE(inV2);
  EXPECT_EQ(inV2->Name, "plan.txt");
  // kept.txt lost its parent directory but was never deleted itself, so it must not show up as an
  // entry.
  EXPECT_FALSE(find(*trash, kept));

  // Entries that are not access-control nodes carry no rights.
  auto j = nlohmann::ordered_json(*old);
  EXPECT_TRUE(j["acl"]["grantees"].is_null());
  EXPECT_FALSE(j["acl"]["reader"].get<bool>());
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Comparing vectors checks the order of the keys as well as their names, since items() walks an
  // ordered_json as it was filled.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "id", "coll_id", "type", "acl", "deleted_at", "parent_id",
                                            "deleted_by"}));
}

// A directory deleted and then made an access-control node on the server: the user's cached tree
// has never seen the node, so its keys come from the node's own deleted record.
TEST_F(Trash, ADeletedACLNodeMissingFromTheTreeIsDescribedByItsOwnRecord) {
  auto v2 = newV2("Team");
  ASSERT_TRUE(v2);
  const ID collID = v2->GetID();
  // Asked for before the node exists, so that the tree the user holds for this collection predates
  // it.
  ASSERT_TRUE(user->Collection(collID));
  auto nodeKeys = collection::NewACLPermission();
  ASSERT_TRUE(nodeKeys);
  // Standard base64 of these bytes is made of '+' and '/'.
  std::array<std::uint8_t, 16> bytes;
  bytes.fill(0xFB);
  bytes[15] = 0xFF;
  const ID secret{bytes};
  const auto version = *collection::NewVer();
  const auto dirKey = *collection::NewFileKey(user->UID());
  const auto nodeReader = *(*nodeKeys)->ReaderKey(-1);
  // The directory key is wrapped for the node's own reader key instead of the parent's, matching
  // the record that putACLNode stores below.
  createDirWithKey(collID, v2->RootNodeID(), "Secret", secret, version, dirKey, &nodeReader);
  ASSERT_TRUE(DeleteID(*ws, pb::DIR, false, collID, secret));
  auto perms = (*nodeKeys)->ToNodePermissions(user->UID());
  ASSERT_TRUE(perms);
  putACLNode(collID, secret, v2->RootNodeID(), version, **nodeKeys, *perms, "Secret", dirKey);

  auto trash = FetchDeletedEntities(*user);
  ASSERT_TRUE(trash) << trash.error().message();
  const auto* node = find(*trash, secret);
  ASSERT_TRUE(node);
  // Three bytes FB FB FB split into the six-bit values 62, 63, 47, 59, which read "+/v7". Five
  // such groups use up 15 bytes, and the last byte FF gives 63 and 48, "/w", with two signs of
  // padding. The URL alphabet would start with "-_" instead.
  EXPECT_EQ(node->ID, "+/v7+/v7+/v7+/v7+/v7/w==");
  EXPECT_EQ(node->Name, "Secret");
  EXPECT_EQ(node->Type, "DIR");
  // The rights carry the node's id in its URL form, unlike the entry's own ID above.
  EXPECT_EQ(node->ACL.NodeID, secret.URLEncode());
  // putACLNode granted the user every access-control role, so each right must be set.
  EXPECT_TRUE(node->ACL.Reader && node->ACL.Writer && node->ACL.ACLReader && node->ACL.ACLWriter && node->ACL.Shareable);
  EXPECT_TRUE(node->ACL.Grantees.contains(user->UID()));
}

TEST_F(Trash, NeverListsLinks) {
  auto shared = newV2("Shared");
  ASSERT_TRUE(shared);
  ASSERT_TRUE(CreateLink(*user->CSConfig(), user->UID(), user->UserKey(), deviceKey(), shared->GetID(), "Shared"));
  auto links = ws->FindLinks(shared->GetID(), *user->DefaultCollection());
  ASSERT_TRUE(links && links->size() == 1u);
  const ID link = collection::ToID(links->front().id());
  ASSERT_TRUE(DeleteID(*ws, pb::LINK, false, dc(), link));
  auto raw = ws->FetchDeletedEntries();
  ASSERT_TRUE(raw);
  // The server does report the deleted link. Without this check the empty trash below could just
  // mean that there was nothing to filter out.
  ASSERT_EQ(raw->size(), 1u);

  auto trash = FetchDeletedEntities(*user);
  ASSERT_TRUE(trash) << trash.error().message();
  EXPECT_TRUE(trash->empty());
}

}  // namespace
}  // namespace zx::webfetch
