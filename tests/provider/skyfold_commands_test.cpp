// skyfold's root and its access-control, lock, toast and rescan commands as programs, run as the
// README prints them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/net/test_ports.hpp"
#include "common/test_command_line.hpp"
#include "platform/fs/process.hpp"
#include "platform/win32/testing.hpp"
#include "platform/winrt/testing.hpp"
#include "provider/aclapi/aclapi.hpp"

namespace {

namespace fs = zx::platform::fs;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class SkyfoldCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZX_SYSTEM_ROOT", ZX_BUILD_SYSTEM_ROOT, 1);
    ::setenv("ZX_TOAST_RECORD", windows_.N("toast.json").c_str(), 1);
    ::setenv("LOCALAPPDATA", windows_.N("localappdata").c_str(), 1);
    std::filesystem::create_directories(windows_.N("localappdata"));
    std::filesystem::create_directories(windows_.N("work"));
    std::ofstream(windows_.N("work/f.txt")) << "f";
  }
  void TearDown() override {
    for (const char* name : {"ZX_SYSTEM_ROOT", "ZX_TOAST_RECORD", "LOCALAPPDATA", "SKYFOLD_PORT", "ZEMBRIX_SKYFOLD_SYNC_ROOT_DIR"})
      ::unsetenv(name);
  }
  // In the work folder, as a person types it there.
  fs::ProgramResult Skyfold(const std::string& args) {
    auto r = fs::RunProgram({"/bin/sh", "-c", fmt::format("cd '{}' && exec '{}' {}", windows_.N("work"), ZX_SKYFOLD_BIN, args)});
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(fs::ProgramResult{-1, ""});
  }
  std::string Logs(const std::string& name) { return readFile(windows_.N("localappdata/Zembrix/drive/logs/" + name)); }
  zx::platform::win32::testing::TempWindows windows_;
};

TEST_F(SkyfoldCommands, TheRootHelpsVersionsAndCompletes) {
  auto help = Skyfold("");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(has(help.output, "rescan")) << help.output;

  auto version = Skyfold("version");
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_TRUE(has(version.output, "Version:    2.2.0\nCommit:     ")) << version.output;
  EXPECT_TRUE(has(version.output, "\nBuild Time: 20")) << version.output;

  auto completion = Skyfold("completion");
  EXPECT_EQ(completion.exit_code, 0);
  EXPECT_TRUE(has(completion.output, "Register-ArgumentCompleter -Native -CommandName 'skyfold', 'skyfold.exe'"));
  EXPECT_TRUE(has(completion.output, "'prevent-add-acl' = @('enable', 'disable'")) << completion.output;
}

// A refused command line shows its usage after the error line and ends with 2; a command that
// fails, a missing provider among the causes, gives its line alone and 1.
TEST_F(SkyfoldCommands, EachCaseGivesItsStatusAndOneLineNamingTheCause) {
  const std::string noProvider = std::to_string(zx::net::testing::ClosedLoopbackPort());
  using zx::testing::CommandCase;
  const std::vector<CommandCase> cases = {
      {{"--help"}, 0, "rescan"},
      {{"--version"}, 0, "skyfold 2.2.0\ncommit: "},
      {{"set"}, 0, "Set the lock icon on a file"},
      {{"--bogus"}, 2, "--bogus", true},
      {{"nonesuch"}, 2, "nonesuch", true},
      {{"set", "lock"}, 2, "Error: accepts 1 arg(s), received 0", true},
      {{"set", "unlock", "a", "b"}, 2, "Error: accepts 1 arg(s), received 2", true},
      {{"toast", "a", "b"}, 2, "Error: accepts at most 1 arg(s), received 2", true},
      {{"rescan", "-m", "dev"}, 2, "Error: required flag(s) \"user-id\" not set", true},
      {{"toggle-read-only", "--bogus"}, 2, "--bogus", true},
      {{"rescan", "-u", "u1", "-m", "PROD"}, 1, "Error: failed to get skyfold port: invalid zx mode: PROD."},
      {{"rescan", "-u", "u1", "-m", "dev"}, 1,
       "Error: rescan call failed: no skyfold provider answers at http://localhost:" + noProvider + " (mode dev)"},
      {{"toggle-read-only", "-p", "."}, 1, "Error: toggle-read-only only supports files for now: ."},
      {{"toggle-read-only", "-p", "missing.txt"}, 1, "Error: failed to stat path: missing.txt"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), ZX_SKYFOLD_BIN);
    zx::ChildOptions options;
    options.workingDir = windows_.N("work");
    options.env = {"SKYFOLD_PORT=" + noProvider};
    zx::testing::ExpectCommandOutcome(c, zx::testing::RunCommand(std::move(args), std::move(options)));
  }
}

