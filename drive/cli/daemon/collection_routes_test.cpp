// The collection, link and trash listings over HTTP, for a user of the real user store against
// the stand-ins.

#include <gtest/gtest.h>

#include <atomic>

#include "common/base64.hpp"
#include "drive/cli/daemon/user_daemon_fixture.hpp"
#include "drive/filesync_daemon/webfetch/entries.hpp"
#include "proto/collections.pb.h"

namespace zx::daemon {
namespace {

using collection::ID;

// The tests read through HTTP but prepare their data with the fixture's helpers or direct calls,
// so a listing is checked against state that its own route did not create.
class CollectionRoutes : public testing::UserDaemon {
 protected:
  // A fatal assertion cannot be used in a function that returns a value, so a bad status is
  // recorded as a failure and null JSON is returned for the caller's checks to trip over.
  nlohmann::json putJSON(const std::string& path, const Fields& fields) {
    auto res = put(path, fields);
    EXPECT_EQ(res.result_int(), 200) << path << ": " << res.body();
    return res.result_int() == 200 ? nlohmann::json::parse(res.body()) : nlohmann::json();
  }
};

TEST_F(CollectionRoutes, CollectionsAndTheLinksThatLeadToThem) {
  auto shared = newV2("Shared");
  ASSERT_TRUE(shared);
  const ID sharedID = shared->GetID();
  const ID linkID = link(sharedID, "Shared");
  {
    // The manager is shared with the daemon, so its map is changed under its lock. The inner block
    // releases the lock before the first request, whose handler asks the same manager.
    std::lock_guard lock(manager->mu);
    manager->nodeStores[dc()] = nullptr;  // only the default collection's syncer runs
  }

  const auto all = putJSON("/collection/list", {{"uid", kUserID}});
  ASSERT_TRUE(all.is_array());
  std::map<std::string, bool> subscribed;
  for (const auto& c : all) subscribed[c["id"]] = c["subscribed"];
  EXPECT_EQ(subscribed[dc().URLEncode()], true);
  // The shared collection has no entry in the manager, so it is listed but not marked as
  // subscribed.
  EXPECT_EQ(subscribed[sharedID.URLEncode()], false);

  const auto reachable = putJSON("/collections/shared/list", {{"uid", kUserID}});
  // The default collection must not be in this list: only what is reached through a link counts
  // here.
  ASSERT_EQ(reachable.size(), 1u) << reachable.dump();
  EXPECT_EQ(reachable[0]["id"], sharedID.URLEncode());
  EXPECT_EQ(reachable[0]["linked"], true);
  EXPECT_EQ(reachable[0]["linkid"], linkID.URLEncode());

  const auto info = putJSON("/collection/info", {{"uid", kUserID}, {"collid", dc().URLEncode()}});
  EXPECT_EQ(info["collid"], dc().URLEncode());
  // The two kinds of collection are told apart by this number: 1 for the default one here, and 2
  // for the one created by newV2 and reached through the link below.
  EXPECT_EQ(info["coll_protocol_version"], 1);
  EXPECT_TRUE(info["sharedwith"].is_array());
  const auto viaLink = putJSON("/link/info", {{"uid", kUserID}, {"linkid", linkID.URLEncode()}});
  EXPECT_EQ(viaLink["collid"], sharedID.URLEncode());
  EXPECT_EQ(viaLink["coll_protocol_version"], 2);

  const auto found = putJSON("/link/find", {{"uid", kUserID}, {"linked_collid", sharedID.URLEncode()}});
  EXPECT_EQ(found["id"], linkID.URLEncode());
  EXPECT_EQ(found["parentID"], root().URLEncode());
  // Nothing links to the default collection, which is an error on this route and not an empty
  // answer. The message gives the id as a UUID although the request sent base64url.
  auto none = put("/link/find", {{"uid", kUserID}, {"linked_collid", dc().URLEncode()}});
  EXPECT_EQ(none.result_int(), 500);
  EXPECT_EQ(none.body(), "no links found for linked collection " + dc().UUID() + "\n");

  // A malformed cursor starts from the beginning.
  const auto links = putJSON("/links/list", {{"uid", kUserID}, {"next_seq", "x"}});
  ASSERT_EQ(links["links"].size(), 1u);
  EXPECT_EQ(links["links"][0]["link_id"], linkID.URLEncode());
  EXPECT_EQ(links["links"][0]["parent_id"], root().URLEncode());
  EXPECT_EQ(links["has_more"], false);
}

TEST_F(CollectionRoutes, TheTrashListsDeletedFilesWithStandardBase64Ids) {
  // Run before anything is deleted, to pin down that an empty trash is an empty array and not
  // null.
  EXPECT_EQ(put("/collections/trash/list", {{"uid", kUserID}}).body(), "[]\n");
  const ID file = touch(dc(), root(), "old.txt");
  // Deletes through the web-fetch layer and not through a route, so that only the listing is under
  // test.
  ASSERT_TRUE(webfetch::DeleteID(*ws, ::collection::FILE, false, dc(), file));

  const auto trash = putJSON("/collections/trash/list", {{"uid", kUserID}});
  ASSERT_EQ(trash.size(), 1u) << trash.dump();
  EXPECT_EQ(trash[0]["name"], "old.txt");
  // Standard base64 here, unlike the other listings, which use the URL-safe form. An id whose
  // encoding contains + or / would differ between the two.
  EXPECT_EQ(trash[0]["id"], base64::encode(file.view()));
  EXPECT_EQ(trash[0]["coll_id"], base64::encode(dc().view()));
  EXPECT_EQ(trash[0]["type"], "FILE");
}

TEST_F(CollectionRoutes, InvitationsAreListedWithTheirNamesUnwrappedAndUnreadableOnesLeftOut) {
  // Sealed with the user's own public key, so the daemon can unwrap this name with the matching
  // private key.
  auto sealed = user->UserKey()->Public()->Wrap("Team Files");
  ASSERT_TRUE(sealed);
  // Three bytes of 0xfb encode as "+/v7" in standard base64 and as "-_v7" in the URL-safe form, so
  // using the wrong variant would show. At 20 bytes it also exceeds the 16 of a UUID.
  const std::string shareID(20, '\xfb');  // longer than an id, and not plain base64url text
  std::atomic<bool> offered = false;
  standIn->Server().Handle(::collection::FETCH_SHARES, [&](const collserver::RequestContext&) {
    auto answer = collserver::StatusAnswer(::collection::OK);
    // The first call is answered with success and no shares, which the route must turn into an
    // empty array.
    if (!offered) return answer;
    auto* readable = answer.add_shares();
    readable->set_id(shareID);
    readable->set_collection_id(dc().str());
    readable->set_enc_collection_name(sealed->wrapped);
    readable->set_user_key_version(sealed->keyVersion);
    readable->set_sharer_id("bob@zembrix.test");
    readable->add_roles()->set_role(::collection::READER);
    // The same role as the one before, with the view-only flag added. The pair shows that the flag
    // alone turns READER into VIEWER in the output.
    auto* viewOnly = readable->add_roles();
    viewOnly->set_role(::collection::READER);
    viewOnly->set_view_only(true);
    readable->add_acl_roles(::collection::Node::ACL_READER);
    // This name cannot be unwrapped. The invitation has to be dropped without failing the request
    // or hiding the readable one.
    auto* unreadable = answer.add_shares();
    unreadable->set_id(collection::NewID()->str());
    unreadable->set_collection_id(collection::NewID()->str());
    unreadable->set_enc_collection_name("not sealed for this user");
    return answer;
  });
  EXPECT_EQ(put("/shared/list", {{"uid", kUserID}}).body(), "[]\n") << "no invitation is an empty list";
  offered = true;
  const auto shares = putJSON("/shared/list", {{"uid", kUserID}});
  // Two invitations were offered and one is expected, so the unreadable one was skipped and not
  // shown with an empty name.
  ASSERT_EQ(shares.size(), 1u) << shares.dump();
  EXPECT_EQ(shares[0]["name"], "Team Files");
  EXPECT_EQ(shares[0]["shareid"], base64::encode(shareID, base64::Variant::url));
  EXPECT_EQ(shares[0]["collid"], dc().URLEncode());
  EXPECT_EQ(shares[0]["sharerid"], "bob@zembrix.test");
  EXPECT_EQ(shares[0]["permissions"], nlohmann::json({"READER", "VIEWER"}));
  EXPECT_EQ(shares[0]["acl_roles"], nlohmann::json({"ACL_READER"}));
  EXPECT_EQ(shares[0]["sync_by_default"], false);
}

// A user whose id holds a capital beyond ASCII: the user store and the routes lower-case it
// alike, so the user is reached whatever the letter case the caller writes.
class NonASCIIUserID : public testing::UserDaemon {
 protected:
  // Set in the constructor because GoogleTest runs it before SetUp, so the extra user is known by
  // the time the fixture's set-up begins.
  NonASCIIUserID() { otherUsers = {"Élise@zembrix.test"}; }
};

TEST_F(NonASCIIUserID, TheRoutesReachTheUserInAnyLetterCase) {
  // The extra user may not be ready when the test starts, so this polls for up to 30 seconds until
  // the store returns the user and the sync manager is ready. A failed lookup just means another
  // try.
  ASSERT_TRUE(zx::testing::WaitFor(
      [&] {
        auto got = store->GetUser("Élise@zembrix.test");
        return got && (*got)->SyncManagerReady();
      },
      std::chrono::seconds(30)));
  // The first letter is two bytes in UTF-8, C3 89 as a capital and C3 A9 in lower case.
  // Lower-casing only ASCII would leave the capital as it is, and the spellings would then name
  // different users.
  for (const char* uid : {"Élise@zembrix.test", "élise@zembrix.test", "ÉLISE@ZEMBRIX.TEST"}) {
    auto res = put("/collection/list", {{"uid", uid}});
    EXPECT_EQ(res.result_int(), 200) << uid << ": " << res.body();
  }
}

}  // namespace
}  // namespace zx::daemon
