#include "drive/cli/upload/session.hpp"

#include <gtest/gtest.h>

#include "common/utf8.hpp"
#include "drive/cli/upload/test_world.hpp"
#include "standins/collection_server/collection_store.hpp"

namespace zx::cli::upload {
namespace {

using testing::kUser;

class SessionTest : public testing::UploadWorld {
 protected:
  Result<std::unique_ptr<Session>> session(const std::string& dest, bool create, bool localSync = true,
                                           const std::string& user = kUser) {
    return NewSession(with_cancel(Context()), *config, user, dest, create, localSync, "abcde", 4);
  }
  // A new protocol-2 collection of that name, linked into the default collection under `link`.
  std::shared_ptr<collection::CollectionV2> collectionLinkedAs(const std::string& name, const std::string& link) {
    auto made = createCollection(*ws()->GetUserKey(), *ws(), name);
    EXPECT_TRUE(made) << made.error().message();
    if (!made) return nullptr;
    if (!link.empty()) {
      auto def = defaultCollection();
      const auto& root = *def->RootDirInfo;
      EXPECT_TRUE(ws()->CreateLink(def->ID, (*made)->GetID(), *def->Keys, root.ID, root.Version, root.Key, link,
                                   *collection::NewID(), *collection::NewVer()));
    }
    return *made;
  }
};

TEST_F(SessionTest, TheDefaultCollectionTakesTheUploadAndTheUserIsFoundInAnyCase) {
  put("docs/a.txt", "alpha");
  auto s = session("", false, true, utf8::ToLower(kUser) == kUser ? "Uploader@Zembrix.Test" : kUser);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->Uploader->Execute("abcde", {dir / "docs"}, {}, true, false));
  (*s)->Teardown(kUser);
  EXPECT_EQ(serverTree(*defaultCollection()).at("docs/a.txt"), "alpha");
}

TEST_F(SessionTest, AMissingTargetIsCreatedAsALinkedProtocolTwoCollectionOnlyWhenAsked) {
  auto without = session("Projects", false);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().message(), "target coll with name Projects not found");

  put("work/plan.txt", "plan");
  const auto before = server->Collections().CollectionCount();
  auto s = session("Projects", true, false);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->Uploader->Execute("abcde", {dir / "work"}, {}, false, false));
  (*s)->Teardown(kUser);
  EXPECT_EQ(server->Collections().CollectionCount(), before + 1);

  // Linked under its name in the default collection's root; the link leads to the upload.
  auto link = serverEntry(*defaultCollection(), "Projects");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Type, "LINK");
  auto target = ws()->FetchCollection(link->LinkedCollectionID);
  ASSERT_TRUE(target);
  EXPECT_EQ((*target)->ProtocolVersion(), 2u);
  EXPECT_EQ(serverTree(**target).at("work/plan.txt"), "plan");
  // Asked to keep the collection and the new folder off local sync.
  auto stops = daemon.syncStops();
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0][1].second, (*target)->GetID().URLEncode());

  // Found again by its name: nothing new is made and the daemon is not asked again.
  auto again = session("Projects", true, false);
  ASSERT_TRUE(again) << again.error().message();
  (*again)->Teardown(kUser);
  EXPECT_EQ(server->Collections().CollectionCount(), before + 1);
  EXPECT_EQ(daemon.syncStops().size(), 2u);
}

TEST_F(SessionTest, ARefusedLocalSyncRequestFailsTheNewTargetBeforeItIsLinked) {
  daemon.syncStopStatus = 404;
  auto s = session("Unlinked", true, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "404 Not Found");
  EXPECT_FALSE(serverEntry(*defaultCollection(), "Unlinked"));
}

TEST_F(SessionTest, CollectionsAreSearchedBeforeLinksAndLinksByTheirOwnName) {
  auto alpha = collectionLinkedAs("Alpha", "Beta");
  auto beta = collectionLinkedAs("Beta", "");
  ASSERT_TRUE(alpha && beta);
  auto ctx = Context();
  auto byLink = getTargetCollection(ctx, *ws(), "Beta", true);  // only linked ones: Beta is not
  ASSERT_TRUE(byLink) << byLink.error().message();
  EXPECT_EQ((*byLink)->GetID(), alpha->GetID());
  auto byName = getTargetCollection(ctx, *ws(), "Beta", false);
  ASSERT_TRUE(byName) << byName.error().message();
  EXPECT_EQ((*byName)->GetID(), beta->GetID());
  auto cancelled = with_cancel(ctx);
  cancelled.cancel();
  EXPECT_FALSE(getTargetCollection(cancelled.ctx, *ws(), "Beta", false));
}

TEST_F(SessionTest, WhatStopsASessionBeforeItStarts) {
  auto stranger = session("", false, true, "nobody@zembrix.test");
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().message(), "user nobody@zembrix.test not found");

  daemon.pingStatus = 503;
  auto down = session("", false);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "503 Service Unavailable");

  crypto->Stop();
  EXPECT_FALSE(PingDriveAndCryptoDaemons(*config));
}

TEST(IsNameSanitized, RefusesUnsafeAndNeverUploadedNames) {
  struct Case {
    std::string name;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{{"Projects", ""},
                                         {"a:b", "a:b contains :"},
                                         {"trailing ", "trailing  contains trailing spaces"},
                                         {"desktop.ini", "unsupported upload name: desktop.ini"},
                                         {"~$draft.docx", "unsupported upload name: ~$draft.docx"}}) {
    auto st = IsNameSanitized(c.name);
    EXPECT_EQ(st ? "" : st.error().message(), c.err) << c.name;
  }
}

}  // namespace
}  // namespace zx::cli::upload
