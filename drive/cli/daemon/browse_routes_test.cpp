// The listing routes over HTTP, as the provider and the web application send them, for a user
// of the real user store against the stand-ins.

#include <gtest/gtest.h>

#include "drive/cli/daemon/user_daemon_fixture.hpp"

namespace zx::daemon {
namespace {

class BrowseRoutes : public testing::UserDaemon {
 protected:
  // Leaves out "in_trash" on purpose, so that a test can first see the route refuse the request
  // and then add the field.
  Fields dirPage(const collection::ID& dir) {
    return {{"uid", kUserID}, {"collid", dc().URLEncode()}, {"dirid", dir.URLEncode()}};
  }
  // Takes the fields by value, so the caller's base list is unchanged and can be reused. Calls
  // nest to add several fields.
  static Fields with(Fields f, const std::string& k, const std::string& v) {
    f.emplace_back(k, v);
    return f;
  }
  // Sorts the names, so the tests compare which entries are listed and not the order the route
  // gives them in.
  static std::vector<std::string> entryNames(const std::string& body) {
    std::vector<std::string> names;
    const auto listing = nlohmann::json::parse(body);
    for (const auto& e : listing["entries"]) names.push_back(e["name"]);
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(BrowseRoutes, DirectoryPagesCarryTheProvidersRequestIDAndTheirDefaults) {
  const auto docs = mkdir(dc(), root(), "Docs");
  touch(dc(), docs, "a.txt");
  // The flag has no default: without it the page is refused, and the body is the error text
  // followed by a newline.
  auto missing = put("/browse/dir/paginated", dirPage(docs));
  EXPECT_EQ(missing.result_int(), 400);
  EXPECT_EQ(missing.body(), "missing in_trash argument\n");
  // Here the flag is present, so the 400 can only come from the request id, which is not a UUID.
  EXPECT_EQ(put("/browse/dir/paginated", with(with(dirPage(docs), "in_trash", "false"), "request_id", "nope"))
                .result_int(),
            400);

  const std::string requestID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // An unreadable limit is not an error, unlike the unreadable request id above: the page is still
  // served, with the default size.
  auto page = put("/browse/dir/paginated",
                  with(with(with(dirPage(docs), "in_trash", "false"), "limit", "x"), "request_id", requestID));
  ASSERT_EQ(page.result_int(), 200) << page.body();
  EXPECT_NE(page.body().find("a.txt"), std::string::npos);
  // The page's request carries the provider's id and the default page size.
  std::vector<std::int64_t> limits;
  // Other directory fetches may have been recorded too, so only requests with this id count. The
  // provider sends UUID text while the recorded request holds the raw id, hence the conversion
  // before comparing.
  for (const auto& req : received(::collection::FETCH_DIR_ENTRIES))
    if (req.id() == collection::UUIDToID(requestID)->str()) limits.push_back(req.fetch().limit());
  // One matching request with a limit of 500 is enough, and the limits found are printed on
  // failure.
  EXPECT_NE(std::find(limits.begin(), limits.end(), 500), limits.end()) << ::testing::PrintToString(limits);
}

// Fetches the same link page twice, the second time with two extra fields, and expects the same
// body both times.
TEST_F(BrowseRoutes, LinkPagesIgnoreTheFieldsTheyDoNotRead) {
  auto shared = newV2("Shared");
  ASSERT_TRUE(shared);
  const auto linkID = link(shared->GetID(), "Shared");
  const Fields base = {{"uid", kUserID}, {"linkid", linkID.URLEncode()}};
  auto plain = put("/browse/link/paginated", base);
  ASSERT_EQ(plain.result_int(), 200) << plain.body();
  auto extra = put("/browse/link/paginated", with(with(base, "in_trash", "true"), "include_is_favourite", "false"));
  EXPECT_EQ(extra.body(), plain.body());
  // A user the store does not know gives 503 on this route, not 400, although the request itself
  // is well formed.
  EXPECT_EQ(put("/browse/drive/paginated", {{"uid", "nobody@zembrix.test"}}).result_int(), 503);
  auto drive = put("/browse/drive/paginated", {{"uid", kUserID}});
  EXPECT_EQ(drive.result_int(), 200);
}

// Sets up a directory with one file in the default collection, and a second collection reached
// through a link, so each kind of listing has something of its own to show.
TEST_F(BrowseRoutes, WholeListingsOfTheDriveACollectionALinkAndADirectory) {
  const auto docs = mkdir(dc(), root(), "Docs");
  touch(dc(), docs, "a.txt");
  auto shared = newV2("Shared");
  ASSERT_TRUE(shared);
  mkdir(shared->GetID(), shared->RootNodeID(), "Inside");
  const auto linkID = link(shared->GetID(), "Shared");

  auto drive = put("/browse/drive", {{"uid", kUserID}, {"load_sync_status", "false"}});
  ASSERT_EQ(drive.result_int(), 200);
  EXPECT_EQ(entryNames(drive.body()), (std::vector<std::string>{"Docs", "Shared"}));
  // Listing the default collection by its id must give the same bytes as listing the drive.
  auto coll = put("/browse/collection", {{"uid", kUserID}, {"collid", dc().URLEncode()}, {"load_sync_status", "false"}});
  EXPECT_EQ(coll.body(), drive.body());
  auto linked = put("/browse/link", {{"uid", kUserID}, {"linkid", linkID.URLEncode()}});
  ASSERT_EQ(linked.result_int(), 200) << linked.body();
  // A link listing answers with the id of the collection the link leads to, not the id of the link
  // that was sent.
  EXPECT_EQ(nlohmann::json::parse(linked.body())["id"], shared->GetID().URLEncode());
  EXPECT_EQ(entryNames(linked.body()), std::vector<std::string>{"Inside"});

  // The whole-directory route demands the flag just as the paginated one does, with the same
  // message.
  auto missing = put("/browse/dir", dirPage(docs));
  EXPECT_EQ(missing.result_int(), 400);
  EXPECT_EQ(missing.body(), "missing in_trash argument\n");
  auto dir = put("/browse/dir", with(dirPage(docs), "in_trash", "false"));
  ASSERT_EQ(dir.result_int(), 200) << dir.body();
  EXPECT_EQ(entryNames(dir.body()), std::vector<std::string>{"a.txt"});

  // An unknown user is not brought up (503), except where the route makes that a bad request.
  EXPECT_EQ(put("/browse/drive", {{"uid", "nobody@zembrix.test"}}).result_int(), 503);
  EXPECT_EQ(put("/syncTree/list", {{"uid", "nobody@zembrix.test"}, {"collUUID", dc().UUID()}}).result_int(), 400);
}

TEST_F(BrowseRoutes, SnapshotPagesListDirectoriesFilesThenLinksAndTakeBadLimitsAsFiveThousand) {
  const auto docs = mkdir(dc(), root(), "Docs");
  touch(dc(), docs, "s.txt");
  auto shared = newV2("Shared");
  ASSERT_TRUE(shared);
  link(shared->GetID(), "Shared");
  const Fields whole = {{"uid", kUserID}, {"collid", dc().URLEncode()}};

  // Zero, a negative number and text that is no number are each replaced by 5000, and the request
  // still succeeds.
  for (const char* limit : {"0", "-3", "x"}) {
    auto page = put("/browse/snapshot", with(whole, "limit", limit));
    ASSERT_EQ(page.result_int(), 200) << page.body();
    // Must stop the test here, because calling back() on an empty list is undefined. The last
    // recorded snapshot request is the one this put caused.
    ASSERT_FALSE(received(::collection::SNAPSHOT).empty()) << limit;
    EXPECT_EQ(received(::collection::SNAPSHOT).back().snapshot().limit(), 5000u) << limit;
  }
  // A usable limit goes through unchanged. Seven is more than the four nodes expected below, so a
  // single page holds them all.
  auto page = put("/browse/snapshot", with(whole, "limit", "7"));
  ASSERT_EQ(page.result_int(), 200) << page.body();
  ASSERT_FALSE(received(::collection::SNAPSHOT).empty());
  EXPECT_EQ(received(::collection::SNAPSHOT).back().snapshot().limit(), 7u);
  const auto body = nlohmann::json::parse(page.body());
  // The snapshot names the collection by UUID text, although the request gave it in base64url.
  EXPECT_EQ(body["collid"], dc().UUID());
  std::vector<std::string> types;
  // Kept in the order received, because this test is about the order. The shared collection's own
  // content does not show up, only the link to it.
  for (const auto& n : body["nodes"]) types.push_back(n["type"]);
  // The root and Docs, s.txt, the link.
  const std::vector<std::string> order = {"dir", "dir", "file", "link"};
  EXPECT_EQ(types, order);

  // The space and the exclamation mark lie outside the base64url alphabet, so the directory id
  // cannot be decoded.
  EXPECT_EQ(put("/browse/snapshot", with(whole, "dirid", "not base64!")).result_int(), 400);
  auto scoped = put("/browse/snapshot", with(whole, "dirid", docs.URLEncode()));
  ASSERT_EQ(scoped.result_int(), 200) << scoped.body();
  ASSERT_FALSE(received(::collection::SNAPSHOT).empty());
  // The directory id travels as URL-safe text over HTTP but as raw id bytes in the request to the
  // server.
  EXPECT_EQ(received(::collection::SNAPSHOT).back().snapshot().dir_id(), docs.str());
}

}  // namespace
}  // namespace zx::daemon
