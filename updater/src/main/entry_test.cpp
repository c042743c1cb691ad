// The test-keyed program run as a process, on a temporary PROGRAMDATA and volume C:.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "common/test_command_line.hpp"
#include "common/test_dir.hpp"

extern char** environ;

namespace zx::updater::main {
namespace {

namespace stdfs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Updater : public ::testing::Test {
 protected:
  void SetUp() override { stdfs::create_directories(c_drive / "ProgramData"); }

  Outcome run(std::vector<std::string> args, const stdfs::path& working_dir = {}) {
    args.insert(args.begin(), ZX_TEST_KEYED_UPDATER);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (!entry.starts_with("PROGRAMDATA=") && !entry.starts_with("ZX_VOLUME_C=") &&
          !entry.starts_with("ZX_CONSOLE_STATE=")) {
        env_text.emplace_back(entry);
      }
    }
    env_text.push_back("PROGRAMDATA=C:\\ProgramData");
    env_text.push_back("ZX_VOLUME_C=" + c_drive.string());
    env_text.push_back("ZX_CONSOLE_STATE=" + (root / "console").string());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const stdfs::path out = root / "stdout", err = root / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    pid_t pid = -1;
    Outcome result;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
      int wstatus = 0;
      waitpid(pid, &wstatus, 0);
      result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = read(out);
    result.err = read(err);
    return result;
  }

  zx::testing::TestDir dir{"zx-updater"};
  stdfs::path root = dir.path();
  stdfs::path c_drive = root / "c";
  stdfs::path data = root / "D";
};

TEST_F(Updater, WithoutACommandShowsItsHelpAsAnError) {
  Outcome alone = run({});
  EXPECT_NE(alone.status, 0);
  EXPECT_EQ(alone.out, "");
  EXPECT_NE(alone.err.find("updater cli enables users/desktop client to manage Zembrix's application updates."),
            std::string::npos);
  EXPECT_NE(alone.err.find("view updater's history"), std::string::npos);

  Outcome version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("updater 2.0.1\ncommit: ")) << version.out;
}

// Refused command lines end with 2 and the parser's line; failures while running with 1 and one
// line that names the path or the option behind them.
TEST_F(Updater, EachCaseGivesItsStatusAndOneLineNamingTheCause) {
  using zx::testing::CommandCase;
  const std::vector<CommandCase> cases = {
      {{"--help"}, 0, "view updater's history"},
      {{"--version"}, 0, "updater 2.0.1\ncommit: "},
      {{"--bogus"}, 2, "--bogus", true},
      {{"-d", data.string(), "config", "--frequency"}, 2, "--frequency", true},
      {{"-d", data.string(), "packages", "check"}, 2, "packages is required", true},
      {{"-d", data.string(), "packages", "upgrade", "app", "-a", (root / "missing.tar").string(), "-e", "x"}, 2,
       "provided path doesn't exist!", true},
      {{"-d", "/proc/forbidden", "config"}, 1,
       "Error: failed to create folder /proc/forbidden/certificates: No such file or directory (os error 2)"},
      {{"-d", data.string(), "config", "--frequency", "abc"}, 1,
       "Error: invalid value \"abc\" for --frequency: invalid digit found in string"},
      {{"-d", data.string(), "config", "--attempts", "256"}, 1,
       "Error: invalid value \"256\" for --attempts: number too large to fit in target type"},
      {{"-d", (root / "empty").string(), "reset"}, 1,
       "Error: failed to delete store folder " + (root / "empty" / "store").string() + ": "},
  };
  for (const auto& c : cases) {
    Outcome ran = run(c.args);
    zx::testing::ExpectCommandOutcome(c, {ran.status, ran.out, ran.err});
  }
}

TEST_F(Updater, ConfigShowsAndStoresThePreferences) {
  const std::string defaults =
      R"(Config { channel: "stable", registry: "https://updates.zembrix.com", update: None })"
      "\n";
  Outcome shown = run({"-d", data.string(), "config"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, defaults);
  EXPECT_EQ(read(data / "store" / "preferences"), R"({"channel":"stable","registry":"https://updates.zembrix.com","update":null})");
  EXPECT_TRUE(stdfs::exists(data / "certificates" / "cacert.pem"));

  Outcome on = run({"-d", data.string(), "config", "--frequency", "600"});
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_NE(on.out.find("update: Some(UpdatePreferences { frequency: 600, max_attempts: 3 })"), std::string::npos);
  const std::string stored = read(data / "store" / "preferences");

  Outcome too_large = run({"-d", data.string(), "config", "--frequency", "70000"});
  EXPECT_EQ(too_large.status, 1);
  EXPECT_EQ(too_large.out, "");
  EXPECT_EQ(too_large.err, "Error: invalid value \"70000\" for --frequency: number too large to fit in target type\n");
  EXPECT_EQ(read(data / "store" / "preferences"), stored);

  Outcome history = run({"-d", data.string(), "history"});
  EXPECT_EQ(history.status, 0);
  EXPECT_EQ(history.out, "Ok([])\n");
}

TEST_F(Updater, BrokenPreferencesFailEveryCommandButReset) {
  stdfs::create_directories(data / "store");
  std::ofstream(data / "store" / "preferences") << "x";
  for (const char* command : {"config", "history"}) {
    Outcome failed = run({"-d", data.string(), command});
    EXPECT_EQ(failed.status, 1) << command;
    EXPECT_EQ(failed.out, "") << command;
    EXPECT_EQ(failed.err,
              "Error: failed deserialize config from store\n\nCaused by:\n    expected value at line 1 column 1\n")
        << command;
  }
  EXPECT_FALSE(stdfs::exists(data / "certificates" / "cacert.pem")) << "no bundle without a context";

  Outcome reset = run({"-d", data.string(), "reset"});
  EXPECT_EQ(reset.status, 0) << reset.err;
  EXPECT_FALSE(stdfs::exists(data / "store"));
  EXPECT_TRUE(stdfs::exists(data / "certificates")) << "the certificates stay";

  Outcome again = run({"-d", data.string(), "reset"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: failed to delete store folder " + (data / "store").string() +
                           ": The system cannot find the file specified. (os error 2)\n");
  EXPECT_EQ(run({"-d", data.string(), "config"}).status, 0) << "defaults once the store is gone";
}

TEST_F(Updater, TheDefaultDataFolderLiesUnderProgramData) {
  Outcome shown = run({"config"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  const stdfs::path expected = c_drive / "ProgramData" / "ZembrixData" / "updater";
  EXPECT_TRUE(stdfs::exists(expected / "store" / "preferences"));
  EXPECT_TRUE(stdfs::exists(expected / "certificates" / "cacert.pem"));
  EXPECT_FALSE(stdfs::exists(expected / "logs")) << "only the service writes log files";
}

TEST_F(Updater, ARelativeDataFolderLiesUnderTheWorkingFolder) {
  stdfs::create_directories(root / "work");
  Outcome shown = run({"--data-dir", "rel", "config"}, root / "work");
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(stdfs::exists(root / "work" / "rel" / "store" / "preferences"));
}

}  // namespace
}  // namespace zx::updater::main
