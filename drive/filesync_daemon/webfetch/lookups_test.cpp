// Single lookups, snapshot pages and file versions for a user brought up against the stand-ins.

#include "drive/filesync_daemon/webfetch/lookups.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/clock.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/webfetch/browse.hpp"
#include "drive/filesync_daemon/webfetch/browse_snapshot.hpp"
#include "drive/filesync_daemon/webfetch/file_versions.hpp"
#include "drive/filesync_daemon/webfetch/user_fixture.hpp"
#include "standins/collection_server/entries_handlers.hpp"

namespace zx::webfetch {
namespace {

namespace pb = ::collection;

class Lookups : public testing::BroughtUpUser {
 protected:
  std::size_t openConnections() { return standIn->Server().OpenConnections(); }
};

TEST_F(Lookups, FileInfoRightsAndTheSizeKeyOnlyForContent) {
  const ID full = touch(dc(), root(), "a.txt", "12345");
  const ID empty = touch(dc(), root(), "empty.txt", "");
  auto info = FetchFileInfo(*user, dc(), full);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->ID, full.URLEncode());
  EXPECT_EQ(info->Size, 5u);
  EXPECT_EQ(info->ACL.NodeID, full.URLEncode());
  // The owner holds the sharer key: the file is shareable, unlike entries of a listing.
  EXPECT_TRUE(info->ACL.Shareable);
  EXPECT_FALSE(info->LastModificationDate.empty());
  EXPECT_EQ(nlohmann::ordered_json(*info)["size"], 5);

  auto none = FetchFileInfo(*user, dc(), empty);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(nlohmann::ordered_json(*none).contains("size"));

  auto v2 = newV2("Team");
  ASSERT_TRUE(v2);
  const ID plan = touch(v2->GetID(), v2->RootNodeID(), "plan.txt", "abc");
  auto inV2 = FetchFileInfo(*user, v2->GetID(), plan);
  ASSERT_TRUE(inV2) << inV2.error().message();
  EXPECT_EQ(inV2->Size, 3u);
  EXPECT_TRUE(inV2->ACL.Writer && inV2->ACL.Shareable);
  EXPECT_TRUE(inV2->ACL.Grantees.empty());
}

TEST_F(Lookups, DownloadsFolderMatchesUnderCaseFoldingAndIsZeroWhenMissing) {
  auto missing = FetchDownloadFolderDirID(*user);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->ID, ID{}.URLEncode());
  const ID folder = mkdir(dc(), root(), "zEMBRIX downloads");
  auto found = FetchDownloadFolderDirID(*user);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->ID, folder.URLEncode());
}

TEST_F(Lookups, SnapshotPagesListDirectoriesThenFilesThenLinks) {
  auto shared = newV2("Shared");
  ASSERT_TRUE(shared);
  const ID linkID = link(shared->GetID(), "Shared");
  const ID file = touch(dc(), root(), "b.txt");
  const ID dir = mkdir(dc(), root(), "Docs");

  auto page = BrowseSnapshot(*user, std::nullopt, {}, false, 5000, dc());
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->CollectionID, dc().UUID());
  EXPECT_FALSE(page->HasMore);
  std::vector<std::string> order;
  for (const auto& n : page->Nodes) order.push_back(n.Type);
  ASSERT_TRUE(std::is_sorted(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
    auto rank = [](const std::string& t) { return t == "dir" ? 0 : t == "file" ? 1 : 2; };
    return rank(a) < rank(b);
  })) << ::testing::PrintToString(order);
  auto find = [&](const ID& id) -> const SnapshotNode* {
    for (const auto& n : page->Nodes)
      if (n.ID == id.UUID()) return &n;
    return nullptr;
  };
  ASSERT_TRUE(find(dir) && find(file) && find(linkID));
  EXPECT_EQ(find(linkID)->LinkedCollectionID, shared->GetID().UUID());
  EXPECT_EQ(find(dir)->ParentID, root().UUID());
  nlohmann::ordered_json j = *page;
  for (const auto& n : j["nodes"]) EXPECT_EQ(n.contains("linked_collid"), n["type"] == "link") << n.dump();
  // The root has no parent: the all-zero UUID.
  if (const auto* r = find(root())) {
    EXPECT_EQ(r->ParentID, ID{}.UUID());
  }

  // Blocks and older versions are never asked for.
  auto sent = received(pb::SNAPSHOT);
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent.back().snapshot().omit_blocks());
  EXPECT_FALSE(sent.back().snapshot().all_file_versions());
  EXPECT_EQ(sent.back().snapshot().limit(), 5000u);
}

