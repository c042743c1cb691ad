// The provider's listing and information routes over HTTP, for a user of the real user store
// against the stand-ins.

#include <gtest/gtest.h>

#include "drive/cli/daemon/user_daemon_fixture.hpp"

namespace zx::daemon {
namespace {

class BrowseRoutes : public testing::UserDaemon {
 protected:
  Fields dirPage(const collection::ID& dir) {
    return {{"uid", kUserID}, {"collid", dc().URLEncode()}, {"dirid", dir.URLEncode()}};
  }
  static Fields with(Fields f, const std::string& k, const std::string& v) {
    f.emplace_back(k, v);
    return f;
  }
};

TEST_F(BrowseRoutes, DirectoryPagesCarryTheProvidersRequestIDAndTheirDefaults) {
  const auto docs = mkdir(dc(), root(), "Docs");
  touch(dc(), docs, "a.txt");
  auto missing = put("/browse/dir/paginated", dirPage(docs));
  EXPECT_EQ(missing.result_int(), 400);
  EXPECT_EQ(missing.body(), "missing in_trash argument\n");
  EXPECT_EQ(put("/browse/dir/paginated", with(with(dirPage(docs), "in_trash", "false"), "request_id", "nope"))
                .result_int(),
            400);

  const std::string requestID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  auto page = put("/browse/dir/paginated",
                  with(with(with(dirPage(docs), "in_trash", "false"), "limit", "x"), "request_id", requestID));
  ASSERT_EQ(page.result_int(), 200) << page.body();
  EXPECT_NE(page.body().find("a.txt"), std::string::npos);
  // The page's request carries the provider's id and the default page size.
  std::vector<std::int64_t> limits;
  for (const auto& req : received(::collection::FETCH_DIR_ENTRIES))
    if (req.id() == collection::UUIDToID(requestID)->str()) limits.push_back(req.fetch().limit());
  EXPECT_NE(std::find(limits.begin(), limits.end(), 500), limits.end()) << ::testing::PrintToString(limits);
}

TEST_F(BrowseRoutes, LinkPagesIgnoreTheFieldsTheyDoNotRead) {
  auto shared = newV2("Shared");
  ASSERT_TRUE(shared);
  const auto linkID = link(shared->GetID(), "Shared");
  const Fields base = {{"uid", kUserID}, {"linkid", linkID.URLEncode()}};
  auto plain = put("/browse/link/paginated", base);
  ASSERT_EQ(plain.result_int(), 200) << plain.body();
  auto extra = put("/browse/link/paginated", with(with(base, "in_trash", "true"), "include_is_favourite", "false"));
  EXPECT_EQ(extra.body(), plain.body());
  EXPECT_EQ(put("/browse/drive/paginated", {{"uid", "nobody@zembrix.test"}}).result_int(), 503);
  auto drive = put("/browse/drive/paginated", {{"uid", kUserID}});
  EXPECT_EQ(drive.result_int(), 200) << drive.body();
}

TEST_F(BrowseRoutes, FileAndPathInformation) {
  const auto docs = mkdir(dc(), root(), "Docs");
  const auto file = touch(dc(), docs, "b.txt", "bee");
  auto info = put("/file/info", {{"uid", kUserID}, {"collid", dc().URLEncode()}, {"fileid", file.URLEncode()}});
  ASSERT_EQ(info.result_int(), 200) << info.body();
  EXPECT_EQ(nlohmann::json::parse(info.body())["size"], 3);

  auto onlyNode = put("/node/path_info", {{"uid", kUserID}, {"nodeUUID", docs.UUID()}});
  EXPECT_EQ(onlyNode.result_int(), 400);
  EXPECT_EQ(onlyNode.body(), "unexpected case: collUUID is empty but dirUUID is not\n");
  auto path = put("/node/path_info", {{"uid", kUserID}, {"collUUID", dc().UUID()}, {"nodeUUID", docs.UUID()}});
  ASSERT_EQ(path.result_int(), 200) << path.body();
  auto nodes = nlohmann::json::parse(path.body());
  ASSERT_TRUE(nodes.is_array());
  ASSERT_FALSE(nodes.empty());
  EXPECT_EQ(nodes.back()["name"], "Docs");
  auto top = put("/node/path_info", {{"uid", kUserID}});
  EXPECT_EQ(top.result_int(), 200) << top.body();
}

}  // namespace
}  // namespace zx::daemon
