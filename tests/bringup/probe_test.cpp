// A user brought up by the user-store probe against the stand-in programs, each a process on
// free loopback ports: the local sync of one user on two working folders, the local node
// records and diagnostics of a folder, and the wipe of the user's data from one of them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/child_process.hpp"
#include "common/test_dir.hpp"
#include "common/test_wait.hpp"
#include "drive/filesync_daemon/fsutil/linkinfo.hpp"
#include "tests/standin_programs.hpp"

namespace zx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using zx::testing::WaitFor;

constexpr const char* kUser = "demo@zembrix.test";

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// One probe: its working folder, and its commands with their answers.
struct Probe {
  fs::path work;
  std::unique_ptr<ChildProcess> process;

  // The user root: the one folder of the drive folder, named for the product and the user.
  fs::path root() const {
    for (const auto& e : fs::directory_iterator(work / "drive")) return e.path();
    return {};
  }
  std::string winRoot() const { return "Z:\\drive\\" + root().filename().string(); }
  // The text of the command's answer line.
  std::string ask(const std::string& command) {
    EXPECT_TRUE(process->WriteLine(command));
    auto line = process->WaitForLine("answer ", 60s);
    EXPECT_TRUE(line) << command << ": " << line.error().message();
    return line ? line->substr(line->find("answer ") + 7) : std::string();
  }
  json askJSON(const std::string& command) {
    const std::string text = ask(command);
    auto parsed = json::parse(text, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << command << ": " << text;
    return parsed;
  }
};

// The crypto-service and collection-server stand-ins with one user, and probes beside them.
class ProbeWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    standIns.Start(dir.path(), kUser);
    fs::copy_file(ZX_MODULE_CONFIG, fs::path(dir.path()) / "module_config.yaml");
  }

  // A probe in its own working folder, once the user's syncer manager of the version runs.
  Probe start(const std::string& name, bool localSync) {
    Probe p{fs::path(dir.path()) / name, nullptr};
    std::vector<std::string> argv = {ZX_USERSTORE_PROBE_BIN,
                                     "--crypto", standIns.crypto->base_url(),
                                     "--server", standIns.BackendURL(),
                                     "--wsaddress", standIns.WebSocketURL(),
                                     "--work", p.work.string()};
    if (localSync) argv.push_back("--localsync");
    ChildOptions options;
    options.pipeStdin = true;
    options.workingDir = dir.path();
    // The drive folder is the home folder of the diagnostics.
    options.env = {"ZEMBRIX_DRIVE_ROOT_DIR=Z:\\drive"};
    auto started = ChildProcess::Start(argv, options);
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return p;
    p.process = std::move(*started);
    auto running = p.process->WaitForLine(
        fmt::format("user {} syncer manager version {} running", kUser, localSync ? 1 : 2), 120s);
    EXPECT_TRUE(running) << running.error().message();
    return p;
  }

  testing::TestDir dir{"e2e-probe"};
  testing::StandInPrograms standIns;
};

// The file names listed under one of the three lists of a collection's records.
std::set<std::string> pathsOf(const json& records) {
  std::set<std::string> out;
  for (const auto& r : records) out.insert(r["path"].get<std::string>());
  return out;
}

