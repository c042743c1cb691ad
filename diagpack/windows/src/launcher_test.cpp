#include "diagpack/windows/src/launcher.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/child_process.hpp"
#include "common/test_dir.hpp"
#include "common/test_hooks.hpp"
#include "common/zip/zip_reading.hpp"
#include "diagpack/windows/src/embedded_files.hpp"

namespace zx::diagpack::launcher {
namespace {

namespace fs = std::filesystem;

struct Launched {
  int status = -1;
  std::string output;
  std::vector<nlohmann::json> elevations;
};

// A machine with the volume C: in a folder, the stand-in system folder, the collector's services
// all down, and a user `name` who starts the launcher without administrator rights.
class Machine {
 public:
  explicit Machine(std::string name) : name_(std::move(name)) {
    fs::create_directories(dir_ / "C");
    fs::create_directories(dir_ / "tmp");
  }
  std::string Desktop(const std::string& user) const { return dir_ / ("C/Users/" + user + "/Desktop"); }
  void MakeDesktop(const std::string& user) const { fs::create_directories(Desktop(user)); }
  const std::string& root() const { return dir_.path(); }

  Launched Launch(std::vector<std::string> extraEnv = {}) const {
    ChildOptions options;
    options.env = {"ZX_SYSTEM_ROOT=" ZX_BUILD_SYSTEM_ROOT,
                   "ZX_VOLUME_C=" + dir_ / "C",
                   "TMPDIR=" + dir_ / "tmp",
                   "ZX_USER_NAME=" + name_,
                   "ZX_USER_DOMAIN=HOST",
                   "ZX_ADMIN=0",
                   "ZX_POWERSHELL_RECORD=" + dir_ / "elevations.jsonl",
                   "ZX_DIAGPACK_DRIVE_URL=http://127.0.0.1:1",
                   "ZX_DIAGPACK_CRYPTO_URL=http://127.0.0.1:1",
                   "ZX_DIAGPACK_SERVICES=127.0.0.1:1"};
    options.env.insert(options.env.end(), extraEnv.begin(), extraEnv.end());
    options.workingDir = dir_.path();
    options.mergeStderr = true;
    Launched out;
    auto child = ChildProcess::Start({ZX_DIAGPACK_LAUNCHER}, options);
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return out;
    for (;;) {
      auto line = (*child)->NextLine(std::chrono::seconds(60));
      if (!line) break;
      out.output += *line + "\n";
    }
    out.status = (*child)->Wait();
    std::ifstream record(dir_ / "elevations.jsonl");
    for (std::string line; std::getline(record, line);) out.elevations.push_back(nlohmann::json::parse(line));
    return out;
  }

  std::vector<std::string> LeftInTemp() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "tmp")) names.push_back(e.path().filename().string());
    return names;
  }

 private:
  zx::testing::TestDir dir_{"launcher"};
  std::string name_;
};

std::vector<std::string> argsOf(const nlohmann::json& elevation) { return elevation["args"].get<std::vector<std::string>>(); }

TEST(Launcher, RunsTheCarriedCollectorElevatedForTheLaunchingUser) {
  ZX_NEEDS_TEST_HOOK("ZX_DIAGPACK_DRIVE_URL, ZX_DIAGPACK_CRYPTO_URL and ZX_DIAGPACK_SERVICES");
  Machine m("alice");
  m.MakeDesktop("alice");
  auto launched = m.Launch();
  EXPECT_EQ(launched.status, 0) << launched.output;
  ASSERT_EQ(launched.elevations.size(), 1u) << launched.output;
  EXPECT_TRUE(launched.elevations[0]["elevated"].get<bool>());
  EXPECT_TRUE(fs::path(launched.elevations[0]["program"].get<std::string>()).filename().string().starts_with("Zembrix_diagpack."));
  EXPECT_EQ(argsOf(launched.elevations[0]),
            (std::vector<std::string>{"-u", "HOST\\alice", "-o", "C:\\Users\\alice\\Desktop\\Zembrix_Send_To_Support.zip"}));
  auto entries = zip::testing::ReadZip(m.Desktop("alice") + "/Zembrix_Send_To_Support.zip");
  auto names = zip::testing::Names(entries);
  EXPECT_NE(std::find(names.begin(), names.end(), "Zembrix_Support/os/proc_ports.txt"), names.end()) << launched.output;
  // Elevated, the collector may read netstat's executables: the rows are there.
  for (const auto& e : entries) {
    if (e.name.ends_with("proc_ports.txt")) {
      EXPECT_NE(e.content.find("\tTIME_WAIT\t"), std::string::npos) << e.content;
    }
  }
  EXPECT_TRUE(m.LeftInTemp().empty());
}