// The command line's own texts: short and long descriptions, the example, and the three failures
// of reading a placeholder straight from the file.
TEST_F(SkyfoldCommands, DescriptionsExamplesAndDirectReadFailuresSayWhatTheyAre) {
  std::filesystem::create_directories(windows_.N("sync/Zembrix-u1"));
  std::ofstream(windows_.N("sync/Zembrix-u1/plain.txt")) << "no identity";
  ::setenv("ZEMBRIX_SKYFOLD_SYNC_ROOT_DIR", "C:\\sync", 1);
  struct Case {
    std::string args;
    int exitCode;
    std::string shown, notShown;
  } cases[] = {
      {"", 0, "Gracefully close the processes holding a file open\n", "waiting up to 30 seconds"},
      {"close-process --help", 0,
       "Gracefully close the processes holding a file open, waiting up to 30 seconds per application.\n"
       "With --force, processes that do not close gracefully in time are terminated.\n"
       "With --restart, restartable applications are started again after the shutdown.\n",
       ""},
      {"placeholder info --help", 0,
       "Examples of using the placeholder info command:\n\n"
       "1. Print basic information about a specific placeholder:\n"
       "   ./skyfold.exe placeholder info -u user123 -p /Users/username/Skyfold/Documents/example.docx\n\n"
       "2. Print information about a placeholder and all its descendants:\n"
       "   ./skyfold.exe placeholder info -u user123 -p /Users/username/Skyfold/Documents/example.docx -r\n\n"
       "3. Print information about a placeholder and all its ancestors:\n"
       "   ./skyfold.exe placeholder info -u user123 -p /Users/username/Skyfold/Documents/Folder/example.docx -a\n\n",
       "Examples:\n"},
      {"placeholder info --no-http -u u1 -p 'C:\\sync\\Zembrix-u1\\missing.txt'", 1, "Error: failed to open file: ",
       "failed to get entry info"},
      {"placeholder info --no-http -u u1 -p 'C:\\sync\\Zembrix-u1\\plain.txt'", 1,
       "Error: failed to get entry info from handle: ", "failed to open file"},
  };
  for (const auto& c : cases) {
    auto r = Skyfold(c.args);
    EXPECT_EQ(r.exit_code, c.exitCode) << c.args << "\n" << r.output;
    EXPECT_TRUE(has(r.output, c.shown)) << c.args << "\n" << r.output;
    if (!c.notShown.empty()) {
      EXPECT_FALSE(has(r.output, c.notShown)) << c.args << "\n" << r.output;
    }
  }
}

