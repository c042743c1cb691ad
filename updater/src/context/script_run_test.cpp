#include "updater/src/context/script_run.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace zx::updater::context {
namespace {

using namespace std::chrono_literals;

TEST(RunScript, FeedsStandardInputAndCanStartWithNoEnvironment) {
  const std::string input(300 * 1024, 'p');  // more than a pipe holds at once
  auto echoed = run_script({"/bin/cat"}, {}, {.stdin_text = input});
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(echoed->exit_code, 0);
  EXPECT_EQ(echoed->out, input);

  ::setenv("ZX_SCRIPT_RUN_PROBE", "inherited", 1);
  auto inherited = run_script({"/usr/bin/env"});
  auto bare = run_script({"/usr/bin/env"}, {}, {.empty_environment = true});
  ::unsetenv("ZX_SCRIPT_RUN_PROBE");
  ASSERT_TRUE(inherited && bare);
  EXPECT_NE(inherited->out.find("ZX_SCRIPT_RUN_PROBE=inherited"), std::string::npos);
  EXPECT_EQ(bare->out, "");

  auto left_early = run_script({"/usr/bin/head", "-c", "1"}, {}, {.stdin_text = input});
  ASSERT_TRUE(left_early) << "a reader that stops early costs this process nothing";
  EXPECT_EQ(left_early->out, "p");
}

TEST(RunScript, KillsAProgramPastItsRunLimitAndTellsOfLongOutput) {
  ScriptLimits limits;
  limits.run_limit = 200ms;
  auto slept = run_script({"/bin/sleep", "30"}, limits);
  ASSERT_TRUE(slept);
  EXPECT_TRUE(slept->killed);
  EXPECT_EQ(slept->exit_code, -1);

  ScriptLimits small;
  small.output_limit = 4;
  auto chatty = run_script({"/bin/echo", "0123456789"}, small);
  ASSERT_TRUE(chatty);
  EXPECT_TRUE(chatty->out_cut);
  EXPECT_FALSE(chatty->killed);
  auto quiet = run_script({"/bin/echo", "012"}, small);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->out_cut);
}

}  // namespace
}  // namespace zx::updater::context
