// What Zembrix_Client says to a person who asks for help or the version, mistypes a flag, leaves
// one out, names a file that is not there or runs it where no module configuration is: each case
// its status and one line on standard error that names the cause.

#include <gtest/gtest.h>

#include "common/test_command_line.hpp"
#include "tests/cli/command_world.hpp"

namespace zx {
namespace {

using namespace zx::testing;

class CommandMistakes : public CommandWorld {};

TEST_F(CommandMistakes, EachCaseGivesItsStatusAndOneLineNamingTheCause) {
  ASSERT_NE(startDaemon(), 0);
  const std::string nowhere = dir / "nowhere";
  fs::create_directories(nowhere);
  struct Row {
    CommandCase c;
    std::string workingDir;
  };
  const std::vector<Row> rows = {
      {{{"--help"}, 0, "Print the blocks of one file version"}, {}},
      {{{"--help"}, 0, "Print a user's push notifications"}, {}},
      {{{"--version"}, 0, "Zembrix_Client 2.2.0\ncommit: "}, {}},
      {{{"version", "--bogus"}, 2, "--bogus", true}, {}},
      {{{"frobnicate"}, 2, "frobnicate", true}, {}},
      {{std::vector<std::string>{"upload", "-u", kUser} + flags(daemonPort), 2, "--source is required", true}, {}},
      {{{"decode"}, 2, "requires exactly one base64-encoded string argument", true}, {}},
      {{{"rewrap", "-u", kUser, "a", "b"}, 2, "accepts at most 1 arg(s), received 2", true}, {}},
      {{upload({"-s", "/nonexistent/file.txt"}), 1, "upload finished with 1 failures: /nonexistent/file.txt: "}, {}},
      {{std::vector<std::string>{"list-remote-nodes", "-u", kUser} + flags(daemonPort), 1,
        fmt::format("no module configuration {}/module_config.yaml: ", nowhere)},
       nowhere},
      {{std::vector<std::string>{"list-remote-nodes", "-u", kUser, "--config", dir / "module_config.yaml"} +
            flags(daemonPort),
        0, "Num Dirs: "},
       nowhere},
  };
  for (const auto& row : rows) {
    auto options = programOptions();
    if (!row.workingDir.empty()) options.workingDir = row.workingDir;
    auto args = row.c.args;
    args.insert(args.begin(), ZX_DRIVE_CLIENT_BIN);
    const CommandRun run = RunCommand(std::move(args), std::move(options));
    ExpectCommandOutcome(row.c, run);
    if (row.c.cause.starts_with("upload finished")) {
      // The summary agrees with the outcome, once.
      EXPECT_EQ(run.out.find("*** Upload stats: 0 new dirs, 0 new files, 1 failures"),
                run.out.rfind("*** Upload stats: "))
          << run.out;
      EXPECT_NE(run.out.find("*** Upload stats: 0 new dirs, 0 new files, 1 failures"), std::string::npos) << run.out;
    }
  }
}

}  // namespace
}  // namespace zx