TEST_F(SkyfoldCommands, AnUnknownModeIsRefusedInTheLogItNamesAndAPathModeNamesNoFile) {
  auto prod = Skyfold("start -m PROD");
  EXPECT_EQ(prod.exit_code, 1);
  EXPECT_TRUE(has(prod.output, "Error: invalid zx mode: PROD. Expected map[dev:dev prod:prod staging:staging]"))
      << prod.output;
  const std::string log = Logs("Skyfold_PROD.json");
  EXPECT_TRUE(has(log, "[CLI] command execution failed")) << log;
  EXPECT_TRUE(has(log, "\"level\":\"fatal\"")) << log;

  auto text = Skyfold("start -m PROD --json=false --log-level WARN --no-gc");
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_TRUE(has(text.output, "GC is disabled")) << text.output;
  EXPECT_TRUE(has(text.output, "Invalid log level specified, defaulting to trace")) << text.output;
  EXPECT_TRUE(has(Logs("Skyfold_PROD.log"), "invalid zx mode: PROD")) << "--json=false writes text";

  auto escape = Skyfold("start -m ../../escaped");
  EXPECT_EQ(escape.exit_code, 1);
  EXPECT_TRUE(has(escape.output, "Error: invalid zx mode \"../../escaped\"")) << escape.output;
  EXPECT_FALSE(std::filesystem::exists(windows_.N("localappdata/Zembrix/escaped.json")));
  EXPECT_FALSE(std::filesystem::exists(windows_.N("localappdata/Zembrix/Skyfold_../../escaped.json")));
}

TEST_F(SkyfoldCommands, ToggleReadOnlyTwiceLeavesTheAccessListAsItWas) {
  const std::string file = windows_.N("work/f.txt");
  auto before = Skyfold("security-info -p f.txt");
  EXPECT_EQ(before.exit_code, 0) << before.output;
  EXPECT_TRUE(has(before.output, "=== Security Descriptor Info ===")) << before.output;

  auto on = Skyfold("toggle-read-only -p f.txt");
  EXPECT_EQ(on.exit_code, 0) << on.output;
  EXPECT_TRUE(has(on.output, "enabled read-only ACL")) << on.output;
  EXPECT_TRUE(zx::skyfold::aclapi::HasReadOnlyACL(file).value_or(false));
  EXPECT_TRUE(has(Skyfold("security-info -p f.txt").output, "DENY_ACCESS"));

  auto off = Skyfold("toggle-read-only -p f.txt");
  EXPECT_EQ(off.exit_code, 0) << off.output;
  EXPECT_TRUE(has(off.output, "disabled read-only ACL")) << off.output;
  EXPECT_FALSE(zx::skyfold::aclapi::HasReadOnlyACL(file).value_or(true));
  EXPECT_EQ(Skyfold("security-info -p f.txt").output.find("DENY_ACCESS"), std::string::npos);
}

TEST_F(SkyfoldCommands, PreventAddIsSetOnAFolderAndTakenOffAWholeTree) {
  std::filesystem::create_directories(windows_.N("work/view/sub"));
  std::ofstream(windows_.N("work/view/sub/g.txt")) << "g";
  for (const char* folder : {"view", "view/sub"}) {
    auto r = Skyfold(fmt::format("prevent-add-acl enable -p {}", folder));
    EXPECT_EQ(r.exit_code, 0) << r.output;
  }
  EXPECT_TRUE(has(Skyfold("security-info -p view/sub").output, "DENY_ACCESS"));
  // A link in the tree to a folder outside it: the walk neither enters it nor changes its target.
  std::filesystem::create_directories(windows_.N("work/outside"));
  EXPECT_EQ(Skyfold("prevent-add-acl enable -p outside").exit_code, 0);
  std::filesystem::create_directory_symlink(windows_.N("work/outside"), windows_.N("work/view/link"));
  auto off = Skyfold("prevent-add-acl disable -r -p view");
  EXPECT_EQ(off.exit_code, 0) << off.output;
  for (const char* path : {"view", "view/sub", "view/sub/g.txt"})
    EXPECT_FALSE(has(Skyfold(fmt::format("security-info -p {}", path)).output, "DENY_ACCESS")) << path;
  EXPECT_TRUE(has(Skyfold("security-info -p outside").output, "DENY_ACCESS"));

  auto missing = Skyfold("prevent-add-acl disable -r -p nowhere");
  EXPECT_EQ(missing.exit_code, 0) << missing.output;
  EXPECT_TRUE(has(missing.output, "skipping path due to error")) << missing.output;
  EXPECT_EQ(Skyfold("prevent-add-acl disable -p nowhere").exit_code, 1);
}

