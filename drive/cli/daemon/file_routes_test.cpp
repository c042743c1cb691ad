// The file-operation and cloud-file job routes over HTTP, for a user of the real user store
// against the stand-ins.

#include <gtest/gtest.h>

#include <random>

#include "common/base64.hpp"
#include "drive/cli/daemon/user_daemon_fixture.hpp"
#include "proto/stream_block.pb.h"
#include "standins/collection_server/entries_handlers.hpp"

namespace zx::daemon {
namespace file_routes_test {

namespace pb = ::filesync_daemon;
using collection::ID;
using collection::Version;
using namespace std::chrono_literals;

// 2024-05-01T10:20:30.9Z
constexpr std::int64_t kModTime = 1714558830LL * 1000000000LL + 900000000LL;
constexpr const char* kModTimeText = "2024-05-01T10:20:30Z";

Version newVersion() {
  std::array<std::uint8_t, 32> b{};
  std::random_device rd;
  for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  return Version(b);
}
std::string url64(std::string_view bytes) { return base64::encode(bytes, base64::Variant::url); }

class FileRoutes : public testing::UserDaemon {
 protected:
  // A local file in the user's sync root with the known modification time.
  std::string localFile(const std::string& name, const std::string& content) {
    const std::string root = user->AGM().UserSyncRoot();
    std::filesystem::create_directories(root);
    const std::string path = root + "/" + name;
    EXPECT_TRUE(platform::fs::WriteFile(path, content));
    EXPECT_TRUE(platform::fs::Chtimes(path, kModTime, kModTime));
    return path;
  }
  Fields startFields(const ID& entry, const std::string& path, const Version& v, std::string date = kModTimeText,
                     std::string requestID = "") {
    Fields f = {{"collUUID", dc().UUID()}, {"dirUUID", root().UUID()}, {"entryUUID", entry.UUID()},
                {"path", path},            {"version", url64(v.view())}, {"last_modification_date", date},
                {"uid", kUserID}};
    if (!requestID.empty()) f.emplace_back("request_id", requestID);
    return f;
  }
  // The file's bytes as "/stream_blocks" gives them to the provider.
  std::string streamed(const ID& file, const Version& v) {
    net::WsDialOptions options;
    options.headers = {{"Origin", config->LocalWebAddress()}, {"x-user-id", kUserID},
                       {"x-request-id", "req-1"},           {"x-coll-uuid", dc().UUID()},
                       {"x-file-uuid", file.UUID()},        {"x-file-version", url64(v.view())}};
    auto c = net::ws_dial(fmt::format("ws://127.0.0.1:{}/stream_blocks", server->Port()), options);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return {};
    std::map<std::int64_t, std::string> blocks;
    for (bool last = false; !last;) {
      auto m = (*c)->read_message();
      if (!m) {
        ADD_FAILURE() << m.error().message();
        return {};
      }
      pb::StreamBlockEvent e;
      EXPECT_TRUE(e.ParseFromString(m->data));
      blocks[e.block_offset()] = e.block_data();
      last = e.is_last_block();
    }
    (void)(*c)->write_message(net::kWsText, "done");
    std::string out;
    for (auto& [at, b] : blocks) out += b;
    return out;
  }
};

TEST_F(FileRoutes, AnUploadStartIsAnsweredAtOnceAndTheFileStreamsBackOnceTheJobCompletes) {
  std::mt19937 gen(7);
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (auto& ch : content) ch = static_cast<char>(gen());
  const std::string path = localFile("report.bin", content);
  auto sub = subscribe("ASYNCJOB");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(sub->set_read_deadline(std::chrono::steady_clock::now() + 60s));

  const ID entry = *collection::NewID();
  const Version v = newVersion();
  const std::string requestID = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";
  auto res = put("/upload/cloud/file/start", startFields(entry, path, v, kModTimeText, requestID));
  ASSERT_EQ(res.result_int(), 200) << res.body();
  EXPECT_EQ(res.body(), "OK");
  auto done = awaitNotification(*sub, [](const pb::Notification& n) {
    return n.type() == pb::Notification::ASYNCJOB && n.async_jobs_size() > 0 &&
           n.async_jobs(0).status() != pb::AsyncJob::IN_PROGRESS && n.async_jobs(0).status() != pb::AsyncJob::QUEUED;
  });
  ASSERT_TRUE(done);
  EXPECT_EQ(done->async_jobs(0).status(), pb::AsyncJob::COMPLETED) << done->async_jobs(0).error_message();
  EXPECT_EQ(done->async_jobs(0).requestid(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(streamed(entry, v), content);
}

TEST_F(FileRoutes, UploadStartsRefuseStaleDatesPathsOutsideTheRootAndASecondLiveJob) {
  const std::string path = localFile("notes.txt", "notes");
  const ID entry = *collection::NewID();
  const Version v = newVersion();
  const std::string requestID = "0f0e0d0c-0b0a-0908-0706-050403020100";

  auto stale = put("/upload/cloud/file/start", startFields(entry, path, v, "2024-05-01T10:20:31Z", requestID));
  EXPECT_EQ(stale.result_int(), 400);
  EXPECT_EQ(stale.body(),
            "lastModificationDate does not match the file's last modification date, rejecting the upload request: " +
                requestID + ", requestLastModTime: 2024-05-01T10:20:31Z, osStatModTime: 2024-05-01T10:20:30Z\n");

  const std::string outside = dir / "outside.txt";
  ASSERT_TRUE(platform::fs::WriteFile(outside, "x"));
  ASSERT_TRUE(platform::fs::Chtimes(outside, kModTime, kModTime));
  for (const auto& bad : {outside, user->AGM().UserSyncRoot() + "/../outside.txt", user->AGM().UserSyncRoot()}) {
    EXPECT_EQ(put("/upload/cloud/file/start", startFields(entry, bad, v)).result_int(), 400) << bad;
    EXPECT_EQ(put("/update/cloud/file/start", startFields(entry, bad, v)).result_int(), 400) << bad;
  }
  // A user the store does not serve is a bad request here.
  auto stranger = startFields(entry, path, v);
  stranger.back() = {"uid", "nobody@zembrix.test"};
  EXPECT_EQ(put("/upload/cloud/file/start", stranger).result_int(), 400);

  // The server holds the job's create back, so the job stays live for the second start.
  standIn->Server().Withhold(::collection::CREATE);
  ASSERT_EQ(put("/upload/cloud/file/start", startFields(entry, path, v)).body(), "OK");
  auto again = put("/upload/cloud/file/start", startFields(entry, path, v));
  EXPECT_EQ(again.result_int(), 400);
  EXPECT_EQ(again.body(), "cloudFile job with jobID=UPLOAD*" + dc().UUID() + "*" + entry.UUID() +
                              " is already in progress\n");
  standIn->Server().Release(::collection::CREATE);
}

TEST_F(FileRoutes, AnUpdateOfAFileAnotherUserLockedEndsAsAHardFailedCloudEvent) {
  const ID file = touch(dc(), root(), "shared.txt", "old");
  ASSERT_TRUE(standIn->Entries().LockAs(dc().str(), file.str(), "bob@zembrix.test", "bob-device", 7200));
  const std::string path = localFile("shared.txt", "new content");
  auto sub = subscribe("CLOUDEVENT");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(sub->set_read_deadline(std::chrono::steady_clock::now() + 60s));

  auto res = put("/update/cloud/file/start", startFields(file, path, newVersion()));
  ASSERT_EQ(res.body(), "OK");
  auto failed = awaitNotification(*sub, [](const pb::Notification& n) {
    return n.type() == pb::Notification::CLOUDEVENT && n.cloud_events_size() > 0;
  });
  ASSERT_TRUE(failed);
  const auto& e = failed->cloud_events(0);
  EXPECT_EQ(e.status(), pb::CloudEvent::HARD_FAILED);
  EXPECT_EQ(e.eventtype(), pb::UPDATE_FILE);
  EXPECT_NE(e.error().find("File is locked by another user, rejecting the update job"), std::string::npos) << e.error();
}

TEST_F(FileRoutes, CloudFoldersAnswerANameConflictWithTheEntryThatHoldsTheName) {
  const ID first = *collection::NewID();
  const Version v = newVersion();
  Fields f = {{"collUUID", dc().UUID()}, {"parentUUID", root().UUID()}, {"entryUUID", first.UUID()},
              {"version", url64(v.view())}, {"name", "Reports"}, {"uid", kUserID}};
  ASSERT_EQ(put("/create/cloud/dir", f).body(), "OK");
  f[2].second = collection::NewID()->UUID();
  f[3].second = url64(newVersion().view());
  auto conflict = put("/create/cloud/dir", f);
  ASSERT_EQ(conflict.result_int(), 409) << conflict.body();
  ASSERT_TRUE(conflict.body().starts_with("\n") && conflict.body().ends_with("}\n")) << conflict.body();
  auto info = nlohmann::json::parse(conflict.body());
  EXPECT_NE(info["error_message"].get<std::string>().find("NAME_CONFLICT"), std::string::npos);
  EXPECT_EQ(info["server_entry_uuid"], base64::encode(first.view()));
  EXPECT_EQ(info["server_version"], base64::encode(v.view()));
  EXPECT_TRUE(info.contains("server_last_mod_time"));

  f.back() = {"uid", "nobody@zembrix.test"};
  EXPECT_EQ(put("/create/cloud/dir", f).result_int(), 400);
}

TEST_F(FileRoutes, JobListsFilesAndEntryChanges) {
  auto status = put("/cloud/file/status", {{"uid", kUserID}, {"file_op", "UPLOAD"}});
  EXPECT_EQ(status.result_int(), 200);
  EXPECT_EQ(status.body(), "null\n");
  auto lower = put("/cloud/file/status", {{"uid", kUserID}, {"file_op", "upload"}});
  EXPECT_EQ(lower.result_int(), 400);
  EXPECT_EQ(lower.body(), "invalid cloud file operation: upload\n");
  EXPECT_EQ(put("/cloud/file/cancel", {{"uid", kUserID}, {"collUUID", dc().UUID()}, {"fileUUID", root().UUID()},
                                       {"file_op", "UPDATE"}})
                .body(),
            "OK");
  EXPECT_EQ(put("/cloud/file/status", {{"uid", "nobody@zembrix.test"}, {"file_op", "UPLOAD"}}).result_int(), 503);

  const Fields where = {{"uid", kUserID}, {"collid", dc().URLEncode()}, {"dirid", root().URLEncode()}};
  auto withName = [&](const std::string& name) {
    auto f = where;
    f.emplace_back("name", name);
    return f;
  };
  auto refused = put("/create/file", withName("desktop.ini"), {{"data", "desktop.ini", "x"}});
  EXPECT_EQ(refused.result_int(), 400);
  EXPECT_EQ(refused.body(), "desktop.ini is not uploadable filename\n");
  EXPECT_EQ(put("/create/file", withName("a.txt")).result_int(), 400);  // no "data" part
  const std::size_t createsBefore = standIn->Server().Received(::collection::CREATE);
  auto notText = put("/create/file", withName("\xff\xfe.txt"), {{"data", "x.txt", "x"}});
  EXPECT_EQ(notText.result_int(), 400);
  EXPECT_EQ(notText.body(), "name is not UTF-8 text\n");
  EXPECT_EQ(standIn->Server().Received(::collection::CREATE), createsBefore) << "nothing was sent to the server";
  auto made = put("/create/file", withName("plan.txt"), {{"data", "plan.txt", "the plan"}});
  ASSERT_EQ(made.result_int(), 200) << made.body();
  auto entry = nlohmann::json::parse(made.body());
  EXPECT_EQ(entry["name"], "plan.txt");
  auto dirMade = put("/create/dir", withName("Plans"));
  ASSERT_EQ(dirMade.result_int(), 200) << dirMade.body();

  // The entry as the routes below name it.
  std::string fileID;
  auto listing = webfetch::BrowseCollection(*user, false, dc());
  ASSERT_TRUE(listing);
  for (const auto& e : listing->Entries)
    if (e.Name == "plan.txt") fileID = e.ID.URLEncode();
  ASSERT_FALSE(fileID.empty());
  const Fields entryFields = {{"uid", kUserID}, {"collid", dc().URLEncode()}, {"eid", fileID}};

  EXPECT_EQ(put("/lock", entryFields).body(), "OK");
  auto locks = received(::collection::LOCK_FILE);
  ASSERT_FALSE(locks.empty());
  EXPECT_EQ(locks.back().lock_file().can_force_unlock_after_seconds(), 7200u);
  EXPECT_EQ(put("/unlock", entryFields).body(), "OK");

  auto rename = entryFields;
  rename.insert(rename.end(), {{"request_id", "r-1"}, {"dirid", root().URLEncode()}, {"type", "FILE"},
                               {"new_name", "final plan.txt"}});
  EXPECT_EQ(put("/rename", rename).body(), "OK");
  auto del = entryFields;
  del.emplace_back("type", "FILE");
  EXPECT_EQ(put("/delete", del).body(), "OK");
  listing = webfetch::BrowseCollection(*user, false, dc());
  ASSERT_TRUE(listing);
  for (const auto& e : listing->Entries) EXPECT_NE(e.Name, "final plan.txt");
}

TEST_F(FileRoutes, UsersAsTheProviderSeesThem) {
  auto users = put("/get/cloud/users", {});
  ASSERT_EQ(users.result_int(), 200);
  auto list = nlohmann::ordered_json::parse(users.body());
  ASSERT_EQ(list.size(), 1u);
  std::vector<std::string> keys;
  for (auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "device_id", "coll_uuid", "root_dir_uuid", "root_dir_version",
                                            "is_cloud_locked", "is_migrated"}));
  EXPECT_EQ(list[0]["user_id"], kUserID);
  EXPECT_EQ(list[0]["coll_uuid"], dc().UUID());
  EXPECT_EQ(list[0]["root_dir_uuid"], root().UUID());
  EXPECT_EQ(list[0]["is_migrated"], true);

  EXPECT_EQ(put("/get/cloud/locked/status", {{"uid", kUserID}}).body(), "false\n");
  // The server unreachable for the flag: the last known value.
  standIn->Backend().ForceStatus("GET /users/global_sync/user/{user}", 500);
  EXPECT_EQ(put("/get/cloud/locked/status", {{"uid", kUserID}}).body(), "false\n");
  EXPECT_EQ(put("/get/cloud/locked/status", {{"uid", "nobody@zembrix.test"}}).result_int(), 400);
  EXPECT_EQ(put("/update/cloud/migrate", {{"uid", kUserID}}).body(), "OK");

  // The readiness of the test routes comes from the same store.
  EXPECT_EQ(put("/test/user/ready", {{"uid", kUserID}}).body(), "OK");
  auto unknown = put("/test/user/ready", {{"uid", "nobody@zembrix.test"}});
  EXPECT_EQ(unknown.result_int(), 503);
}

}  // namespace file_routes_test
}  // namespace zx::daemon
