// The edit-session, open, download and local-sync routes over HTTP, for a user of the real
// user store against the stand-ins.

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "drive/cli/daemon/user_daemon_fixture.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "platform/shell/associations.hpp"

namespace zx::daemon {
namespace {

namespace pb = ::filesync_daemon;
using namespace std::chrono_literals;

class SessionRoutes : public testing::UserDaemon {
 protected:
  void beforeBringUp() override {
    // The user's "open with" choices, and an opener that records nothing and succeeds.
    platform::shell::SetAssociationsFolder(dir / "associations");
    ASSERT_TRUE(platform::shell::SetDefaultProgram(".docx", "C:\\Program Files\\Office\\WINWORD.EXE"));
    ASSERT_TRUE(platform::shell::SetDefaultProgram(".txt", "C:\\Windows\\notepad.exe"));
    osutil::SetOpenerProgram("true");
  }
  void TearDown() override {
    UserDaemon::TearDown();
    platform::shell::SetAssociationsFolder("");
    osutil::SetOpenerProgram("xdg-open");
  }
  Fields ids(const collection::ID& file) {
    return {{"uid", kUserID}, {"collid", dc().URLEncode()}, {"fileid", file.URLEncode()}};
  }
  Fields with(Fields f, const std::string& k, const std::string& v) {
    f.emplace_back(k, v);
    return f;
  }
};

TEST_F(SessionRoutes, EditSessionsStartForSupportedEditorsAndReportTheirStage) {
  const auto file = touch(dc(), root(), "report.docx", "draft");
  EXPECT_EQ(put("/edit/session/list", {{"uid", kUserID}}).body(), "null\n");
  EXPECT_EQ(put("/edit/session/status", ids(file)).body(), "{\"status\":\"NOT_IN_DB\"}\n");
  EXPECT_EQ(put("/edit/session/clear", ids(file)).body(), "OK");

  auto txt = put("/edit/session/start", with(ids(file), "filename", "notes.txt"));
  EXPECT_EQ(txt.result_int(), 400);
  EXPECT_EQ(txt.body(), "unsupported file extension: .txt\n");
  auto nested = put("/edit/session/start", with(ids(file), "filename", "a\\report.docx"));
  EXPECT_EQ(nested.result_int(), 400);
  EXPECT_EQ(nested.body(), "filename must be a single path component\n");

  auto started = put("/edit/session/start", with(ids(file), "filename", "report.docx"));
  ASSERT_EQ(started.result_int(), 200) << started.body();
  EXPECT_EQ(started.body(), "OK");
  auto status = nlohmann::json::parse(put("/edit/session/status", ids(file)).body());
  const std::set<std::string> stages = {"Prepare", "Edit", "Upload"};
  EXPECT_TRUE(stages.contains(status["status"].get<std::string>())) << status.dump();
  EXPECT_EQ(put("/edit/session/clear", ids(file)).body(), "OK");
}

TEST_F(SessionRoutes, ABrowseDownloadStreamsTheFileAsViewUnlessToldOtherwise) {
  const auto file = touch(dc(), root(), "photo.jpg", "the picture bytes");
  auto plain = put("/browse/file", ids(file));
  ASSERT_EQ(plain.result_int(), 200) << plain.body();
  EXPECT_EQ(plain.body(), "the picture bytes");
  EXPECT_EQ(plain[boost::beast::http::field::content_type], "application/octet-stream");
  auto accessTypes = [&] {
    std::vector<int> out;
    for (auto m : {::collection::DOWNLOAD_BLOCKS, ::collection::DOWNLOAD_BLOCKS_DIRECT})
      for (const auto& r : received(m)) out.push_back(r.download().access_type());
    return out;
  };
  ASSERT_FALSE(accessTypes().empty());
  for (int t : accessTypes()) EXPECT_EQ(t, ::collection::FSRequest_DownloadBlocks_BlockAccessType_VIEW);

  // A zero version is the current one; a browse type holding a separator is refused.
  const std::string zero = base64::encode(std::string(32, '\0'), base64::Variant::url);
  EXPECT_EQ(put("/browse/file", with(ids(file), "version", zero)).body(), "the picture bytes");
  EXPECT_EQ(put("/browse/file", with(ids(file), "browse_type", "a/b")).result_int(), 400);
  EXPECT_EQ(put("/browse/file", with(ids(file), "browse_type", "export")).body(), "the picture bytes");
}

TEST_F(SessionRoutes, OpeningAFileReachesTheProvider) {
  const auto file = touch(dc(), root(), "plan.txt");
  auto sub = subscribe("OPENPATH");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(sub->set_read_deadline(std::chrono::steady_clock::now() + 30s));
  auto opened = put("/file/open", {{"uid", kUserID},
                                   {"collUUID", dc().UUID()},
                                   {"dirUUID", root().UUID()},
                                   {"fileUUID", file.UUID()},
                                   {"filename", "plan.txt"}});
  ASSERT_EQ(opened.body(), "OK");
  auto n = awaitNotification(*sub, [](const pb::Notification& n) { return n.type() == pb::Notification::OPENPATH; });
  ASSERT_TRUE(n);
  EXPECT_EQ(n->open_path_events_size(), 1);
}

TEST_F(SessionRoutes, TheRefusalsOfWatchesDownloadsAndLocalSync) {
  const auto file = touch(dc(), root(), "w.txt");
  Fields watch = {{"uid", kUserID}, {"collid", dc().URLEncode()}, {"eid", file.URLEncode()}, {"filepath", "C:\\x"}};
  EXPECT_EQ(put("/watch_file", with(watch, "watch_interval", "601")).result_int(), 400);
  auto most = put("/watch_file", with(watch, "watch_interval", "600"));
  EXPECT_EQ(most.result_int(), 500);
  EXPECT_EQ(most.body(), "not implemented\n");

  auto noID = put("/download/attachment", {{"referenceID", "r"}, {"uid", kUserID}, {"name", "a.pdf"}});
  EXPECT_EQ(noID.result_int(), 500);
  EXPECT_EQ(noID.body(), "missing uniqueID argument\n");

  EXPECT_EQ(put("/local/sync/list", {{"uid", kUserID}}).body(), "null\n");
  EXPECT_EQ(put("/local/sync/isActive", {{"uid", kUserID}}).body(), "false\n");
  EXPECT_EQ(put("/local/sync/update/migrationF", {{"uid", kUserID}, {"flagValue", "yes"}}).body(),
            "Invalid flagValue\n");
  EXPECT_EQ(put("/local/sync/update/migrationF", {{"uid", kUserID}}).body(), "flagValue is missing\n");
  // The flag is set and cleared on the server, under the user's key.
  const std::string flagKey = std::string("migration-flag/") + kUserID;
  EXPECT_EQ(put("/local/sync/update/migrationF", {{"uid", kUserID}, {"flagValue", "True"}}).body(), "OK");
  EXPECT_EQ(standIn->Backend().KeyVal(kUserID, flagKey), "true");
  EXPECT_EQ(put("/local/sync/update/migrationF", {{"uid", kUserID}, {"flagValue", "0"}}).body(), "OK");
  EXPECT_EQ(standIn->Backend().KeyVal(kUserID, flagKey), "false");
}

}  // namespace
}  // namespace zx::daemon
