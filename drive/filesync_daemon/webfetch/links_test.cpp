// Links, reachable collections and collection information for a user brought up against the
// stand-ins.

#include "drive/filesync_daemon/webfetch/links.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/csclient/config.hpp"
#include "drive/filesync_daemon/webfetch/browse.hpp"
#include "drive/filesync_daemon/webfetch/collection_info.hpp"
#include "drive/filesync_daemon/webfetch/user_fixture.hpp"
#include "standins/collection_server/collection_store.hpp"

namespace zx::webfetch {
namespace {

namespace pb = ::collection;

// Adds a mail collection and two helpers to the brought-up user. newV1 only creates a collection
// through ws, while cached makes the user load one, so a test chooses what the user already holds
// before it asks for a listing.
class Links : public testing::BroughtUpUser {
 protected:
  // The user's mail collection: a protocol-1 collection that the account names as such.
  void beforeBringUp() override {
    csclient::CSConfig cs(*config);
    auto client = csclient::NewWS(cs, kUserID, uks->GetUserKey(kUserID, kUserID), deviceKey());
    ASSERT_TRUE(client) << client.error().message();
    auto init = collection::NewInitCollection(*uks->GetUserKey(kUserID, kUserID), "Mail", 1, kUserID);
    ASSERT_TRUE(init);
    // ASSERT_TRUE returns from the function on failure, so the client is stopped before the result
    // is checked. Otherwise a failed create would leave it running.
    auto made = (*client)->CreateCollection(**init);
    (*client)->Stop();
    ASSERT_TRUE(made) << made.error().message();
    mail = (*made)->ID;
    // The account names its mail collection by UUID text, while the listings below give ids in
    // base64url, which is why the tests compare with mail.URLEncode().
    crypto->UpdateWorld([&](cryptoservice::World& w) { w.users[0].mailCID = mail.UUID(); });
  }

  ID newV1(const std::string& name) {
    auto init = collection::NewInitCollection(*user->UserKey(), name, 1, user->UID());
    EXPECT_TRUE(init);
    auto made = ws->CreateCollection(**init);
    // A fatal assertion needs a function returning void. Here a failed create is only recorded,
    // and the caller carries on with an empty ID.
    EXPECT_TRUE(made) << made.error().message();
    return made ? (*made)->ID : ID{};
  }
  // The user's collections monitor fetches the collection and holds it from now on.
  void cached(const ID& id) {
    auto c = user->Collection(id);
    ASSERT_TRUE(c) << c.error().message();
  }

  ID mail;
};

TEST_F(Links, PagesFromSequenceZeroNameTheRootAsParentOfARootLink) {
  auto a = newV2("Alpha");
  auto b = newV2("Beta");
  ASSERT_TRUE(a && b);
  const ID linkA = link(a->GetID(), "Alpha");
  const ID linkB = link(b->GetID(), "Beta");
  // With one link to a page, two links take two requests: the first answer has HasMore set, the
  // second does not, and the loop ends with pages at 1.
  standIn->Collections().SetLinkPageSize(1);

  std::vector<LinkEntry> seen;
  std::uint64_t seq = 0;
  for (int pages = 0;; ++pages) {
    // Bounds the loop, so a NextSeq that does not advance fails the test instead of hanging it.
    ASSERT_LT(pages, 5);
    auto page = ListLinks(*user, seq);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->DefaultCollectionID, dc().URLEncode());
    seen.insert(seen.end(), page->Links.begin(), page->Links.end());
    if (!page->HasMore) {
      EXPECT_EQ(pages, 1);
      break;
    }
    seq = page->NextSeq;
  }
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& l : seen) EXPECT_EQ(l.ParentID, root().URLEncode());
  // The entries are expected in the order in which the links were made, Alpha before Beta.
  EXPECT_EQ(seen[0].LinkID, linkA.URLEncode());
  EXPECT_EQ(seen[0].LinkedCollectionID, a->GetID().URLEncode());
  EXPECT_EQ(seen[1].LinkID, linkB.URLEncode());
  ASSERT_FALSE(received(pb::LIST_LINKS).empty());
  EXPECT_EQ(received(pb::LIST_LINKS).front().seq(), 0u);

