// The routes that describe one entry, over HTTP for a user of the real user store against the
// stand-ins: a file, the downloads folder, where a folder lies, and a node's local and remote
// records.

#include <gtest/gtest.h>

#include <set>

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

TEST_F(InfoRoutes, LocalNodeRecordsOfACollectionOrOfOneNodeWithItsAncestors) {
  static constexpr const char* kSyncRoot = "Z:\\sync\\Zembrix";
  const auto top = runDefaultSyncer(kSyncRoot);
  const auto docs = *collection::NewID();
  const auto file = *collection::NewID();
  const auto stash = *collection::NewID();
  const auto fileVersion = *collection::NewVer();
  ASSERT_TRUE(nodeStore->UpsertDir(docs, top, "Docs", *collection::NewVer(), "dir-key", root(), ""));
  ASSERT_TRUE(nodeStore->UpsertFile(file, docs, "a.txt", fileVersion, "hash-a", root(), "", 1, 2));
  ASSERT_TRUE(nodeStore->UpsertDir(stash, top, "stash", *collection::NewVer(), "dir-key", root(), ""));

  auto all = put("/nodes/info", {{"uid", kUserID}, {"in_default_collection", "true"}});
  ASSERT_EQ(all.result_int(), 200) << all.body();
  const auto nodes = nlohmann::json::parse(all.body());
  EXPECT_EQ(nodes["CollUUID"], dc().UUID());
  EXPECT_EQ(nodes["LocalLinkNodes"], nlohmann::json::array());
  ASSERT_EQ(nodes["LocalFileNodes"].size(), 1u);
  EXPECT_EQ(nodes["LocalFileNodes"][0]["store_node"]["id"], base64::encode(file.view()));
  EXPECT_EQ(nodes["LocalFileNodes"][0]["store_file"]["hash"], "hash-a");
  EXPECT_EQ(nodes["LocalFileNodes"][0]["path"], std::string(kSyncRoot) + "\\Docs\\a.txt");
  std::set<std::string> dirs;
  for (const auto& d : nodes["LocalDirNodes"]) {
    dirs.insert(d["store_node"]["name"]);
    EXPECT_FALSE(d["store_dir"].contains("Dirkey")) << "a directory key never leaves the store";
  }
  EXPECT_TRUE(dirs.contains("Docs"));
  EXPECT_FALSE(dirs.contains("stash"));

  auto one = put("/nodes/info", {{"uid", kUserID}, {"coll_uuid", dc().UUID()}, {"node_uuid", file.UUID()}});
  ASSERT_EQ(one.result_int(), 200) << one.body();
  const auto node = nlohmann::json::parse(one.body());
  EXPECT_EQ(node["Node"]["name"], "a.txt");
  EXPECT_EQ(node["File"]["version"], base64::encode(fileVersion.view()));
  EXPECT_EQ(node["Dir"]["id"], base64::encode(std::string(16, '\0')));
  ASSERT_EQ(node["Ancestors"].size(), 2u);
  EXPECT_EQ(node["Ancestors"][0]["id"], base64::encode(top.view()));
  EXPECT_EQ(node["Ancestors"][1]["id"], base64::encode(docs.view()));
  auto rootOnly = put("/nodes/info", {{"uid", kUserID}, {"in_default_collection", "1"}, {"node_uuid", top.UUID()}});
  ASSERT_EQ(rootOnly.result_int(), 200) << rootOnly.body();
  EXPECT_EQ(nlohmann::json::parse(rootOnly.body())["Ancestors"], nlohmann::json::array());

  auto noColl = put("/nodes/info", {{"uid", kUserID}, {"node_uuid", file.UUID()}});
  EXPECT_EQ(noColl.result_int(), 400);
  EXPECT_EQ(noColl.body(), "missing coll_uuid argument\n");
  // A collection whose syncer does not run here: the store failure is the caller's.
  auto elsewhere = put("/nodes/info", {{"uid", kUserID}, {"coll_uuid", collection::NewID()->UUID()}});
  EXPECT_EQ(elsewhere.result_int(), 400) << elsewhere.body();
  auto unknownNode = put("/nodes/info", {{"uid", kUserID}, {"in_default_collection", "true"},
                                         {"node_uuid", collection::NewID()->UUID()}});
  EXPECT_EQ(unknownNode.result_int(), 400) << unknownNode.body();
}

}  // namespace
}  // namespace zx::daemon
