// The collector's command line as a person types it: every refusal and a run that cannot make
// its archive end with 2, the version with 0, each failure with one line naming the cause.

#include <gtest/gtest.h>

#include "common/test_command_line.hpp"
#include "common/test_dir.hpp"

namespace zx {
namespace {

TEST(DiagpackCommandLine, EachCaseGivesItsStatusAndOneLineNamingTheCause) {
  testing::TestDir dir{"diagpack-command-line"};
  using testing::CommandCase;
  const std::vector<CommandCase> cases = {
      {{"--version"}, 0, "diagpack 2.2.0\ncommit: "},
      {{"-h"}, 2, "Usage of ", true},
      {{"--bogus"}, 2, "flag provided but not defined: -bogus", true},
      {{"-o"}, 2, "flag needs an argument: -o", true},
      {{"-o", dir / "out"}, 2, "Error creating the zip file: You need to be root when using the -u flag."},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), ZX_DIAGPACK_BIN);
    ChildOptions options;
    options.env = {"ZX_ADMIN=0"};
    testing::ExpectCommandOutcome(c, testing::RunCommand(std::move(args), std::move(options)));
  }
}

}  // namespace
}  // namespace zx