// Berlin leaves summer time at 01:00 UTC on 25 October 2026: a version of 01:15 UTC reads
// "02:15+01:00", before the text of the version of 00:30 UTC, "02:30+02:00". The zone is set
// before any thread starts.
class Versions : public Lookups {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);
    Lookups::SetUp();
  }
  void TearDown() override {
    Lookups::TearDown();
    ::unsetenv("TZ");
  }
  ManualClock clock{Clock::time_point(std::chrono::seconds(1792888200))};  // 2026-10-25T00:30:00Z
};

TEST_F(Versions, ListInServerTimeOrderAcrossAZoneChangeAndRestoreOnOwnClients) {
  standIn->Entries().SetClock(clock);
  const ID file = touch(dc(), root(), "report.txt", "first version");
  clock.advance(std::chrono::minutes(45));
  emptyVersion(file);
  const std::size_t before = openConnections();

  auto versions = ListFileVersions(*user->CSConfig(), user->UID(), user->UserKey(), deviceKey(), dc(), file);
  ASSERT_TRUE(versions) << versions.error().message();
  ASSERT_EQ(versions->size(), 2u);
  EXPECT_EQ((*versions)[0].Size, 13u);
  EXPECT_EQ((*versions)[1].Size, 0u);
  EXPECT_GT((*versions)[0].LastModificationDate, (*versions)[1].LastModificationDate);
  EXPECT_EQ((*versions)[0].CreatedBy, user->UID());

  auto bytes = base64::decode((*versions)[0].Version, base64::Variant::url);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(RestoreFileVersion(*user->CSConfig(), user->UID(), user->UserKey(), deviceKey(), dc(), file,
                                 collection::ToVersion(*bytes)));
  auto info = FetchFileInfo(*user, dc(), file);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Size, 13u);

  // A failure stops the call's own client too.
  auto unknown = ListFileVersions(*user->CSConfig(), user->UID(), user->UserKey(), deviceKey(), dc(), *collection::NewID());
  EXPECT_FALSE(unknown);
  EXPECT_TRUE(standIn->Server().WaitFor([&] { return openConnections() == before; })) << openConnections();
}

TEST_F(Lookups, RestoringWithoutAWriterKeyFailsBeforeAnyFileRequest) {
  // A protocol-1 collection whose user holds every role but WRITER.
  auto made = collection::NewInitCollection(*user->UserKey(), "Readers", 1, user->UID());
  ASSERT_TRUE(made);
  pb::FSRequest req;
  req.set_method(pb::INIT);
  req.set_api_version(ws->GetAPIVersion());
  req.set_collection_id((*made)->GetID().str());
  *req.mutable_init() = (*made)->GetInitRequest();
  auto* keys = req.mutable_init()->mutable_keys();
  for (int i = keys->size(); i-- > 0;)
    if ((*keys)[i].role() == pb::WRITER) keys->DeleteSubrange(i, 1);
  auto init = ws->CallAndCheckStatus(req, {});
  ASSERT_TRUE(init) << init.error().message();

  const auto fileRequests = received(pb::FETCH_FILE).size();
  const std::size_t before = openConnections();
  auto restored = RestoreFileVersion(*user->CSConfig(), user->UID(), user->UserKey(), deviceKey(), (*made)->GetID(),
                                     *collection::NewID(), *collection::NewVer());
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(), "writerKey=nil");
  EXPECT_EQ(received(pb::FETCH_FILE).size(), fileRequests);
  EXPECT_TRUE(standIn->Server().WaitFor([&] { return openConnections() == before; })) << openConnections();
}

TEST_F(Lookups, LinksLeadToTheirCollection) {
  auto shared = newV2("Projects");
  ASSERT_TRUE(shared);
  const ID linkID = link(shared->GetID(), "Projects");
  auto linked = FetchLinkedCollectionID(*user, {}, linkID);
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(*linked, shared->GetID());
  EXPECT_FALSE(FetchLinkedCollectionID(*user, {}, *collection::NewID()));
}

}  // namespace
}  // namespace zx::webfetch
