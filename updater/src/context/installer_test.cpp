#include "updater/src/context/installer.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/wts/wts.hpp"
#include "standins/update_registry/tar_gz.hpp"
#include "updater/src/context/debug_mode.hpp"
#include "updater/src/context/store.hpp"
#include "updater/src/context/store_test_fixture.hpp"

namespace zx::updater::context {
namespace {

namespace fs = std::filesystem;
namespace wts = platform::wts;
using standins::update_registry::TarEntry;
using Type = TarEntry::Type;

class Installer : public ::testing::Test, public testing::StoreFixture {
 protected:
  void SetUp() override {
    ::setenv("ZX_SYSTEM_ROOT", ZX_BUILD_SYSTEM_ROOT, 1);
    ::setenv("ZX_CONSOLE_STATE", (tmp / "console").c_str(), 1);
    ::setenv("ZX_POWERSHELL_RECORD", powershell_record().c_str(), 1);
    ::setenv("TMPDIR", unpack_parent().c_str(), 1);
    fs::create_directories(unpack_parent());
    wts::testing::SetSystemPrivilege(true);
    ASSERT_TRUE(wts::testing::SetConsole({wts::DWORD{1}, "alice"}));
  }
  void TearDown() override {
    wts::testing::SetSystemPrivilege(false);
    set_debug_mode(false);
    for (const char* name : {"ZX_SYSTEM_ROOT", "ZX_CONSOLE_STATE", "ZX_POWERSHELL_RECORD", "TMPDIR"}) ::unsetenv(name);
  }

  std::string powershell_record() const { return tmp / "powershell.jsonl"; }
  std::string unpack_parent() const { return tmp / "tmp"; }
  std::string marker() const { return tmp / "marker"; }