  auto found = FetchLinks(*user, b->GetID());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->ID, linkB.URLEncode());
  EXPECT_EQ(found->ParentID, root().URLEncode());
  EXPECT_EQ(found->DefaultCollectionID, dc().URLEncode());

  // A fresh id has no link, which must be an error and not an empty result. The message names the
  // id as UUID text, unlike the base64url fields checked above.
  const ID unknown = *collection::NewID();
  auto none = FetchLinks(*user, unknown);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no links found for linked collection " + unknown.UUID());
}

TEST_F(Links, NoLinksIsAnEmptyList) {
  auto page = ListLinks(*user, 0);
  ASSERT_TRUE(page) << page.error().message();
  nlohmann::ordered_json j = *page;
  // Comparing the dumped text of ordered JSON checks the order of the keys as well as their
  // values. next_seq is taken from the page itself, so its value is not fixed here.
  EXPECT_EQ(j.dump(), nlohmann::ordered_json({{"default_collid", dc().URLEncode()},
                                              {"links", nlohmann::ordered_json::array()},
                                              {"has_more", false},
                                              {"next_seq", page->NextSeq}})
                          .dump());
}

TEST_F(Links, SharedCollectionsListEachOnceAndNeverTheMailCollection) {
  // The user will hold one collection with two links, one with no link and the mail collection.
  // The listing has to merge the first, keep the second and drop the third.
  auto twice = newV2("Twice");
  ASSERT_TRUE(twice);
  const ID first = link(twice->GetID(), "First name");
  link(twice->GetID(), "Second name");
  const ID plain = newV1("Plain");
  cached(plain);
  cached(mail);
  cached(twice->GetID());

  auto listed = FetchSharedCollections(*user, false);
  ASSERT_TRUE(listed) << listed.error().message();
  std::map<std::string, collection::SharedCollection> byID;
  // emplace reports false when the id is already in the map, which is how a collection listed once
  // for each link would show up.
  for (const auto& s : *listed) EXPECT_TRUE(byID.emplace(s.ID, s).second) << "listed twice: " << s.ID;
  EXPECT_FALSE(byID.contains(mail.URLEncode()));
  EXPECT_FALSE(byID.contains(dc().URLEncode()));
  ASSERT_TRUE(byID.contains(twice->GetID().URLEncode()));
  const auto& linked = byID[twice->GetID().URLEncode()];
  EXPECT_TRUE(linked.Linked);
  // Which of the two links stands for the collection is left open: a link id that is not empty is
  // enough.
  EXPECT_TRUE(linked.LinkID == first.URLEncode() || !linked.LinkID.empty());
  ASSERT_TRUE(byID.contains(plain.URLEncode()));
  const auto& unlinked = byID[plain.URLEncode()];
  EXPECT_EQ(unlinked.Name, "Plain");
  auto j = nlohmann::json::parse(unlinked.MarshalJSON());
  // A collection without a link has no path to show, so path is null, while linkid is an empty
  // string.
  EXPECT_TRUE(j["path"].is_null());
  EXPECT_EQ(j["linkid"], "");

  // The flag alone decides whether the default collection is listed: the call with false above
  // must leave it out.
  auto withDefault = FetchSharedCollections(*user, true);
  ASSERT_TRUE(withDefault);
  bool hasDefault = false;
  for (const auto& s : *withDefault) hasDefault = hasDefault || s.ID == dc().URLEncode();
  EXPECT_TRUE(hasDefault);
}