TEST(Launcher, TheArchiveGoesToTheLaunchingUserWhenAnAdministratorElevates) {
  ZX_NEEDS_TEST_HOOK("ZX_DIAGPACK_DRIVE_URL, ZX_DIAGPACK_CRYPTO_URL and ZX_DIAGPACK_SERVICES");
  Machine m("alice");
  m.MakeDesktop("alice");
  auto launched = m.Launch({"ZX_RUNAS_USER=admin", "ZX_ACCOUNTS=alice"});
  EXPECT_EQ(launched.status, 0) << launched.output;
  EXPECT_TRUE(fs::exists(m.Desktop("alice") + "/Zembrix_Send_To_Support.zip")) << launched.output;
  EXPECT_FALSE(fs::exists(m.Desktop("admin")));
}

TEST(Launcher, AnAccountNameIsOneValueAndNeverCode) {
  ZX_NEEDS_TEST_HOOK("ZX_DIAGPACK_DRIVE_URL, ZX_DIAGPACK_CRYPTO_URL and ZX_DIAGPACK_SERVICES");
  const std::string name = "x$(touch pwned)'y";
  Machine m(name);
  m.MakeDesktop(name);
  auto launched = m.Launch();
  EXPECT_EQ(launched.status, 0) << launched.output;
  ASSERT_EQ(launched.elevations.size(), 1u) << launched.output;
  EXPECT_EQ(argsOf(launched.elevations[0]),
            (std::vector<std::string>{"-u", "HOST\\" + name, "-o", "C:\\Users\\" + name + "\\Desktop\\Zembrix_Send_To_Support.zip"}));
  EXPECT_FALSE(fs::exists(m.root() + "/pwned"));
  EXPECT_TRUE(fs::exists(m.Desktop(name) + "/Zembrix_Send_To_Support.zip"));
}

TEST(Launcher, AnArchiveThatCannotBeDeliveredIsKeptAndTheLauncherStillCleansUp) {
  ZX_NEEDS_TEST_HOOK("ZX_DIAGPACK_DRIVE_URL, ZX_DIAGPACK_CRYPTO_URL and ZX_DIAGPACK_SERVICES");
  Machine m("alice");  // no Desktop: the archive can't be delivered
  auto launched = m.Launch();
  EXPECT_EQ(launched.status, 0) << launched.output;
  EXPECT_NE(launched.output.find("Error closing zip: "), std::string::npos) << launched.output;
  EXPECT_NE(launched.output.find("The support archive is kept at " + m.root() + "/tmp/Zembrix_Support-"),
            std::string::npos)
      << launched.output;
  const auto left = m.LeftInTemp();
  ASSERT_EQ(left.size(), 1u) << "the kept archive, and nothing of the launcher's";
  EXPECT_TRUE(left[0].starts_with("Zembrix_Support-") && left[0].ends_with(".zip")) << left[0];
}

// A zip archive in memory with one stored file.
std::vector<unsigned char> zipWith(const std::string& name, const std::string& content) {
  std::vector<unsigned char> buffer(65536);
  std::size_t used = 0;
  archive* zip = archive_write_new();
  archive_write_set_format_zip(zip);
  archive_write_open_memory(zip, buffer.data(), buffer.size(), &used);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, name.c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
  archive_write_header(zip, entry);
  archive_write_data(zip, content.data(), content.size());
  archive_entry_free(entry);
  archive_write_close(zip);
  archive_write_free(zip);
  buffer.resize(used);
  return buffer;
}

TEST(Launcher, WithoutTheCarriedCollectorItLogsAndEndsWithOne) {
  // This test program carries nothing: the namespace is missing, then the file.
  const std::regex record(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} launcher\.cpp:\d+: (.*)\n)");
  std::ostringstream err;
  EXPECT_EQ(run(err), 1);
  std::smatch m;
  std::string text = err.str();
  ASSERT_TRUE(std::regex_match(text, m, record)) << text;
  EXPECT_EQ(m[1], "embedded namespace default is not registered");

  static const auto other = zipWith("readme.txt", "not the collector");
  embedded::Register("default", other);
  std::ostringstream second;
  EXPECT_EQ(run(second), 1);
  text = second.str();
  ASSERT_TRUE(std::regex_match(text, m, record)) << text;
  EXPECT_EQ(m[1], "open /diagpack.exe: file does not exist");
  auto readme = embedded::Namespace::Open("default")->ReadFile("/readme.txt");
  ASSERT_TRUE(readme);
  EXPECT_EQ(*readme, "not the collector");
}

TEST(Launcher, TheScriptQuotesEveryOutsideTextAsALiteral) {
  const std::string script = elevationScript("C:\\Temp\\it's.exe", "-u \"HOST\\a\u2019b\"");
  EXPECT_EQ(script,
            "$p = Start-Process -FilePath 'C:\\Temp\\it''s.exe' -ArgumentList '-u \"HOST\\a\u2019\u2019b\"' -Verb RunAs "
            "-Wait -WindowStyle Hidden -PassThru; exit $p.ExitCode");
  auto decoded = base64::decode(encodeCommand("$A"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, std::string("$\0A\0", 4));
}

}  // namespace
}  // namespace zx::diagpack::launcher
