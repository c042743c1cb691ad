// The loopback interface under callers that send what no client of ours would: every route
// with the same hostile values, and many calls at once, for a user of the real user store
// against the stand-ins.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "drive/cli/daemon/raw_client.hpp"
#include "drive/cli/daemon/user_daemon_fixture.hpp"

namespace zx::daemon {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

class HostileCallers : public testing::UserDaemon {
 protected:
  // The raw bytes of a multipart PUT that asks for the connection to close after it.
  std::string request(std::string_view path, const Fields& fields) const {
    const std::string boundary = "zx-hostile";
    std::string body;
    for (const auto& [k, v] : fields)
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    body += "--" + boundary + "--\r\n";
    return fmt::format("PUT {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n"
                       "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n\r\n{}",
                       path, server->Port(), boundary, body.size(), body);
  }
};

// Every field name that some route reads.
const char* const kFieldNames[] = {
    "accept", "browse_type", "cdir_name", "collUUID", "coll_uuid", "collid", "collname", "collpermission",
    "dirUUID", "dir_path", "dirid", "dirname", "disableSync", "dropdir", "eid", "end_time", "entryUUID",
    "exclude_synced", "expiration", "exportid", "fileUUID", "file_op", "fileid", "filename", "filepath",
    "flagValue", "from", "in_default_collection", "in_trash", "include_all_versions", "include_deleted",
    "include_emails", "include_files", "include_logs", "include_org_acl_report", "include_root",
    "include_tree", "is_admin", "is_cli_request", "last_modification_date", "limit", "linked_collid", "linkid",
    "load_file_size", "load_sync_status", "metadata", "name", "new_parent_id", "next_seq", "next_subseq",
    "node_uuid", "nodeid", "offset", "open_skyfold", "parentUUID", "path", "referenceID", "request_id",
    "shareId", "shareName", "share_groups", "siem_server_address", "start_time", "to_index", "topic", "type",
    "uids", "uniqueID", "until", "users", "version", "watch_interval"};

// Every route but the device wipe, which ends the process on success; the removal of a user
// comes last, since it takes the user off.
const char* const kRoutes[] = {
    "/browse/drive", "/browse/collection", "/browse/link", "/browse/dir", "/browse/drive/paginated",
    "/browse/collection/paginated", "/browse/link/paginated", "/browse/dir/paginated", "/browse/snapshot",
    "/file/versions", "/download/version", "/restore/version", "/collection/list", "/collections/shared/list",
    "/collection/info", "/link/info", "/link/find", "/links/list", "/file/info", "/download_folder/info",
    "/syncTree/list", "/syncTree/clear", "/shared/list", "/nodes/info", "/nodes/remote_info", "/local/node/find",
    "/collections/trash/list", "/rootdir", "/node/path_info", "/get/sync_status/dir", "/logs/get",
    "/collection/create/v2", "/collection/create", "/collection/upgrade", "/collections/shared/add",
    "/promote/dir", "/share/coll", "/share/respond", "/coll/permission/update",
    "/coll/permission/expiration/update", "/share/coll/invitee", "/share/pending/status", "/share/pending/clear",
    "/promote/dir/precheck", "/share/coll/v2", "/coll/permission/update/v2",
    "/coll/permission/expiration/update/v2", "/cli/share", "/upload/cloud/file/start",
    "/update/cloud/file/start", "/update/cloud/migrate", "/cloud/file/cancel", "/cloud/file/status",
    "/create/cloud/dir", "/get/cloud/users", "/get/cloud/locked/status", "/browse/file", "/create/file",
    "/create/dir", "/rename", "/move", "/delete", "/expunge", "/lock", "/unlock", "/watch_file",
    "/export/start", "/export/cancel", "/export/delete", "/export/progress", "/local/sync/update",
    "/local/sync/cancel", "/local/sync/isActive", "/local/sync/list", "/local/sync/update/migrationF",
    "/local/sync/start", "/local/sync/stop", "/syncer/pause", "/syncer/resume", "/edit/session/start",
    "/edit/session/status", "/edit/prerequisite/handleExe", "/edit/session/list", "/edit/session/clear",
    "/file/open", "/locate", "/download/file", "/download/attachment", "/root_path", "/log/stacktrace",
    "/diagnostics/files", "/test/user/ready", "/test/local/unsynced", "/pending/device_removal"};

Fields everyField(const std::string& uid, const std::string& value) {
  Fields f{{"uid", uid}};
  for (const char* name : kFieldNames) f.emplace_back(name, value);
  return f;
}

TEST_F(HostileCallers, EveryRouteAnswersHostileValuesWithoutAFaultOrAHang) {
  const std::string id = "AAAAAAAAAAAAAAAAAAAAAA==";  // a well-formed id of no entry
  Fields repeated{{"uid", kUserID}, {"uid", "\xff"}};
  for (const char* name : kFieldNames) {
    repeated.emplace_back(name, id);
    repeated.emplace_back(name, "\xff\xfe");
  }
  const std::vector<std::pair<std::string, Fields>> values = {
      {"no fields", {}},
      {"only the user", {{"uid", kUserID}}},
      {"bad UTF-8", everyField(kUserID, "\xff\xfe\xc0\x80")},
      {"bad UTF-8 user", everyField("\xff\xfe", "\xff\xfe")},
      {"huge number", everyField(kUserID, "184467440737095516160000000000")},
      {"negative number", everyField(kUserID, "-9223372036854775809")},
      {"long text", everyField(kUserID, std::string(70'000, 'a'))},
      {"repeated", repeated},
  };
  for (const char* route : kRoutes) {
    for (const auto& [label, fields] : values) {
      const auto answer = testing::exchange(server->Port(), request(route, fields));
      const int status = testing::statusOf(answer);
      const auto end = answer.find("\r\n\r\n");
      const std::string body = end == std::string::npos ? "" : answer.substr(end + 4);
      // A fault (an exception in a handler) is answered 500 with nothing in the body.
      EXPECT_TRUE(status != 0 && !(status == 500 && body.empty()))
          << route << " with " << label << ": [" << answer.substr(0, 300) << "]";
    }
  }
}

TEST_F(HostileCallers, FiveHundredCallsAtOnceKeepTheThreadsBoundedAndShedLoadAs503) {
  constexpr std::size_t kCalls = 500;
  const std::size_t baseline = testing::threadCount();
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak{baseline};
  std::thread sampler([&] {
    while (!done.load()) {
      const std::size_t now = testing::threadCount();
      for (std::size_t p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const std::string call = request("/collection/list", {{"uid", kUserID}});
  std::vector<int> fds;
  for (std::size_t i = 0; i < kCalls; ++i) {
    int fd = testing::connectTo(server->Port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_TRUE(testing::sendAll(fd, call));
  }
  std::map<int, std::size_t> statuses;
  std::string some500;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  for (int fd : fds) {
    auto answer = testing::readUntil(fd, deadline, [](const std::string&) { return false; });
    const int status = testing::statusOf(answer);
    ++statuses[status];
    if (status != 200 && status != 503 && some500.empty()) some500 = answer.substr(0, 300);
    ::close(fd);
  }
  done.store(true);
  sampler.join();
  EXPECT_GT(statuses[200], 0u);
  EXPECT_EQ(statuses[200] + statuses[503], kCalls) << some500;
  // Handlers wait in turn for the server's bounded pool instead of each taking a thread (and
  // each call's connection to the collection server, with the stand-in's thread for it).
  EXPECT_LT(peak.load(), baseline + 250) << "threads went from " << baseline << " to " << peak.load();
}

}  // namespace
}  // namespace zx::daemon