TEST_F(SkyfoldCommands, SetLockStoresTheLockPropertyUnderTheAbsolutePathAndAFailureExitsOne) {
  const std::string absolute = windows_.N("work/f.txt");
  auto locked = Skyfold("set lock f.txt");
  EXPECT_EQ(locked.exit_code, 0) << locked.output;
  EXPECT_TRUE(has(locked.output, "Locked file: " + absolute + "\n")) << locked.output;
  auto stored = zx::platform::winrt::testing::ItemPropertiesOf(absolute);
  ASSERT_TRUE(stored && stored->size() == 1) << locked.output;
  EXPECT_EQ((*stored)[0].Id, 1);
  EXPECT_EQ((*stored)[0].Value, "Locked");

  auto unlocked = Skyfold("set unlock f.txt");
  EXPECT_EQ(unlocked.exit_code, 0) << unlocked.output;
  EXPECT_TRUE(has(unlocked.output, "Unlocked file: " + absolute)) << unlocked.output;
  EXPECT_TRUE(zx::platform::winrt::testing::ItemPropertiesOf(absolute).value_or(std::vector<zx::platform::winrt::ItemPropertyRecord>{1}).empty());

  auto missing = Skyfold("set lock gone.txt");
  EXPECT_EQ(missing.exit_code, 1) << missing.output;
  EXPECT_TRUE(has(missing.output, "Error: Failed to lock file '" + windows_.N("work/gone.txt") + "': ")) << missing.output;
}

