// doctor as a program against a loopback double of the daemon's "/get/sync_status/dir", which
// answers entries as the daemon's tracker reports them, synced folders left out by default.

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "common/net/form.hpp"
#include "common/net/http_server.hpp"
#include "tests/cli/command_world.hpp"

namespace zx {
namespace {

using namespace zx::testing;
using json = nlohmann::json;

// The double answers on the server's threads while the test thread changes what it will say, so
// the request log and the answer settings are shared under one mutex. A test sets the state, runs
// the command to its end, then looks at the lines and at what was asked.
class Doctor : public CommandWorld {
 protected:
  // The base comes first, as it makes the folders and configuration that the program needs. The
  // route is registered before Start, so the first request already finds it.
  void SetUp() override {
    CommandWorld::SetUp();
    server.Handle("PUT", "/get/sync_status/dir", [this](const net::HttpRequest& req) {
      std::lock_guard lock(mu);
      auto form = net::ParseBodyForm(req);
      // A record is added even when the body does not parse, so the size of the list is the number
      // of requests.
      asked.emplace_back();
      for (const auto& [k, v] : form ? form->values : net::FormValues{}) asked.back()[k] = v;
      // Checked after the request is recorded, so a refused request is counted too.
      if (refuse) return net::HttpResponse::Text(400, "local sync is disabled");
      // The reply is built under whatever root the command asked for, so the test need not know
      // how the program names that folder.
      const std::string root = asked.back()["dir_path"];
      json map = json::object();
      for (const auto& [rel, status] : entries) {
        // For a root R, the entry "Docs\Drafts\bad.txt" becomes R\Docs\Drafts\bad.txt, and the
        // empty relative path becomes R itself, without a trailing separator.
        const std::string path = rel.empty() ? root : root + "\\" + rel;
        json e = {{"Pathname", path},          {"Shared", false},         {"SyncStatus", status},
                  {"NumSyncingDescendants", 0}, {"NumErrorDescendants", 0}, {"Error", nullptr},
                  {"AvgProgress", 0.5},         {"NumblocksProcessed", 1},  {"NumtotalBlocks", 2},
                  {"StreamDirection", "up"},    {"Trace", "upload-1a2b3"}};
        // The nested braces make an object whose "errors" is an array of one object, the shape
        // that the tests look for in the printed row.
        if (status == "Error") e["Error"] = {{"errors", {{{"detail", "upload refused"}, {"source", json::object()}}}}};
        map[path] = e;
      }
      // NumSynced is the configured number, not a count of the entries. That lets a test see that
      // the command reports the daemon's figure.
      return net::HttpResponse::Json(200, json{{"StatusMap", map}, {"NumSynced", numSynced}}.dump());
    });
    ASSERT_TRUE(server.Start());
  }
  void TearDown() override {
    // The server stops before the base is torn down and before the members that its handler uses
    // are destroyed.
    server.Stop();
    CommandWorld::TearDown();
  }
  // The port in the flags is the double's, so the command's request lands here and no real daemon
  // is started.
  std::vector<std::string> doctor(std::vector<std::string> args, int wantStatus) {
    return outputOf(std::vector<std::string>{"doctor", kUser} + args + mappedVolumeFlags(server.port()), wantStatus);
  }