TEST_F(ProbeWorld, OneUserOnTwoWorkingFoldersSyncsBothWaysShowsItsRecordsAndWipesOne) {
  Probe first = start("first", true);
  ASSERT_TRUE(first.process);
  const auto users = first.askJSON("users");
  const std::string defaultColl = users[kUser]["collID"];
  // The user root names the default collection.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(first.root() / ".zembrix-nosync.ptr"); }, 60s));
  auto tag = fsutil::DecodeLinkInfo(readAll(first.root() / ".zembrix-nosync.ptr"));
  ASSERT_TRUE(tag) << tag.error().message();
  EXPECT_EQ(base64::encode(tag->CollID.view(), base64::Variant::url), defaultColl);

  const std::string sent = randomBytes(300 * 1024 + 7, 1);
  fs::create_directories(first.root() / "Docs" / "Deep");
  std::ofstream(first.root() / "Docs" / "Deep" / "sent.bin", std::ios::binary) << sent;

  // The same user in another working folder receives it as it was written, and what it makes
  // comes back the other way.
  Probe second = start("second", true);
  ASSERT_TRUE(second.process);
  const fs::path arrived = second.root() / "Docs" / "Deep" / "sent.bin";
  EXPECT_TRUE(WaitFor([&] { return fs::exists(arrived) && readAll(arrived) == sent; }, 120s));
  const std::string back = randomBytes(70 * 1024, 2);
  std::ofstream(second.root() / "back.bin", std::ios::binary) << back;
  const fs::path returned = first.root() / "back.bin";
  EXPECT_TRUE(WaitFor([&] { return fs::exists(returned) && readAll(returned) == back; }, 120s));

  // The default collection's records, in three lists with the store's keys.
  json nodes;
  ASSERT_TRUE(WaitFor([&] {
    nodes = first.askJSON("nodes " + std::string(kUser));
    return nodes.is_object() && pathsOf(nodes["LocalFileNodes"]).contains(first.winRoot() + "\\back.bin");
  }, 60s)) << nodes.dump();
  EXPECT_EQ(pathsOf(nodes["LocalFileNodes"]),
            (std::set<std::string>{first.winRoot() + "\\Docs\\Deep\\sent.bin", first.winRoot() + "\\back.bin"}));
  EXPECT_EQ(pathsOf(nodes["LocalDirNodes"]),
            (std::set<std::string>{first.winRoot(), first.winRoot() + "\\Docs", first.winRoot() + "\\Docs\\Deep"}));
  EXPECT_EQ(nodes["LocalLinkNodes"], json::array());
  for (const auto& f : nodes["LocalFileNodes"]) {
    EXPECT_TRUE(f.contains("store_node") && f.contains("store_file")) << f.dump();
    EXPECT_FALSE(f.contains("store_dir"));
  }
  for (const auto& d : nodes["LocalDirNodes"]) EXPECT_TRUE(d.contains("store_node") && d.contains("store_dir"));

  // The root's diagnostic records: stored entries with their sync states, the tag file, which
  // never has a node, as a file of no collection.
  const json dashboard = first.askJSON("dashboard " + std::string(kUser));
  ASSERT_TRUE(dashboard.is_array()) << dashboard.dump();
  std::map<std::string, json> byName;
  for (const auto& r : dashboard) byName[r["name"].get<std::string>()] = r;
  ASSERT_TRUE(byName.contains("Docs") && byName.contains("back.bin") && byName.contains(".zembrix-nosync.ptr"))
      << dashboard.dump();
  EXPECT_EQ(byName["Docs"]["type"], "Directory");
  EXPECT_EQ(byName["back.bin"]["type"], "File");
  EXPECT_EQ(byName["back.bin"]["coll_id"], nodes["CollUUID"]);
  EXPECT_EQ(byName["back.bin"]["user_root"], first.winRoot());
  EXPECT_FALSE(byName["back.bin"]["entry_state_tracker"].empty());
  const json& tagRecord = byName[".zembrix-nosync.ptr"];
  EXPECT_EQ(tagRecord["type"], "File");
  EXPECT_EQ(tagRecord["coll_id"], "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(tagRecord["node_id"], "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(first.ask("dashboard " + std::string(kUser) + " Z:\\data"), "directory path is not in the home directory");

  // The wipe takes the user's root, data folder and log and ends the probe; the log of another
  // user and of another mode stay, and the wipe's own records are in the device-wipe log.
  const fs::path logs = first.work / "logs";
  const fs::path otherUser = logs / "filesync_dev_someone@zembrix.test.json";
  const fs::path otherMode = logs / (std::string("filesync_prod_") + kUser + ".json");
  std::ofstream(otherUser) << "{}\n";
  std::ofstream(otherMode) << "{}\n";
  ASSERT_TRUE(fs::exists(logs / (std::string("filesync_dev_") + kUser + ".json")));
  ASSERT_TRUE(fs::exists(first.work / "data" / kUser));
  EXPECT_EQ(first.ask("wipe " + std::string(kUser)), "OK");
  EXPECT_EQ(first.process->Wait(), 0);
  EXPECT_FALSE(fs::exists(first.root()));
  EXPECT_FALSE(fs::exists(first.work / "data" / kUser));
  EXPECT_FALSE(fs::exists(logs / (std::string("filesync_dev_") + kUser + ".json")));
  EXPECT_TRUE(fs::exists(otherUser));
  EXPECT_TRUE(fs::exists(otherMode));
  std::vector<std::string> removed;
  std::ifstream wipeLog(logs / (std::string("filesync_device_wipe_dev_") + kUser + ".json"));
  for (std::string line; std::getline(wipeLog, line);) {
    auto record = json::parse(line, nullptr, false);
    if (record.is_object() && record.value("msg", "").starts_with("Removed ")) removed.push_back(record["msg"]);
  }
  EXPECT_EQ(removed, (std::vector<std::string>{"Removed user's drive root directory successfully",
                                                "Removed user's app data directory successfully",
                                                "Removed user's filesync log successfully"}));
  // The other working folder keeps its copy.
  EXPECT_EQ(readAll(arrived), sent);
}

TEST_F(ProbeWorld, WithoutLocalSyncTheDefaultCollectionHasNoNodeStore) {
  Probe probe = start("plain", false);
  ASSERT_TRUE(probe.process);
  EXPECT_EQ(probe.ask("nodes " + std::string(kUser)),
            "failed to retrieve node store from default collection: failed to retrieve syncer");
}

// An export added through the probe is prepared into its drop folder; the probe answers the
// manager's refusals as they are.
TEST_F(ProbeWorld, AnExportIsAddedIntoItsDropFolderAndItsProgressAsked) {
  Probe probe = start("export", false);
  ASSERT_TRUE(probe.process);
  const std::string exportID = "4f1e2d3c-0000-4000-8000-0000000000e1";
  const std::string user = kUser;
  // The user's export jobs manager comes up beside the syncer manager.
  std::string progress;
  ASSERT_TRUE(WaitFor([&] {
    progress = probe.ask("progress " + user + " " + exportID);
    return progress.rfind("job ", 0) == 0;
  }, 60s)) << progress;
  EXPECT_EQ(progress, "job Tx4tPAAAQACAAAAAAAAA4Q== not running");

  const fs::path drop = fs::path(dir.path()) / "drop";
  EXPECT_EQ(probe.ask("export " + user + " " + exportID + " " + drop.string() + " - files,bogus"),
            "unknown flag: bogus");
  EXPECT_FALSE(fs::exists(drop));
  EXPECT_EQ(probe.ask("export " + user + " " + exportID + " " + drop.string() + " - files,mail,allversions"), "OK");
  EXPECT_TRUE(fs::exists(drop / ".zembrix-nosync.jobdb"));
  EXPECT_TRUE(fs::exists(drop / ".zembrix-nosync.jobdbAdmin"));
  EXPECT_EQ(probe.ask("export " + user + " not-a-uuid " + drop.string() + " - files"), "invalid UUID length: 10");
}

}  // namespace
}  // namespace zx