TEST_F(Links, CollectionInfoWithoutTheACLViewerKeyHasNoUsers) {
  const ID coll = newV1("Team");
  cached(coll);
  auto full = FetchCollectionInfo(*user, coll);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_TRUE(full->Owner && full->Reader && full->ACLViewer && full->Subscribed);
  EXPECT_EQ(full->CollectionProtocolVersion, 1u);
  // Nobody else was invited, so the creator is the single user listed, with OWNER among the
  // permissions.
  ASSERT_EQ(full->SharedWith.size(), 1u);
  EXPECT_EQ(full->SharedWith[0].ID, user->UID());
  ASSERT_TRUE(full->SharedWith[0].Permissions);
  EXPECT_NE(std::find(full->SharedWith[0].Permissions->begin(), full->SharedWith[0].Permissions->end(), "OWNER"),
            full->SharedWith[0].Permissions->end());

  // The same collection held without the ACL_VIEWER key.
  auto held = user->Collection(coll);
  ASSERT_TRUE(held);
  auto copy = std::make_shared<collection::CollectionV1>(*collection::ToV1(**held));
  // Copying the collection copies only the pointer to its keys. The keys need a copy of their own,
  // or clearing them would also strip the collection that is still held.
  copy->Keys = std::make_shared<collection::PermissionKeys>(*copy->Keys);
  copy->Keys->ACLViewerKeys.clear();
  user->UpdateCollection(copy);
  const auto asked = received(pb::LIST_USERS).size();
  auto limited = FetchCollectionInfo(*user, coll);
  ASSERT_TRUE(limited) << limited.error().message();
  EXPECT_FALSE(limited->ACLViewer);
  EXPECT_TRUE(limited->Subscribed);
  EXPECT_EQ(nlohmann::ordered_json(*limited)["sharedwith"], nlohmann::ordered_json::array());
  // Without the key the user list is not even requested: the count of LIST_USERS is the same as
  // before the call.
  EXPECT_EQ(received(pb::LIST_USERS).size(), asked);
}

TEST_F(Links, AnUnauthorizedAnswerAfterARekeyRefreshesTheCollectionOnce) {
  const ID coll = newV1("Rekeyed");
  cached(coll);
  auto before = user->Collection(coll);
  ASSERT_TRUE(before);
  // Keeps the collection as it was before the rekey, to be put back into the cache later.
  const auto stale = *before;
  auto keys = *stale->GetKeys();
  ASSERT_TRUE(ws->RekeyCollectionRoleKey(coll, keys, nullptr, {pb::ACL_VIEWER},
                                         {collection::SharedCollectionRecipient{user->UID(), {pb::ACL_VIEWER}, false, user->UserKey()}},
                                         nullptr, {}));
  // The monitor may take the new keys itself when told of the rekey; the cache then gets the old ones back.
  const auto oldVersion = keys.ACLViewerKey(-1)->Version();
  // The outcome of the wait is not checked, because the old collection is put back either way.
  // Waiting first gives the monitor's own update time to land, so that it does not replace the old
  // copy afterwards.
  zx::testing::WaitFor(
      [&] {
        auto now = user->Collection(coll);
        return now && (*now)->GetKeys()->ACLViewerKey(-1)->Version() > oldVersion;
      },
      std::chrono::seconds(3));
  user->UpdateCollection(stale);
  const auto asked = received(pb::LIST_USERS).size();
  auto info = FetchCollectionInfo(*user, coll);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->ACLViewer);
  EXPECT_FALSE(info->SharedWith.empty());
  // The stale request (which the transport sends once more after refreshing the key source) and
  // one with the refreshed keys; no further refresh.
  EXPECT_EQ(received(pb::LIST_USERS).size(), asked + 3);
  auto after = user->Collection(coll);
  ASSERT_TRUE(after);
  // The cache must end up with the new keys. One rekey raises the version by one, so version 1,
  // for example, would become 2.
  EXPECT_EQ((*after)->GetKeys()->ACLViewerKey(-1)->Version(), oldVersion + 1);
}

}  // namespace
}  // namespace zx::webfetch