  net::HttpServer server;
  std::mutex mu;  // guards what the double was asked and what it answers
  std::vector<std::map<std::string, std::string>> asked;
  // Relative paths ("" is the root) and their statuses; the two folders above the failed file
  // are synced, so the daemon leaves them out.
  std::map<std::string, std::string> entries = {{"", "Synced"}, {"Docs\\Drafts\\bad.txt", "Error"}};
  int numSynced = 2;
  bool refuse = false;
};

// The reply holds the root and the failed file but neither Docs nor Drafts, so the command has to
// print a file whose parent folders it was not told about.
TEST_F(Doctor, AFailedFileIsPrintedInBothOrdersUnderFoldersLeftOutOfTheReply) {
  auto lines = doctor({}, 0);
  EXPECT_TRUE(hasLine(lines, "Excluding display of synced entries"));
  EXPECT_TRUE(hasLine(lines, "Root Path: "));
  // The space that ends the prefix makes sure that the path column stops there.
  const auto row = std::find_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.starts_with("Root\\Docs\\Drafts\\bad.txt "); });
  ASSERT_NE(row, lines.end()) << joined(lines);
  EXPECT_NE(row->find(" Error "), std::string::npos);
  EXPECT_NE(row->find("{\"errors\":[{\"detail\":\"upload refused\""), std::string::npos) << *row;
  EXPECT_TRUE(hasLine(lines, "number entry synced=2"));
  EXPECT_TRUE(hasLine(lines, "number entry syncing=0"));
  EXPECT_TRUE(hasLine(lines, "number entry sync error=1"));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["uid"], kUser);
    EXPECT_EQ(asked[0]["exclude_synced"], "true");
    EXPECT_EQ(asked[0]["include_tree"], "true");
    EXPECT_EQ(asked[0]["include_root"], "true");
    EXPECT_EQ(asked[0]["is_cli_request"], "true");
    EXPECT_FALSE(asked[0]["dir_path"].empty());
  }

  // The tree walk reaches the file through its nearest ancestor in the reply, the root.
  lines = doctor({"-d"}, 0);
  std::size_t rows = 0;
  // The comparison adds 1 for a match and 0 otherwise. The total must be 1: the file may be
  // neither lost nor printed twice by the walk.
  for (const auto& l : lines) rows += l.starts_with("Root\\Docs\\Drafts\\bad.txt");
  EXPECT_EQ(rows, 1u) << joined(lines);
  EXPECT_TRUE(hasLine(lines, "number entry sync error=1"));
}

// Three runs against one double, whose state is changed in between: nothing to report, one error
// written to a file, and a refusal.
TEST_F(Doctor, ASyncedRootACSVFileAndADaemonWithoutLocalSync) {
  {
    std::lock_guard lock(mu);  // the double answers from the server's threads
    entries = {{"", "Synced"}};
    // Differs from the single entry in the reply, so the 7 in the output can only be the daemon's
    // number.
    numSynced = 7;
  }
  auto lines = doctor({}, 0);
  EXPECT_TRUE(hasLine(lines, "No syncing or error entries found currently. numSynced=7")) << joined(lines);

  {
    std::lock_guard lock(mu);
    // The comma in the name forces the path to be quoted in the CSV file.
    entries = {{"", "Synced"}, {"a,b.txt", "Error"}};
  }
  fs::create_directories(dir / "out");
  lines = doctor({"-o", dir / "out"}, 0);
  EXPECT_TRUE(hasLine(lines, "result in output file: " + (dir / "out") + "/sync_status_")) << joined(lines);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir / "out")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().ends_with(std::string("_") + kUser + ".csv")) << files[0];
  std::ifstream in(files[0]);
  std::string header, row;
  std::getline(in, header);
  std::getline(in, row);
  EXPECT_EQ(header, "Path,Shared,Status,Error,ChildSyncing,ChildError,Progress,BlocksProcessed,TotalBlocks,Direction,Trace");
  // The path is quoted for its comma. The error is JSON, so it is quoted too, with each inner
  // quote doubled: {"errors": becomes "{""errors"":. Plain values such as false and Error stand
  // bare.
  EXPECT_TRUE(row.starts_with("\"Root\\a,b.txt\",false,Error,\"{\"\"errors\"\":")) << row;

  {
    std::lock_guard lock(mu);
    refuse = true;
  }
  lines = doctor({}, 1);
  EXPECT_TRUE(hasLine(lines, "local sync is disabled")) << joined(lines);
}

}  // namespace
}  // namespace zx
