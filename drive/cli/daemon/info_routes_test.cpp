// The routes that describe one entry, over HTTP for a user of the real user store against the
// stand-ins: a file, the downloads folder, where a folder lies, and a node's local and remote
// records.

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "drive/cli/daemon/user_daemon_fixture.hpp"

namespace zx::daemon {
namespace {

class InfoRoutes : public testing::UserDaemon {};

TEST_F(InfoRoutes, FileAndPathInformation) {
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

TEST_F(InfoRoutes, TheDownloadsFolderIsFoundInAnyLetterCase) {
  const std::string zero = base64::encode(std::string(16, '\0'), base64::Variant::url);
  auto none = put("/download_folder/info", {{"uid", kUserID}});
  ASSERT_EQ(none.result_int(), 200) << none.body();
  EXPECT_EQ(nlohmann::json::parse(none.body())["id"], zero);
  const auto downloads = mkdir(dc(), root(), "zembrix DOWNLOADS");
  auto found = put("/download_folder/info", {{"uid", kUserID}});
  EXPECT_EQ(nlohmann::json::parse(found.body())["id"], downloads.URLEncode());
}

TEST_F(InfoRoutes, RemoteRecordsNeedAnExactTypeAndAnswerServerFailuresAsBadRequests) {
  const auto docs = mkdir(dc(), root(), "Docs");
  const Fields ids = {{"uid", kUserID}, {"coll_uuid", dc().UUID()}, {"node_uuid", docs.UUID()}};
  auto typed = [&](const std::string& type) {
    auto f = ids;
    f.emplace_back("type", type);
    return put("/nodes/remote_info", f);
  };
  auto lower = typed("file");
  EXPECT_EQ(lower.result_int(), 400);
  EXPECT_EQ(lower.body(), "invalid type file\n");
  EXPECT_EQ(put("/nodes/remote_info", ids).body(), "missing type argument\n");

  auto dir = typed("DIR");
  ASSERT_EQ(dir.result_int(), 200) << dir.body();
  const auto record = nlohmann::json::parse(dir.body());
  EXPECT_EQ(record["name"], "Docs");
  EXPECT_EQ(record["id"], base64::encode(docs.view()));

  auto unknown = put("/nodes/remote_info", {{"uid", kUserID},
                                            {"coll_uuid", dc().UUID()},
                                            {"node_uuid", collection::NewID()->UUID()},
                                            {"type", "DIR"}});
  EXPECT_EQ(unknown.result_int(), 400) << unknown.body();
  EXPECT_EQ(put("/nodes/remote_info", {{"uid", kUserID}, {"coll_uuid", "x"}, {"node_uuid", docs.UUID()}, {"type", "DIR"}})
                .result_int(),
            400);
}

TEST_F(InfoRoutes, ALocalPathGivesItsNodeAndABadBase64FlagReadsAsFalse) {
  static constexpr const char* kSyncRoot = "Z:\\sync\\Zembrix";
  const auto top = runDefaultSyncer(kSyncRoot);
  const auto docs = *collection::NewID();
  ASSERT_TRUE(nodeStore->UpsertDir(docs, top, "Docs", *collection::NewVer(), "dir-key", root(), ""));
  const std::string path = std::string(kSyncRoot) + "\\Docs";

  auto asUUID = put("/local/node/find", {{"uid", kUserID}, {"path", path}, {"base64", "maybe"}});
  ASSERT_EQ(asUUID.result_int(), 200) << asUUID.body();
  EXPECT_EQ(nlohmann::json::parse(asUUID.body())["node_uuid"], docs.UUID());
  auto asBase64 = put("/local/node/find", {{"uid", kUserID}, {"path", path}, {"base64", "true"}});
  EXPECT_EQ(nlohmann::json::parse(asBase64.body())["node_uuid"], docs.URLEncode());
  EXPECT_EQ(put("/local/node/find", {{"uid", kUserID}}).body(), "missing path argument\n");
}

}  // namespace
}  // namespace zx::daemon