TEST_F(SkyfoldCommands, ToastPicksItsSoundAndDurationAndWarnsOfUnknownOnes) {
  struct Case {
    std::string args, text, audio, duration;
    std::vector<std::string> warnings;
  } cases[] = {
      {"toast", "Skyfold notification", "ms-winsoundevent:Notification.Default", "short", {}},
      {"toast -a MAIL -d LONG hi", "hi", "ms-winsoundevent:Notification.Mail", "long", {}},
      {"toast -a beep -d forever hi", "hi", "ms-winsoundevent:Notification.Default", "short",
       {"Invalid audio option, using default instead", "Invalid duration option, using short instead"}},
  };
  for (const auto& c : cases) {
    auto r = Skyfold(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args << "\n" << r.output;
    for (const auto& w : c.warnings) EXPECT_TRUE(has(r.output, w)) << c.args << "\n" << r.output;
    auto record = nlohmann::json::parse(readFile(windows_.N("toast.json")), nullptr, false);
    ASSERT_TRUE(record.is_object()) << c.args;
    const std::string document = record["env"]["SKYFOLD_TOAST_XML"];
    EXPECT_EQ(record["env"]["SKYFOLD_TOAST_APP_ID"], "Skyfold");
    EXPECT_TRUE(has(document, "<text>Skyfold</text>")) << document;
    EXPECT_TRUE(has(document, "<text>" + c.text + "</text>")) << document;
    EXPECT_TRUE(has(document, "<audio src=\"" + c.audio + "\"")) << document;
    EXPECT_TRUE(has(document, "duration=\"" + c.duration + "\"")) << document;
  }
  ::setenv("ZX_TOAST_EXIT_STATUS", "1", 1);
  auto failed = Skyfold("toast hi");
  ::unsetenv("ZX_TOAST_EXIT_STATUS");
  EXPECT_EQ(failed.exit_code, 1) << failed.output;
  EXPECT_TRUE(has(failed.output, "Failed to display notification: ")) << failed.output;
}

TEST_F(SkyfoldCommands, DetectBadPathsListsEveryOddNameOfATreeAndItsOwnLastElement) {
  std::filesystem::create_directories(windows_.N("T/sub"));
  std::ofstream(windows_.N("T/sub/odd.")) << "x";
  std::ofstream(windows_.N("T/fine.txt")) << "x";
  auto odd = Skyfold("detect-bad-paths -p 'C:\\T\\.\\'");
  EXPECT_EQ(odd.exit_code, 0) << odd.output;
  EXPECT_TRUE(has(odd.output, "path,segment,reason\n"
                              "C:\\T\\sub\\odd.,odd.,invalid Windows path segment \"odd.\": trailing dot\n"
                              "found 1 invalid path(s)\n"))
      << odd.output;

  // The same tree by its Linux path, which is used as it stands.
  auto linuxPath = Skyfold(fmt::format("detect-bad-paths -p '{}'", windows_.N("T")));
  EXPECT_EQ(linuxPath.exit_code, 0) << linuxPath.output;
  EXPECT_TRUE(has(linuxPath.output, windows_.N("T") + "/sub/odd.,odd.,invalid Windows path segment \"odd.\": trailing dot\n"))
      << linuxPath.output;

  std::filesystem::create_directories(windows_.N("clean/a"));
  std::ofstream(windows_.N("clean/a/b.txt")) << "x";
  auto clean = Skyfold("detect-bad-paths -p 'C:\\clean'");
  EXPECT_EQ(clean.exit_code, 0) << clean.output;
  EXPECT_TRUE(has(clean.output, "no invalid Windows path segments found\n")) << clean.output;
  EXPECT_FALSE(has(clean.output, "path,segment,reason")) << clean.output;

  // With only a user id the user's sync root is scanned; a name with a comma shifts its row's columns.
  std::filesystem::create_directories(windows_.N("sync/Zembrix-u1/a,b "));
  ::setenv("ZEMBRIX_SKYFOLD_SYNC_ROOT_DIR", "C:\\sync", 1);
  auto user = Skyfold("detect-bad-paths -u u1");
  EXPECT_EQ(user.exit_code, 0) << user.output;
  EXPECT_TRUE(has(user.output,
                  "\nC:\\sync\\Zembrix-u1\\a,b ,a,b ,invalid Windows path segment \"a,b \": trailing space\n"
                  "found 1 invalid path(s)\n"))
      << user.output;
  auto itself = Skyfold("detect-bad-paths -p 'C:\\sync\\Zembrix-u1\\a,b '");
  EXPECT_TRUE(has(itself.output, "found 1 invalid path(s)")) << "the scan path's own last element" << itself.output;

  auto none = Skyfold("detect-bad-paths");
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_TRUE(has(none.output, "Error: either --path or --user-id is required")) << none.output;
  auto missing = Skyfold("detect-bad-paths -p 'C:\\nowhere'");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(has(missing.output, "Error: failed to enumerate subtree")) << missing.output;
  EXPECT_FALSE(has(missing.output, "path,segment,reason")) << missing.output;
}

TEST_F(SkyfoldCommands, SyncRootCommandsRefuseAFolderThatIsNoSyncRootAndLeaveItAlone) {
  std::filesystem::create_directories(windows_.N("plain/inside"));
  auto info = Skyfold("sync-root info -p 'C:\\plain' -u u1");
  EXPECT_EQ(info.exit_code, 1);
  EXPECT_TRUE(has(info.output, "CLI: failed to get sync root info")) << info.output;
  auto gone = Skyfold("sync-root unregister -u u1 -p 'C:\\plain\\.'");
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_TRUE(has(gone.output, "CLI: Error unregistering sync root")) << gone.output;
  EXPECT_TRUE(has(gone.output, "cleanSyncRootPath=C:\\plain ")) << gone.output;
  EXPECT_TRUE(std::filesystem::is_directory(windows_.N("plain/inside")));
  auto listed = Skyfold("sync-root list");
  EXPECT_EQ(listed.exit_code, 0) << listed.output;
  EXPECT_TRUE(has(listed.output, "Number of winrt sync roots: 0")) << listed.output;
  auto required = Skyfold("sync-root info -p 'C:\\plain'");
  EXPECT_EQ(required.exit_code, 2);
  EXPECT_TRUE(has(required.output, "Error: required flag(s) \"user-id\" not set")) << required.output;
}

}  // namespace