  static PackageInfo package(std::string entryscript) {
    PackageInfo info;
    info.name = "app";
    info.version = *Version::parse("1.5.0");
    info.link = "https://registry.test/blobs/app-1.5.0.tar.gz";
    info.metadata.entryscript = std::move(entryscript);
    return info;
  }
  ArchiveFile archive_of(const std::string& bytes) {
    std::string path = tmp / ("archive" + std::to_string(++archives_));
    std::ofstream(path, std::ios::binary) << bytes;
    return ArchiveFile(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  ArchiveFile archive_of(const std::vector<TarEntry>& entries) {
    auto bytes = standins::update_registry::tar_gz(entries);
    EXPECT_TRUE(bytes) << bytes.error().message();
    return archive_of(bytes.value_or(""));
  }
  std::string script_touching_marker(int status = 0) const {
    return "touch '" + marker() + "'\necho done\necho warned >&2\nexit " + std::to_string(status) + "\n";
  }
  std::vector<Action::Kind> journal() {
    auto history = load_history(ctx);
    EXPECT_TRUE(history);
    std::vector<Action::Kind> kinds;
    for (const auto& a : history.value_or(std::vector<Action>{})) kinds.push_back(a.kind);
    return kinds;
  }
  bool logged(LogLevel level, std::string_view text) {
    for (const auto& r : records()) {
      if (r.level == level && r.text.find(text) != std::string::npos) return true;
    }
    return false;
  }
  bool unpack_folders_left() { return !fs::is_empty(unpack_parent()); }

  zx::testing::TestDir dir_{"zx-installer"};
  fs::path tmp{dir_.path()};
  int archives_ = 0;
};

using Kind = Action::Kind;

TEST_F(Installer, RunsTheEntryScriptWithPowerShellByFileAndJournalsSuccess) {
  ASSERT_TRUE(install_package(ctx, package("scripts\\install.ps1"),
                              archive_of({{"scripts", Type::Folder}, {"scripts/install.ps1", Type::File, script_touching_marker()}})));
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_EQ(journal(), (std::vector<Kind>{Kind::Attempt, Kind::Success}));
  std::ifstream in(powershell_record());
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  auto args = nlohmann::json::parse(line)["args"].get<std::vector<std::string>>();
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File"}));
  EXPECT_TRUE(args.back().ends_with("/scripts/install.ps1")) << args.back();
  EXPECT_TRUE(logged(LogLevel::Debug, "Subprocess stdout: done"));
  EXPECT_TRUE(logged(LogLevel::Error, "Subprocess stderr: warned"));
  EXPECT_FALSE(unpack_folders_left()) << "the unpacked folder goes after the run";
}

TEST_F(Installer, AScriptThatFailsIsAFailureRecordAndTheCallSucceeds) {
  ASSERT_TRUE(install_package(ctx, package("install.ps1"), archive_of({{"install.ps1", Type::File, "printf '\\377'\nexit 3\n"}})));
  EXPECT_EQ(journal(), (std::vector<Kind>{Kind::Attempt, Kind::Failure}));
  EXPECT_TRUE(logged(LogLevel::Debug, "Subprocess failed with error code( -1 is unknown err code): 3"));
  EXPECT_TRUE(logged(LogLevel::Warn, "unable to deserialize stdout as utf8 string!"));
  EXPECT_TRUE(logged(LogLevel::Debug, "Subprocess stdout (lossy): \xEF\xBF\xBD"));
  EXPECT_TRUE(logged(LogLevel::Error, "Subprocess stderr: "));
}

TEST_F(Installer, EntryScriptsOutsideTheArchiveStartNothing) {
  const std::vector<TarEntry> entries = {{"dir", Type::Folder}, {"x.ps1", Type::File, script_touching_marker()},
                                         {"dir/y.ps1", Type::File, script_touching_marker()}};
  for (std::string value : {"..\\x.ps1", "../x.ps1", "C:\\x.ps1", "/x.ps1", "\\x.ps1", "x.ps1:s", "dir", "missing.ps1",
                            "dir\\..\\x.ps1", ""}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(save_history(ctx, {}));
    ASSERT_TRUE(install_package(ctx, package(value), archive_of(entries)));
    EXPECT_EQ(journal(), (std::vector<Kind>{Kind::Attempt, Kind::Failure}));
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_FALSE(fs::exists(powershell_record()));
  }
}

TEST_F(Installer, EntriesThatWouldLeaveTheFolderAreSkipped) {
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  const std::string escape = "../../" + fs::path(tmp).filename().string() + "/outside/evil";
  ASSERT_TRUE(install_package(ctx, package("run.ps1"),
                              archive_of({{"../evil", Type::File, "x"},
                                          {escape, Type::File, "x"},
                                          {(outside / "abs").string(), Type::File, "x"},
                                          {"root", Type::Symlink, "/"},
                                          {"root" + (outside / "via-link").string(), Type::File, "x"},
                                          {"up", Type::Symlink, outside.string()},
                                          {"up/via-up", Type::File, "x"},
                                          {"pipe", Type::Fifo},
                                          {"run.ps1", Type::File, script_touching_marker()}})));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(tmp / "evil"));
  EXPECT_TRUE(fs::exists(marker())) << "the rest of the archive still installs";
  EXPECT_TRUE(logged(LogLevel::Warn, "Skipping archive entry ../evil"));
}

TEST_F(Installer, ArchivesThatAreNotGzipTarFailAtUnpacking) {
  for (std::string bytes : {std::string("plain text"), std::string("PK\x03\x04 zip", 8), std::string()}) {
    ASSERT_TRUE(save_history(ctx, {}));
    ASSERT_TRUE(install_package(ctx, package("install.ps1"), archive_of(bytes)));
    EXPECT_EQ(journal(), (std::vector<Kind>{Kind::Attempt, Kind::Failure}));
    EXPECT_TRUE(logged(LogLevel::Error, "Failed to extract archive: "));
  }
  EXPECT_FALSE(unpack_folders_left()) << "also after a failure";
}

TEST_F(Installer, NobodyAtTheConsoleSkipsWithoutARecord) {
  struct Case {
    wts::testing::Console console;
    bool privilege;
    std::string text;
  } cases[] = {
      {{wts::DWORD{1}, ""}, true, "Skipping upgrade. No logged in user for active console session 1"},
      {{wts::DWORD{1}, "alice"}, false, "Skipping upgrade. No logged in user for active console session 1"},
      {{std::nullopt, ""}, true, "Skipping upgrade. No active console session!"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(wts::testing::SetConsole(c.console));
    wts::testing::SetSystemPrivilege(c.privilege);
    auto outcome = install_package(ctx, package("install.ps1"), archive_of({{"install.ps1", Type::File, script_touching_marker()}}));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, InstallOutcome::SkippedForConsole);
    EXPECT_TRUE(logged(LogLevel::Info, c.text)) << c.text;
    EXPECT_TRUE(journal().empty());
    EXPECT_FALSE(fs::exists(marker()));
  }
}

TEST_F(Installer, DebugModeKeepsTheUnpackedFolderWhileRecordsAreLogged) {
  set_debug_mode(true);
  ASSERT_TRUE(install_package(ctx, package("install.ps1"), archive_of({{"install.ps1", Type::File, "exit 0\n"}})));
  EXPECT_TRUE(logged(LogLevel::Debug, "persisting temp unpacked archive at: "));
  EXPECT_TRUE(unpack_folders_left());
}

TEST_F(Installer, AScriptLeavingABackgroundProcessOnItsPipesDoesNotHangTheInstall) {
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(install_package(ctx, package("install.ps1"),
                              archive_of({{"install.ps1", Type::File, "sleep 20 &\necho started\nexit 0\n"}})));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_EQ(journal(), (std::vector<Kind>{Kind::Attempt, Kind::Success}));
  EXPECT_TRUE(logged(LogLevel::Debug, "Subprocess stdout: started"));
}

}  // namespace
}  // namespace zx::updater::context
