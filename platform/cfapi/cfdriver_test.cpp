// cfdriver as a person types it: help, version, a mistyped flag, a missing argument and a path
// that is not there, each with its status and one line naming the cause.

#include <gtest/gtest.h>

#include "common/test_command_line.hpp"
#include "platform/cfapi/testing.hpp"

namespace zx::platform::cfapi {
namespace {

class CfdriverCommandLine : public testing::SyncRootTest {};

TEST_F(CfdriverCommandLine, EachCaseGivesItsStatusAndOneLineNamingTheCause) {
  using zx::testing::CommandCase;
  const std::vector<CommandCase> cases = {
      {{"--help"}, 0, "register"},
      {{"--version"}, 0, "cfdriver 2.2.0\ncommit: "},
      {{"--bogus"}, 2, "--bogus", true},
      {{"state", "--bogus", "x"}, 2, "--bogus", true},
      {{"state"}, 2, "path is required", true},
      {{"state", "C:\\nosuch.txt"}, 1, "cfdriver: open C:\\nosuch.txt: 0x80070002"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), ZX_CFDRIVER_BIN);
    zx::testing::ExpectCommandOutcome(c, zx::testing::RunCommand(std::move(args)));
  }
}

}  // namespace
}  // namespace zx::platform::cfapi
